/*
 * files.cpp - input and output files of the tool (see files.h).
 *
 * The temporary output's name lives in a fixed buffer and a flag, set with
 * the catchable signals blocked, so that the signal handler can remove it
 * with nothing but unlink (async-signal-safe) and then end the process by
 * the signal's default action, as if nothing had been caught.
 */
#include "vlx/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FILE *consoleStream = stdout;

/* The temporary output: its name, whether it exists, and the target it
 * becomes.  Written only on the main thread before the workers start and
 * after they have ended. */
char tempPath[PATH_MAX + 64];
volatile sig_atomic_t tempExists = 0;
std::string targetPath;

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int signal)
{
    if (tempExists) unlink(tempPath);
    tempExists = 0;
    /* SA_RESETHAND restored the default action; the signal stays blocked
     * until this handler returns, and then ends the process. */
    raise(signal);
}

void blockCleanupSignals(sigset_t *previous)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kCleanupSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, previous);
}

bool sameFile(const struct stat &a, dev_t device, ino_t inode)
{
    return a.st_dev == device && a.st_ino == inode;
}

bool isDataToStdout(int argc, char **argv)
{
    if (argc < 4 || strlen(argv[1]) != 1 || (argv[1][0] != 'e' && argv[1][0] != 'd')) return false;
    if (strcmp(argv[3], "-") == 0) return true;
    struct stat target, out;
    return stat(argv[3], &target) == 0 && fstat(1, &out) == 0 && sameFile(target, out.st_dev, out.st_ino);
}

/* Creates the temporary file beside target with the permissions a new file
 * would get; false if it cannot be made. */
bool createTemporary(const std::string &target, FILE **file)
{
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    /* Short enough for any file system's name limit, and still shows whose it is. */
    const std::string name = dir + "/." + base.substr(0, 200) + ".XXXXXX";
    if (name.size() >= sizeof tempPath) return false;

    sigset_t previous;
    blockCleanupSignals(&previous);
    memcpy(tempPath, name.c_str(), name.size() + 1);
    const int fd = mkstemp(tempPath);
    if (fd >= 0) tempExists = 1;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) return false;

    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0 || !(*file = fdopen(fd, "wb"))) {
        close(fd);
        discardOutput();
        return false;
    }
    targetPath = target;
    return true;
}

} // namespace

void prepareProcess(int argc, char **argv)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        /* Opened the wrong way round, so every read or write on it fails. */
        const int spare = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (spare >= 0 && spare != fd) {
            dup2(spare, fd);
            close(spare);
        }
    }
    /* A broken pipe and a file size limit become write errors, reported and
     * cleaned up like any other, instead of ending the process unannounced. */
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    for (const int s : kCleanupSignals) {
        struct sigaction action, previous;
        memset(&action, 0, sizeof action);
        action.sa_handler = onSignal;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (const int t : kCleanupSignals) sigaddset(&action.sa_mask, t);
        /* A signal ignored by whoever started us (nohup) stays ignored. */
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    if (isDataToStdout(argc, argv)) consoleStream = stderr;
}

FILE *console() { return consoleStream; }

FileStatus openInput(const char *name, InputFile *in)
{
    in->file = strcmp(name, "-") == 0 ? stdin : fopen(name, "rb");
    if (!in->file) return FILE_CANNOT_OPEN;
    struct stat st;
    if (fstat(fileno(in->file), &st) != 0 || S_ISDIR(st.st_mode)) {
        closeInput(in);
        return FILE_CANNOT_OPEN;
    }
    in->regular = S_ISREG(st.st_mode);
    in->device = st.st_dev;
    in->inode = st.st_ino;
    /* Standard input is read as a stream even when it is a file, since its
     * position need not be at the start. */
    in->seekable = in->file != stdin && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    if (in->seekable) {
        if (fseeko(in->file, 0, SEEK_END) != 0 || (in->size = ftello(in->file)) < 0 ||
            fseeko(in->file, 0, SEEK_SET) != 0)
            return FILE_IO_ERROR;
    }
    return FILE_OK;
}

size_t readInput(InputFile *in, uint8_t *bytes, size_t n)
{
    size_t got = 0;
    if (in->heldStart < in->held.size()) {
        got = std::min(n, in->held.size() - in->heldStart);
        memcpy(bytes, in->held.data() + in->heldStart, got);
        in->heldStart += got;
        if (in->heldStart == in->held.size()) {
            in->held.clear();
            in->heldStart = 0;
        }
    }
    if (got < n) {
        got += fread(bytes + got, 1, n - got, in->file);
        if (ferror(in->file)) in->failed = true;
    }
    in->position += int64_t(got);
    return got;
}

bool unreadInput(InputFile *in, const uint8_t *bytes, size_t n)
{
    if (in->seekable) {
        if (fseeko(in->file, in->position - int64_t(n), SEEK_SET) != 0) return false;
    } else {
        std::vector<uint8_t> held(bytes, bytes + n);
        held.insert(held.end(), in->held.begin() + long(in->heldStart), in->held.end());
        in->held.swap(held);
        in->heldStart = 0;
    }
    in->position -= int64_t(n);
    return true;
}

bool inputAtEnd(InputFile *in)
{
    if (in->seekable) return feof(in->file) || in->position == in->size;
    if (in->heldStart < in->held.size()) return false;
    const int c = getc(in->file);
    if (c == EOF) {
        if (ferror(in->file)) in->failed = true;
        return true;
    }
    ungetc(c, in->file);
    return false;
}

bool rereadInput(InputFile *in, int64_t offset, uint8_t *bytes, size_t n)
{
    if (!in->seekable || fseeko(in->file, offset, SEEK_SET) != 0) return false;
    const size_t got = fread(bytes, 1, n, in->file);
    return fseeko(in->file, in->position, SEEK_SET) == 0 && got == n;
}

void closeInput(InputFile *in)
{
    if (in->file && in->file != stdin) fclose(in->file);
    in->file = nullptr;
}

FileStatus openOutput(const char *name, const InputFile &in, OutputFile *out)
{
    struct stat st;
    if (strcmp(name, "-") == 0) {
        if (fstat(1, &st) == 0 && in.regular && S_ISREG(st.st_mode) && sameFile(st, in.device, in.inode))
            return FILE_SAME;
        /* Standard output is written in order even when it is a file: it may
         * have been opened for appending, where a seek means nothing. */
        out->file = stdout;
        return FILE_OK;
    }
    std::string target = name;
    if (stat(name, &st) == 0) {
        if (in.regular && S_ISREG(st.st_mode) && sameFile(st, in.device, in.inode)) return FILE_SAME;
        if (!S_ISREG(st.st_mode)) {
            out->file = fopen(name, "wb");
            return out->file ? FILE_OK : FILE_CANNOT_CREATE;
        }
        /* A file we may not write stays refused, although its directory
         * would let the temporary file replace it; through a symbolic link
         * the file it names is replaced, as writing it in place would do. */
        if (access(name, W_OK) != 0) return FILE_CANNOT_CREATE;
        char *real = realpath(name, nullptr);
        if (!real) return FILE_CANNOT_CREATE;
        target = real;
        free(real);
    }
    if (!createTemporary(target, &out->file)) return FILE_CANNOT_CREATE;
    out->seekable = true;
    return FILE_OK;
}

bool holdOutputBack(OutputFile *out)
{
    /* Unlinked at once: the system frees it however the process ends. */
    const char *dir = getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/quillfen.XXXXXX";
    const int fd = mkstemp(&name[0]);
    if (fd < 0) return false;
    unlink(name.c_str());
    out->held = fdopen(fd, "w+b");
    if (!out->held) close(fd);
    return out->held != nullptr;
}

FILE *outputStream(const OutputFile &out) { return out.held ? out.held : out.file; }

bool writeOutput(OutputFile *out, const void *bytes, size_t n)
{
    FILE *const f = outputStream(*out);
    if (fwrite(bytes, 1, n, f) != n) return false;
    out->end += int64_t(n);
    return true;
}

bool writeOutputAt(OutputFile *out, int64_t offset, const void *bytes, size_t n)
{
    if (out->seekable) {
        if (fseeko(out->file, offset, SEEK_SET) != 0 || fwrite(bytes, 1, n, out->file) != n) return false;
    } else if (offset != out->end || !writeOutput(out, bytes, n)) {
        return false;
    }
    out->end = std::max(out->end, offset + int64_t(n));
    return true;
}

bool rewriteStart(OutputFile *out, const void *bytes, size_t n)
{
    FILE *const f = outputStream(*out);
    if (!out->held && !out->seekable) return false;
    return fseeko(f, 0, SEEK_SET) == 0 && fwrite(bytes, 1, n, f) == n && fseeko(f, 0, SEEK_END) == 0;
}

bool finishOutput(OutputFile *out)
{
    bool ok = true;
    if (out->held) {
        static uint8_t chunk[1 << 16];
        ok = fflush(out->held) == 0 && fseeko(out->held, 0, SEEK_SET) == 0;
        for (size_t got; ok && (got = fread(chunk, 1, sizeof chunk, out->held)) > 0;)
            ok = fwrite(chunk, 1, got, out->file) == got;
        ok = ok && !ferror(out->held);
        fclose(out->held);
        out->held = nullptr;
    }
    ok = fflush(out->file) == 0 && ok;
    if (out->file == stdout) return ok && !ferror(stdout);
    ok = fclose(out->file) == 0 && ok;
    out->file = nullptr;
    if (!ok || !tempExists) return ok;
    sigset_t previous;
    blockCleanupSignals(&previous);
    ok = rename(tempPath, targetPath.c_str()) == 0;
    if (ok) tempExists = 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

void discardOutput()
{
    if (tempExists) unlink(tempPath);
    tempExists = 0;
}

void printSystemReason(int error)
{
    if (error != 0) fprintf(stderr, "System error: %s\n", strerror(error));
}

void endProcess(int code)
{
    fflush(nullptr);
    _exit(code);
}
