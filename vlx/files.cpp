/*
 * files.cpp - input and output files of the tool (see files.h).
 *
 * A named temporary output's name lives in a fixed buffer and a flag, set
 * with the catchable signals blocked, so that the signal handler can remove
 * it with nothing but unlink (async-signal-safe) and then hand the signal to
 * the action it replaced (the default ends the process as if nothing had
 * been caught).  An unnamed output needs no handler: the system frees it.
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

/* A named temporary output (the fallback where the file system cannot make
 * an unnamed file, or a moment's name on the way to the target): its name
 * and whether it exists.  Set with the cleanup signals blocked on the main
 * thread, before the workers start and after they have ended. */
char tempPath[PATH_MAX + 64];
volatile sig_atomic_t tempExists = 0;

/* Every catchable signal whose default action ends the process; SIGPIPE
 * and SIGXFSZ are ignored instead (their failures become write errors).
 * The synchronous ones (a fault of the program itself) cannot be put off,
 * so blockCleanupSignals leaves them alone. */
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP,  SIGQUIT,   SIGALRM, SIGUSR1, SIGUSR2,
                               SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGABRT};
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
constexpr int kSignalSlots = 65;
struct sigaction previousAction[kSignalSlots];

void addCleanupSignals(sigset_t *set)
{
    for (const int s : kCleanupSignals) sigaddset(set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(set, s);
}

void onSignal(int signal)
{
    const int saved = errno;
    if (tempExists) unlink(tempPath);
    tempExists = 0;
    /* The action we replaced takes over (the default ends the process; a
     * sanitizer's handler reports a fault): raised again here, the signal
     * waits until this handler returns; a fault simply happens again. */
    if (signal > 0 && signal < kSignalSlots) sigaction(signal, &previousAction[signal], nullptr);
    raise(signal);
    errno = saved;
}

void installCleanup(int s)
{
    if (s <= 0 || s >= kSignalSlots) return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    addCleanupSignals(&action.sa_mask);
    /* A signal ignored by whoever started us (nohup) stays ignored. */
    if (sigaction(s, nullptr, &previousAction[s]) != 0 || previousAction[s].sa_handler == SIG_IGN) return;
    sigaction(s, &action, nullptr);
}

void blockCleanupSignals(sigset_t *previous)
{
    sigset_t set;
    sigemptyset(&set);
    addCleanupSignals(&set);
    pthread_sigmask(SIG_BLOCK, &set, previous);
}

bool sameFile(const struct stat &a, dev_t device, ino_t inode)
{
    return a.st_dev == device && a.st_ino == inode;
}

/* True when the file at st is the one standard output has open. */
bool isStandardOutput(const struct stat &st)
{
    struct stat out;
    return fstat(1, &out) == 0 && sameFile(st, out.st_dev, out.st_ino);
}

bool isDataToStdout(const char *dataOutput)
{
    if (!dataOutput) return false;
    if (strcmp(dataOutput, "-") == 0) return true;
    struct stat target;
    return stat(dataOutput, &target) == 0 && isStandardOutput(target);
}

std::string directoryOf(const std::string &target)
{
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
}

/* dir/.base.XXXXXX: short enough for any file system's name limit, and
 * still shows whose it is. */
std::string temporaryPattern(const std::string &target)
{
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return directoryOf(target) + "/." + base.substr(0, 200) + ".XXXXXX";
}

/* A file without a name in the target's directory: nothing is left of it
 * however the process ends, even by SIGKILL.  -1 where the file system
 * (or the kernel) cannot make one. */
int createUnnamed(const std::string &target)
{
    return open(directoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

/* The named fallback, 0600 until it is complete; -1 if it cannot be made. */
int createTemporary(const std::string &target)
{
    const std::string name = temporaryPattern(target);
    if (name.size() >= sizeof tempPath) return -1;
    sigset_t previous;
    blockCleanupSignals(&previous);
    memcpy(tempPath, name.c_str(), name.size() + 1);
    const int fd = mkstemp(tempPath);
    if (fd >= 0) tempExists = 1;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fd;
}

/* Gives the unnamed file fd a temporary name beside the target (in
 * tempPath, tempExists set); signals are blocked by the caller. */
bool nameUnnamed(int fd, const std::string &target)
{
    const std::string pattern = temporaryPattern(target);
    if (pattern.size() >= sizeof tempPath) return false;
    char fdPath[64];
    snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", fd);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        memcpy(tempPath, pattern.c_str(), pattern.size() + 1);
        /* mkstemp's letters, without creating the file. */
        const int probe = mkstemp(tempPath);
        if (probe < 0) return false;
        close(probe);
        unlink(tempPath);
        if (linkat(fd, "", AT_FDCWD, tempPath, AT_EMPTY_PATH) == 0 ||
            linkat(AT_FDCWD, fdPath, AT_FDCWD, tempPath, AT_SYMLINK_FOLLOW) == 0) {
            tempExists = 1;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

} // namespace

void prepareProcess(const char *dataOutput)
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
    for (const int s : kCleanupSignals) installCleanup(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) installCleanup(s);
    for (const int s : kFaultSignals) installCleanup(s);
    if (isDataToStdout(dataOutput)) consoleStream = stderr;
}

FILE *console() { return consoleStream; }

FileStatus openInput(const char *name, InputFile *in)
{
    errno = 0;
    in->name = name;
    in->file = strcmp(name, "-") == 0 ? stdin : fopen(name, "rb");
    if (!in->file) return FILE_CANNOT_OPEN;
    struct stat st;
    if (fstat(fileno(in->file), &st) != 0 || S_ISDIR(st.st_mode)) {
        closeInput(in);
        return FILE_CANNOT_OPEN;
    }
    in->regular = S_ISREG(st.st_mode);
    in->mode = st.st_mode;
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
    errno = 0;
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
    if (in->seekable) {
        if (!feof(in->file)) return in->position == in->size;
        if (in->position < in->size && !in->shrank) {
            /* What was read is kept whole; what is gone was never seen. */
            in->shrank = true;
            fprintf(stderr, "\nWarning: %s shrank while it was read: %lld of %lld bytes taken.\n", in->name.c_str(),
                    static_cast<long long>(in->position), static_cast<long long>(in->size));
        }
        return true;
    }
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
    const bool dash = strcmp(name, "-") == 0;
    errno = 0;
    if (dash || (stat(name, &st) == 0 && isStandardOutput(st))) {
        if (fstat(1, &st) == 0 && in.regular && S_ISREG(st.st_mode) && sameFile(st, in.device, in.inode))
            return FILE_SAME;
        /* Standard output is written in order even when it is a file: it may
         * have been opened for appending, where a seek means nothing, and a
         * name for it (/dev/stdout) gets the same, so what the file held
         * before stays. */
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
         * would let the new file replace it; through a symbolic link the
         * file it names is replaced, as writing it in place would do. */
        if (access(name, W_OK) != 0) return FILE_CANNOT_CREATE;
        char *real = realpath(name, nullptr);
        if (!real) return FILE_CANNOT_CREATE;
        target = real;
        free(real);
        out->replacing = true;
        out->mode = st.st_mode & 07777;
        out->owner = st.st_uid;
        out->group = st.st_gid;
    } else {
        /* A link that leads nowhere (dangling, or a loop) is refused: it
         * is not replaced by a file of its own, nor followed to create one. */
        struct stat link;
        if (errno != ENOENT || (lstat(name, &link) == 0 && S_ISLNK(link.st_mode))) return FILE_CANNOT_CREATE;
        /* The input's bits, as far as the umask allows: never wider than
         * either, so a private file stays private. */
        const mode_t mask = umask(0);
        umask(mask);
        out->mode = (in.regular ? in.mode & 0777 : 0666) & ~mask;
    }
    out->target = target;

    int fd = createUnnamed(target);
    if (fd >= 0) {
        out->unnamed = true;
    } else if ((fd = createTemporary(target)) < 0) {
        /* The directory takes no new file, but the target may be written:
         * then it is, in place, and a failure leaves it cut short. */
        if (!out->replacing || (errno != EACCES && errno != EPERM && errno != EROFS)) return FILE_CANNOT_CREATE;
        fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return FILE_CANNOT_CREATE;
        out->inPlace = true;
    }
    if (!(out->file = fdopen(fd, "wb"))) {
        close(fd);
        discardOutput();
        return FILE_CANNOT_CREATE;
    }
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
    errno = 0;
    FILE *const f = outputStream(*out);
    if (fwrite(bytes, 1, n, f) != n) return false;
    out->end += int64_t(n);
    return true;
}

bool writeOutputAt(OutputFile *out, int64_t offset, const void *bytes, size_t n)
{
    errno = 0;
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

namespace {

/* The new file's mode; a replaced target's owner and group too, where the
 * process may set them (else without the set-id bits, which would hand its
 * rights to whoever owns the file now). */
bool setAttributes(const OutputFile &out, int fd)
{
    mode_t mode = out.mode;
    if (out.replacing && fchown(fd, out.owner, out.group) != 0) mode &= ~mode_t(S_ISUID | S_ISGID);
    return fchmod(fd, mode) == 0;
}

} // namespace

bool finishOutput(OutputFile *out)
{
    errno = 0;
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
    const int fd = fileno(out->file);
    const bool ours = !out->inPlace && !out->target.empty();
    if (ok && ours) ok = setAttributes(*out, fd);
    if (ok && ours) {
        sigset_t previous;
        blockCleanupSignals(&previous);
        if (out->unnamed) ok = nameUnnamed(fd, out->target);
        if (ok) ok = rename(tempPath, out->target.c_str()) == 0;
        if (ok) tempExists = 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    const int error = errno;
    ok = fclose(out->file) == 0 && ok;
    if (errno == 0) errno = error;
    out->file = nullptr;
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

bool isSystemFailure(const char *format)
{
    return strstr(format, "IO error") || strstr(format, "Can't open") || strstr(format, "Can't create");
}

void endProcess(int code)
{
    fflush(nullptr);
    _exit(code);
}
