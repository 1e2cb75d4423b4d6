/*
 * vlx.cpp - the quillfen command line: entry point, switch parsing, and the
 * modes on top of the archive library: compression pushes the input into an
 * archive writer, restores take the blocks from an archive reader, and the
 * search mode runs on them.
 *
 * The command line is read once, into the settings.  Each mode gives its
 * failure back as a value (ToolFailure), which main prints before it ends
 * the process; no worker thread ends it.  What the library's handles do on
 * their threads (cutting blocks, the thread budget, entries in input order)
 * is theirs; here are the files, the console lines and the memory figure.
 */
#include "libvlx/vlx.h"
#include "libvlx/vlx_archive.h"
#include "vlx/archive.h"
#include "vlx/files.h"
#include "vlx/memory.h"
#include "vlx/restore.h"
#include "vlx/tool.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

ToolSettings settings;

/* libgomp has no switch for its warnings; the LLVM and Intel runtimes do. */
extern "C" void kmp_set_warnings_off() __attribute__((weak));

namespace {


const char *const kUsage[] = {
    "Usage: QUILLFEN <e|E|d|D|_> inputfile outputfile <switches>\n\n",
    "Options:\n",
    "   E encodes without writing i.e. test-encode\n",
    "   D decodes without writing i.e. test-decode\n",
    "   _ decodes without writing plus searching, MaxSizeOfDecodedBuffer = %luMB\n",
    "Switches:\n",
    "  -b<size> Block size in megabytes, default: -b12\n",
    "             minimum: -b1, maximum: -b1024\n",
    "  -m<algo> Block sorting algorithm, default: -m3\n",
    "             -m0 Sort Transform of order 3\n",
    "             -m1 Sort Transform of order 4\n",
    "             -m2 Sort Transform of order 5\n",
    "             -m3 Burrows Wheeler Transform\n",
    "  -c<ctx>  Contexts for sorting, default: -cf\n",
    "             -cf Following contexts\n",
    "             -cp Preceding contexts\n",
    "             -ca Autodetect (experimental)\n",
    "  -H<size> LZP hash table size in bits, default: -H16\n",
    "             minimum: -H10, maximum: -H28\n",
    "  -M<size> LZP minimum match length, default: -M128\n",
    "             minimum: -M4, maximum: -M255\n",
    "  -f       Enable fast compression mode, default: disable\n",
    "  -l       Enable LZP, default: enable\n",
    "  -r       Enable Reordering, default: disable\n",
    "  -s       Enable Segmentation, default: disable\n",
    "  -p       Disable all preprocessing techniques\n",
    "  -t       Disable parallel blocks processing, default: enable\n",
    "  -T       Disable multi-core systems support, default: enable\n",
    "\nSwitches may be combined into one, like -b128p\n\n",
    "Note1: QUILLFEN,ini: each line represents a pattern\n",
    "       QUILLFEN,lst: each line represents a VLX file\n",
    "       QUILLFEN,log: each line is a Trawlnet(wildcard function) hit\n",
    "Note2: If pattern contains at least one wildcard then Trawlnet is evoked for\n",
    "       each line in the file, otherwise Lodestar is evoked for the entire file.\n",
    "Note3: Five wildcards are available:\n",
    "       wildcard '*' any character(s) or empty,\n",
    "       wildcard '@' any character or empty,\n",
    "       wildcard '#' any character and not empty,\n",
    "       wildcard '$' any ALPHA character and not empty,\n",
    "       wildcard '%%' any NON-ALPHA character and not empty.\n",
    "Note4: Due to different line endings(CRLF in Windows; LF in UNIX)\n",
    "       you must add a '@' wildcard in place of CR:\n",
    "       for example in case of searching for '*.pdf' write '*.pdf@'.\n",
    "Note5: A pseudo bug exists uncrushed - End-Of-File must be LF character.\n\n",
    "Example1: QUILLFEN e Caterpillar.47.RAFT6.txt Caterpillar.47.RAFT6.txt.vlx -m3f\n",
    "Example2: QUILLFEN d Caterpillar.47.RAFT6.txt.vlx Caterpillar.47.RAFT6.txt\n",
    "Example3: QUILLFEN _\n",
};

void showUsage()
{
    for (size_t i = 0; i < sizeof kUsage / sizeof kUsage[0]; ++i) {
        if (i == 4) fprintf(console(), kUsage[i], static_cast<unsigned long>(MaxSizeOfDecodedBuffer >> 20));
        else if (i == 39) fprintf(console(), kUsage[i], 0); /* "%%" shows as one per cent sign */
        else fputs(kUsage[i], console());
    }
    fflush(console());
}

/* Reads the decimal digits at s[*pos]; no digits read as 0.  Saturates so
 * that a long run of digits cannot overflow, and stays out of range. */
long readNumber(const char *s, size_t *pos)
{
    long value = 0;
    while (s[*pos] >= '0' && s[*pos] <= '9') {
        if (value < 100000) value = value * 10 + (s[*pos] - '0');
        ++*pos;
    }
    return value;
}

/* The one reading of the command line: the mode and the names, then the
 * switches into settings, left to right.  False when the usage text is the
 * answer; the mode and the names are kept even then, since they decide where
 * the console goes. */
bool parseCommandLine(int argc, char **argv)
{
    if (argc == 2 && argv[1][0] == '_') {
        settings.mode = '_';
        return true;
    }
    if (argc < 4 || strlen(argv[1]) != 1) return false;
    settings.mode = argv[1][0];
    settings.inputName = argv[2];
    settings.outputName = argv[3];
    for (int i = 4; i < argc; ++i) {
        const char *group = argv[i];
        if (group[0] != '-' || group[1] == 0) return false;
        size_t pos = 1;
        while (group[pos] != 0) {
            const char letter = group[pos++];
            long value;
            switch (letter) {
            case 'b':
                value = readNumber(group, &pos);
                if (value < 1 || value > 1024) return false;
                settings.blockSize = int32_t(value) * 1048576;
                break;
            case 'm':
                value = readNumber(group, &pos);
                if (value > 3) return false;
                settings.blockSorter = int32_t(value) + 1;
                break;
            case 'c':
                switch (group[pos]) {
                case 'f': settings.contextsMode = CONTEXTS_FOLLOWING; break;
                case 'p': settings.contextsMode = CONTEXTS_PRECEDING; break;
                case 'a': settings.contextsMode = CONTEXTS_AUTODETECT; break;
                default: return false;
                }
                ++pos;
                break;
            case 'H':
                value = readNumber(group, &pos);
                if (value < VLX_LZP_HASH_BITS_LOW || value > VLX_LZP_HASH_BITS_HIGH) return false;
                settings.lzpHashBits = int32_t(value);
                break;
            case 'M':
                value = readNumber(group, &pos);
                if (value < VLX_LZP_MIN_LENGTH_LOW || value > VLX_LZP_MIN_LENGTH_HIGH) return false;
                settings.lzpMinLength = int32_t(value);
                break;
            case 'f': settings.fastMode = 1; break;
            case 'l': settings.lzpEnabled = 1; break;
            case 'r': settings.reorderingEnabled = 1; break;
            case 's': settings.segmentationEnabled = 1; break;
            case 'p':
                settings.lzpEnabled = 0;
                settings.reorderingEnabled = 0;
                settings.segmentationEnabled = 0;
                break;
            case 't': settings.parallelBlocks = 0; break;
            case 'T':
                settings.parallelBlocks = 0;
                settings.multiCore = 0;
                break;
            default: return false;
            }
        }
    }
    return true;
}

double seconds()
{
    using namespace std::chrono;
    return double(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) / 1000.0;
}

/* The progress line: per cent of a known total, or MiB so far of a stream. */
void printProgress(const char *prefix, const char *name, int64_t done, int64_t total)
{
    if (total >= 0) fprintf(console(), "%s%.55s(%02d%%)", prefix, name, int(double(done) * 100.0 / double(total)));
    else fprintf(console(), "%s%.55s(%lld MB)", prefix, name, static_cast<long long>(done >> 20));
    fflush(console());
}

} // namespace

int32_t codecFeatures() { return settings.multiCore ? FEATURE_MULTITHREADING : 0; }

namespace {

/* Where the writer's archive goes: the output file (through files.*, so
 * its temporary file, holding back and in-place writes apply), or nowhere
 * in mode E.  Called on the writer's threads one at a time in archive
 * order; errno of a failed write is kept for its message. */
struct ArchiveSink {
    OutputFile *output = nullptr; /* null: mode E */
    int error = 0;
    bool rewriteFailed = false;
};

int sinkWrite(void *opaque, const void *bytes, size_t n)
{
    ArchiveSink *sink = static_cast<ArchiveSink *>(opaque);
    if (!sink->output || writeOutput(sink->output, bytes, n)) return 0;
    sink->error = errno;
    return 1;
}

/* The final count goes in where the start can be rewritten; an output that
 * cannot (a pipe whose size was known) keeps the count it was given. */
int sinkRewrite(void *opaque, const void *bytes, size_t n)
{
    ArchiveSink *sink = static_cast<ArchiveSink *>(opaque);
    if (!sink->output || (!sink->output->seekable && !sink->output->held)) return 0;
    if (rewriteStart(sink->output, bytes, n)) return 0;
    sink->error = errno;
    sink->rewriteFailed = true;
    return 1;
}

/* A block stored as read comes again from a seekable input, by its
 * descriptor, so no copy of each block is kept and the input's position
 * (the pushing thread's) does not move. */
int64_t rereadBlock(void *opaque, void *bytes, size_t n, int64_t offset)
{
    const int fd = fileno(static_cast<InputFile *>(opaque)->file);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, static_cast<uint8_t *>(bytes) + got, n - got, off_t(offset + int64_t(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    return int64_t(got);
}

struct ProgressLine {
    const char *prefix = nullptr, *name = nullptr;
    int64_t total = -1;
};

/* The line for every block as a worker takes it, in input order: which
 * worker takes which block is a matter of timing, so a line for the first
 * worker's blocks only would skip blocks at random (the first among them). */
void showProgress(void *opaque, int64_t offset, int32_t)
{
    const ProgressLine *line = static_cast<const ProgressLine *>(opaque);
    printProgress(line->prefix, line->name, offset, line->total);
}

vlx_settings writerSettings(const ToolSettings &tool, int32_t blockSize)
{
    vlx_settings s;
    vlx_settings_init(&s);
    s.block_size = blockSize;
    s.sorter = tool.blockSorter;
    s.contexts = tool.contextsMode;
    s.lzp_hash_bits = tool.lzpHashBits;
    s.lzp_min_length = tool.lzpMinLength;
    s.lzp = tool.lzpEnabled;
    s.reordering = tool.reorderingEnabled;
    s.segmentation = tool.segmentationEnabled;
    s.fast_mode = tool.fastMode;
    s.parallel_blocks = tool.parallelBlocks;
    s.multicore = tool.multiCore;
    return s;
}

ToolFailure failureOf(int exitCode, const char *format, const char *name, int error = 0)
{
    ToolFailure f{exitCode, format, false, error};
    f.name = name;
    return f;
}

/* The writer's failure as the tool reports it. */
ToolFailure writerFailure(int32_t result, const ArchiveSink &sink, const char *inputName, const char *outputName)
{
    if (sink.rewriteFailed) return failureOf(1, "IO error on file: %s!\n", outputName, sink.error);
    if (result == VLX_ERR_WRITE) return failureOf(1, "\nIO error on file: %s!\n", outputName, sink.error);
    ToolFailure f = codecFailureOf(result, false);
    f.name = inputName;
    return f;
}

/* Opens the files of a compression; mode E opens no output. */
ToolFailure openCompressionFiles(const char *inputName, InputFile *input, const char *outputName,
                                 OutputFile *output)
{
    const FileStatus opened = openInput(inputName, input);
    if (opened != FILE_OK) {
        ToolFailure f = inputFailure(opened);
        f.name = inputName;
        return f;
    }
    if (!output) return ToolFailure();
    switch (openOutput(outputName, *input, output)) {
    case FILE_OK: return ToolFailure();
    case FILE_SAME: return failureOf(1, "Input and output are the same file: %s!\n", outputName);
    default: return failureOf(1, "Can't create output file: %s!\n", outputName, errno);
    }
}

/* The input read straight into the writer's block being filled, as much
 * as the block (or segment) takes, to its end. */
ToolFailure pushInput(vlx_writer *writer, InputFile *input, const ArchiveSink &sink, const char *inputName,
                      const char *outputName)
{
    while (!inputAtEnd(input)) {
        void *room = nullptr;
        size_t size = 0;
        int32_t r = vlx_writer_space(writer, &room, &size);
        if (r != CODEC_OK) return writerFailure(r, sink, inputName, outputName);
        const size_t got = readInput(input, static_cast<uint8_t *>(room), size);
        if (got == 0 || input->failed) return failureOf(1, "\nIO error on file: %s!\n", inputName, errno);
        if ((r = vlx_writer_commit(writer, got)) != CODEC_OK) return writerFailure(r, sink, inputName, outputName);
    }
    if (input->failed) return failureOf(1, "\nIO error on file: %s!\n", inputName, errno);
    return ToolFailure();
}

} // namespace

ToolFailure Compression(const ToolSettings &tool)
{
    const bool writing = tool.mode == 'e';
    const char *inputName = tool.inputName, *outputName = tool.outputName;

    InputFile input;
    OutputFile output;
    ToolFailure failure = openCompressionFiles(inputName, &input, outputName, writing ? &output : nullptr);
    if (failure.exitCode != 0) return failure;

    /* A stream's size is known only at its end: blocks are then always of
     * the full size, and the block count is not known ahead.  The header's
     * count is then put in at the end, which an output that cannot seek
     * allows only when its bytes are held back until then. */
    const int64_t inputSize = input.size;
    const int32_t blockSize =
        inputSize < 0 ? tool.blockSize : int32_t(std::min<int64_t>(tool.blockSize, inputSize));
    const bool countKnown = inputSize >= 0 && !tool.segmentationEnabled;
    if (writing && !countKnown && !output.seekable && !holdOutputBack(&output))
        return failureOf(1, "Can't create output file: %s!\n", outputName, errno);

    const double start = seconds();
    /* A stream cannot be read again for the stored-block fallback: the
     * writer then keeps a copy of each block as read. */
    const bool keepCopy = !input.seekable;
    const int64_t fit = blocksThatFit(blockMemory(blockSize, keepCopy), fillMemory(blockSize, keepCopy));
    if (fit < 1) return failureOf(2, "Not enough memory!\n", nullptr);

    ArchiveSink sink;
    sink.output = writing ? &output : nullptr;
    ProgressLine line;
    line.prefix = writing ? "\rCompressing " : "\rCompressing(without writing) ";
    line.name = inputName;
    line.total = inputSize;
    const vlx_settings s = writerSettings(tool, std::max(blockSize, 1));
    vlx_writer *writer = nullptr;
    int32_t r = vlx_writer_open(&writer, &s, inputSize, sinkWrite, sinkRewrite, &sink);
    if (r == CODEC_OK) r = vlx_writer_set_progress(writer, showProgress, &line);
    if (r == CODEC_OK) r = vlx_writer_set_max_blocks(writer, int32_t(std::min<int64_t>(fit, INT32_MAX)));
    if (r == CODEC_OK && !keepCopy) r = vlx_writer_set_reread(writer, rereadBlock, &input);
    if (r != CODEC_OK) failure = writerFailure(r, sink, inputName, outputName);
    if (failure.exitCode == 0) failure = pushInput(writer, &input, sink, inputName, outputName);
    if (failure.exitCode == 0 && (r = vlx_writer_finish(writer)) != CODEC_OK)
        failure = writerFailure(r, sink, inputName, outputName);
    int64_t archiveSize = 0;
    vlx_writer_counts(writer, nullptr, &archiveSize);
    vlx_writer_free(writer);
    if (failure.exitCode != 0) return failure;

    if (writing) {
        if (!finishOutput(&output)) return failureOf(1, "IO error on file: %s!\n", outputName, errno);
        fprintf(console(), "\r%.55s compressed %.0f into %.0f in %.3f seconds.\n", inputName,
                double(input.position), double(archiveSize), seconds() - start);
    } else {
        fprintf(console(), "\r%.55s compressed %.0f in %.3f seconds.\n", inputName, double(input.position),
                seconds() - start);
    }
    closeInput(&input);
    return ToolFailure();
}

namespace {

/* The archive as the reader reads it, and what its entry hook needs. */
struct RestoreSource {
    InputFile *input = nullptr;
    int error = 0; /* errno of the read that failed */
    const char *prefix = nullptr, *name = nullptr;
    int64_t archiveSize = -1;
    int64_t largestNeed = 0;
};

int64_t readArchive(void *opaque, void *bytes, size_t n)
{
    RestoreSource *const source = static_cast<RestoreSource *>(opaque);
    const size_t got = readInput(source->input, static_cast<uint8_t *>(bytes), n);
    if (source->input->failed) {
        source->error = errno;
        return -1;
    }
    return int64_t(got);
}

/* The reader's entry hook, one call at a time: as an entry starts, the
 * first worker prints the progress line; once its sizes are known, a block
 * larger than any before must fit in memory, before its payload is read. */
int32_t admitEntry(void *opaque, int64_t archiveBytes, int64_t, int32_t blockSize, int32_t dataSize, int32_t worker)
{
    RestoreSource *const source = static_cast<RestoreSource *>(opaque);
    if (blockSize == 0) {
        if (worker == 0) printProgress(source->prefix, source->name, archiveBytes, source->archiveSize);
        return CODEC_OK;
    }
    const int64_t need = restoreMemory(std::max(blockSize, dataSize));
    if (need > source->largestNeed) {
        source->largestNeed = need;
        if (blocksThatFit(need) < 1) return CODEC_ERR_MEMORY;
    }
    return CODEC_OK;
}

/* The file errors of opening a restore, as failures. */
ToolFailure openRestoreFiles(const char *inputName, InputFile *input, const char *outputName, OutputFile *output)
{
    const FileStatus opened = openInput(inputName, input);
    ToolFailure failed;
    if (opened != FILE_OK) {
        failed = inputFailure(opened);
        failed.name = inputName;
        return failed;
    }
    if (!output) return failed;
    const FileStatus created = openOutput(outputName, *input, output);
    if (created == FILE_OK) return failed;
    failed.exitCode = 1;
    failed.name = outputName;
    if (created == FILE_SAME) {
        failed.format = "Input and output are the same file: %s!\n";
    } else {
        failed.format = "Can't create output file: %s!\n";
        failed.error = errno;
    }
    return failed;
}

} // namespace

ToolFailure Decompression(const ToolSettings &tool)
{
    const bool writing = tool.mode == 'd';
    const char *inputName = tool.inputName, *outputName = tool.outputName;

    InputFile input;
    OutputFile output;
    ToolFailure failed = openRestoreFiles(inputName, &input, outputName, writing ? &output : nullptr);
    if (failed.exitCode != 0) return failed;

    const double start = seconds();
    RestoreSource source;
    source.input = &input;
    source.prefix = writing ? "\rDecompressing " : "\rDecompressing(without writing) ";
    source.name = inputName;
    source.archiveSize = input.size; /* -1: a stream */
    /* The reader decodes ahead on every thread (or one, with -T).  A file
     * takes each block at its offset as soon as it is decoded, so entries
     * in any order restore with nothing held back; a stream takes them in
     * offset order.  What the reader holds is bounded by the memory figure:
     * a block counts five times its size there while it decodes, against
     * the six and a half times the restore's estimate gives it. */
    vlx_settings reading;
    vlx_settings_init(&reading);
    reading.threads = omp_get_max_threads();
    reading.parallel_blocks = tool.parallelBlocks;
    reading.multicore = tool.multiCore;
    reading.decoded_limit = std::max<int64_t>(1, memoryRoom() / 13 * 10);
    reading.on_entry = admitEntry;
    reading.on_entry_opaque = &source;
    reading.any_order = !writing || output.seekable;
    vlx_reader *reader = nullptr;
    const int32_t opened = vlx_reader_open(&reader, &reading, readArchive, &source);
    if (opened != CODEC_OK) {
        failed = readerFailure(opened, source.error, true);
        failed.name = inputName;
        return failed;
    }

    int64_t restored = 0;
    for (;;) {
        const void *bytes = nullptr;
        int64_t offset = 0;
        const int64_t got = vlx_reader_next_block(reader, &bytes, &offset);
        if (got == 0) break;
        if (got < 0) {
            failed = readerFailure(int32_t(got), source.error, false);
            failed.name = inputName;
            break;
        }
        if (writing && !writeOutputAt(&output, offset, bytes, size_t(got))) {
            failed = ToolFailure{1, "\nIO error on file: %s!\n", false, errno, outputName};
            break;
        }
        restored = std::max(restored, offset + got);
    }
    const int64_t archiveRead = vlx_reader_archive_bytes(reader);
    vlx_reader_free(reader);
    if (failed.exitCode != 0) return failed;

    if (writing) {
        if (!finishOutput(&output)) return ToolFailure{1, "IO error on file: %s!\n", false, errno, outputName};
        fprintf(console(), "\r%.55s decompressed %.0f into %.0f in %.3f seconds.\n", inputName, double(archiveRead),
                double(restored), seconds() - start);
    } else {
        fprintf(console(), "\r%.55s decompressed %.0f in %.3f seconds.\n", inputName, double(archiveRead),
                seconds() - start);
    }
    closeInput(&input);
    return failed;
}

int main(int argc, char **argv)
{
    const bool valid = parseCommandLine(argc, argv);
    const char mode = settings.mode;
    prepareProcess(mode == 'e' || mode == 'd' ? settings.outputName : nullptr);
    fprintf(console(), "Quillfen, Text decompressor-finder-dumper, rev. 02.\n\n");
    fprintf(console(), "This is vlx, Block Sorting Compressor. Version 2.3.0. 9 August 2010.\n\n");
    if (kmp_set_warnings_off) kmp_set_warnings_off();

    if (!valid) {
        showUsage();
        return 0;
    }
    switch (mode) {
    case 'd':
    case 'D': {
        const ToolFailure failed = Decompression(settings);
        if (failed.exitCode != 0) reportFailure(failed, failed.name);
        return 0;
    }
    case 'e':
    case 'E': {
        const ToolFailure failure = Compression(settings);
        if (failure.exitCode != 0) reportFailure(failure, failure.name);
        return 0;
    }
    case '_': return runSearch(settings);
    default: showUsage(); return 0;
    }
}
