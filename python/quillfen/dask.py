"""quillfen.dask: the search of a collection of archives on a Dask cluster.

    import quillfen.dask
    result = quillfen.dask.search(paths, ["error", "*timeout*"])
    print(result.report(), end="")

The list is cut into pieces of consecutive archives, each searched on a
worker with the library on the worker's own threads (``quillfen.search``
there), and the pieces are merged in list order, so the counts, the logged
lines and the failure reported are those of ``quillfen _`` on the same
lists.  The paths must name the same files on every worker (shared storage,
or one machine).
"""

import os

from . import _search
from ._errors import Error

__all__ = ["search"]


def _search_piece(names, patterns, threads):
    """Runs on a worker: the results of consecutive archives up to the first
    that fails, and that failure as (class name, message, code, exit code)."""
    results, error = _search._search_names(names, patterns, threads)
    failure = None
    if error is not None:
        failure = (type(error).__name__, str(error), error.code, error.exit_code)
    return results, failure


def _pieces(names, workers, per_worker=4):
    """Consecutive pieces: a few per worker, so that a slow piece does not
    hold the others back, and none empty."""
    count = max(1, min(len(names), workers * per_worker))
    size, extra = divmod(len(names), count)
    out, at = [], 0
    for k in range(count):
        n = size + (k < extra)
        out.append(names[at:at + n])
        at += n
    return [p for p in out if p]


def search(paths, patterns, client=None, *, threads=None, timeout=None, cluster_timeout=60):
    """Search the archives at paths for patterns on a Dask cluster.

    client is a distributed.Client; with none, a LocalCluster of worker
    processes (one thread each) is started for the call and stopped after
    it.  threads is the library's threads per archive on a worker (default:
    the machine's cores shared among the workers on it).  timeout bounds
    the wait for the results in seconds (None: no bound); cluster_timeout
    bounds the start of the LocalCluster.

    Returns what quillfen.search returns for the same lists, and raises as
    it does: the first failing archive in list order decides, with the
    results of the archives before it in the error's partial attribute.
    """
    import distributed

    names, pats = _search._names(paths), _search._patterns(patterns)
    own = None
    if client is None:
        workers = max(1, min(4, os.cpu_count() or 1))
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                           dashboard_address=None, timeout=cluster_timeout)
        own = (cluster, distributed.Client(cluster, timeout=cluster_timeout))
        client = own[1]
    try:
        info = client.scheduler_info()
        workers = info.get("workers", {})
        count = max(1, len(workers))
        if threads is None:
            hosts = {}
            for w in workers.values():
                host = w.get("host", "")
                hosts[host] = hosts.get(host, 0) + 1
            per_host = max(hosts.values()) if hosts else 1
            threads = max(1, (os.cpu_count() or 1) // per_host)
        futures = [client.submit(_search_piece, piece, pats, threads, pure=False)
                   for piece in _pieces(names, count)]
        distributed.wait(futures, timeout=timeout)
        pieces = client.gather(futures)
    finally:
        if own is not None:
            own[1].close()
            own[0].close()

    results = []
    for found, failure in pieces:
        results.extend(found)
        if failure is not None:
            kind, message, code, exit_code = failure
            from . import _errors
            error = getattr(_errors, kind, Error)(message, code, exit_code)
            error.partial = _search.SearchResult(results)
            error.archive = names[len(results)]
            raise error
    return _search.SearchResult(results)
