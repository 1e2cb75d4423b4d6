/*
 * files.h - the tool's input and output files: "-" for standard input and
 * output, the refusal to write over the input, the temporary file that
 * becomes the target only when a run has succeeded, and where the console
 * lines go.
 *
 * A regular output file is written as an unnamed file in the target's
 * directory (O_TMPFILE) and linked under a temporary name and renamed over
 * the target by finishOutput, so a run that ends any other way, even by
 * SIGKILL, leaves nothing.  Where the file system cannot make an unnamed
 * file, a named temporary file is used, which every failure (fail() from
 * any thread, every catchable terminating signal) removes.  Where the
 * directory takes no new file at all, a writable target is written in
 * place.  Names for standard output's own file are standard output, and
 * outputs that are not regular files (devices, pipes) are written directly
 * and cannot be taken back.
 */
#ifndef QUILLFEN_FILES_H
#define QUILLFEN_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <string>
#include <vector>

/* Once, before anything is printed: makes sure descriptors 0 to 2 are open (a
 * closed one gets a descriptor that fails every write, so no file opened
 * later can take its place), ignores SIGPIPE and SIGXFSZ (a broken pipe or
 * a file size limit is then a write error), installs the removal of a
 * named temporary output for every catchable signal that would end the
 * process, and chooses the console stream: standard error when mode e or
 * d writes its data to standard output ("-", or a name for the file that
 * standard output already is), standard output otherwise.  dataOutput is the name that mode e or d
 * writes its data to, null in any other mode. */
void prepareProcess(const char *dataOutput);

/* Where the banner, the usage text, progress lines and statistics go. */
FILE *console();

enum FileStatus {
    FILE_OK = 0,
    FILE_CANNOT_OPEN,   /* input missing, unreadable, or a directory */
    FILE_CANNOT_CREATE, /* output (or its temporary file) cannot be created */
    FILE_SAME,          /* the output is the input: same device and inode */
    FILE_IO_ERROR,      /* the size of a seekable input cannot be taken */
};

/* An input: a regular file (seekable, size known) or a stream (standard
 * input, a pipe, a device: size unknown until its end).  Bytes handed back on
 * a stream are kept and delivered first by the next read. */
struct InputFile {
    FILE *file = nullptr;
    bool seekable = false;
    int64_t size = -1;     /* -1 while unknown */
    int64_t position = 0;  /* bytes delivered and not handed back */
    bool failed = false;   /* a read error was met */
    bool regular = false;
    bool shrank = false;   /* the end came before the size taken at the start */
    mode_t mode = 0;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<uint8_t> held;
    size_t heldStart = 0;
};

FileStatus openInput(const char *name, InputFile *in);
/* Reads up to n bytes (fewer only at the end or on an error); returns the count. */
size_t readInput(InputFile *in, uint8_t *bytes, size_t n);
/* Hands back the last n bytes delivered (which are bytes[0 .. n-1]): they
 * are read again next.  False when a seek fails. */
bool unreadInput(InputFile *in, const uint8_t *bytes, size_t n);
/* True when no byte is left (or the known size has been reached). */
bool inputAtEnd(InputFile *in);
/* Seekable inputs only: reads n bytes at offset and comes back to the
 * current position; false unless all n were read. */
bool rereadInput(InputFile *in, int64_t offset, uint8_t *bytes, size_t n);
void closeInput(InputFile *in);

/* An output: a temporary file renamed at the end (seekable), standard output
 * or another non-regular file (not seekable, written in order), or a
 * regular target whose writes are held in an anonymous temporary file until
 * the start of the data is known (see holdOutputBack). */
struct OutputFile {
    FILE *file = nullptr;  /* the new file, or the target itself */
    FILE *held = nullptr;  /* holdOutputBack: the bytes so far */
    bool seekable = false;
    int64_t end = 0;       /* highest offset written + 1 */
    std::string target;    /* the regular file that the new one becomes */
    bool unnamed = false;  /* the new file has no name yet (O_TMPFILE) */
    bool inPlace = false;  /* the target itself is written */
    bool replacing = false;
    mode_t mode = 0;       /* the new file's permission bits */
    uid_t owner = 0;       /* a replaced target's */
    gid_t group = 0;
};

/* Refuses an output that is the input (FILE_SAME, checked before anything
 * is created) and a symbolic link that leads nowhere, then opens "-" and
 * any name for standard output's file as standard output, a non-regular
 * target as it is, and a regular or new target through a new file beside
 * it (or, where none can be made there, the target in place). */
FileStatus openOutput(const char *name, const InputFile &in, OutputFile *out);
/* Later writes go to an anonymous temporary file (removed by the system when
 * the process ends, however it ends) until finishOutput copies it out, so
 * rewriteStart works on an output that cannot seek.  False if none can be
 * made. */
bool holdOutputBack(OutputFile *out);
bool writeOutput(OutputFile *out, const void *bytes, size_t n);
/* Where writes go now: the held-back file, or the output's own. */
FILE *outputStream(const OutputFile &out);
/* Writes at offset: a seekable output anywhere, any other only at its end. */
bool writeOutputAt(OutputFile *out, int64_t offset, const void *bytes, size_t n);
/* Overwrites the first n bytes written (seekable or held back only). */
bool rewriteStart(OutputFile *out, const void *bytes, size_t n);
/* Copies held-back bytes out, flushes, gives the new file its mode (and a
 * replaced target's owner), puts it at the target's name and closes.  False
 * on any write, close or rename failure, with errno telling why (the caller
 * then fails, which removes a named temporary file). */
bool finishOutput(OutputFile *out);

/* Removes the temporary output file, if one exists.  Called on every failure
 * path before the process ends; safe from any thread. */
void discardOutput();

/* After an IO failure message: the system's reason for it (strerror of
 * error) on a line of its own on standard error; nothing when error is 0. */
void printSystemReason(int error);
/* True for the messages of a failed system call: "IO error on file",
 * "Can't open ..." and "Can't create ...". */
bool isSystemFailure(const char *format);

/* Ends the process with code from any thread, other threads still running:
 * every stream is flushed, then the process exits without running static
 * destructors or exit handlers, which those threads might still be using. */
[[noreturn]] void endProcess(int code);

#endif
