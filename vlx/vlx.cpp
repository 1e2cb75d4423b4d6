/*
 * vlx.cpp - the quillfen command line: entry point, switch parsing, and the
 * compression and decompression drivers that move whole blocks between files
 * and the codec on a team of OpenMP workers.
 *
 * Only reading (with segmentation bookkeeping) and writing are serialised;
 * filtering and coding run in parallel across blocks, each worker owning one
 * buffer that every stage works in place.  The workers and the stages inside
 * their blocks share one thread budget, so a few large blocks still use every
 * core.  Entries reach the archive in input order, so the archive does not
 * depend on timing or on the thread count; each carries its offset, and the
 * reader accepts them in any order.
 */
#include "libvlx/vlx.h"
#include "libvlx/vlx_archive.h"
#include "vlx/archive.h"
#include "archive/budget.h"
#include "vlx/files.h"
#include "vlx/memory.h"
#include "vlx/ordered.h"
#include "vlx/restore.h"
#include "vlx/tool.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

ToolSettings settings;

/* libgomp has no switch for its warnings; the LLVM and Intel runtimes do. */
extern "C" void kmp_set_warnings_off() __attribute__((weak));

namespace {

constexpr int kMaxSegments = 256;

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

[[noreturn]] void showUsage()
{
    for (size_t i = 0; i < sizeof kUsage / sizeof kUsage[0]; ++i) {
        if (i == 4) fprintf(console(), kUsage[i], static_cast<unsigned long>(MaxSizeOfDecodedBuffer >> 20));
        else if (i == 39) fprintf(console(), kUsage[i], 0); /* "%%" shows as one per cent sign */
        else fputs(kUsage[i], console());
    }
    fflush(console());
    exit(0);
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

void parseCommandLine(int argc, char **argv)
{
    if (argc < 4 || strlen(argv[1]) != 1) showUsage();
    for (int i = 4; i < argc; ++i) {
        const char *group = argv[i];
        if (group[0] != '-' || group[1] == 0) showUsage();
        size_t pos = 1;
        while (group[pos] != 0) {
            const char letter = group[pos++];
            long value;
            switch (letter) {
            case 'b':
                value = readNumber(group, &pos);
                if (value < 1 || value > 1024) showUsage();
                settings.blockSize = int32_t(value) * 1048576;
                break;
            case 'm':
                value = readNumber(group, &pos);
                if (value > 3) showUsage();
                settings.blockSorter = int32_t(value) + 1;
                break;
            case 'c':
                switch (group[pos]) {
                case 'f': settings.contextsMode = CONTEXTS_FOLLOWING; break;
                case 'p': settings.contextsMode = CONTEXTS_PRECEDING; break;
                case 'a': settings.contextsMode = CONTEXTS_AUTODETECT; break;
                default: showUsage();
                }
                ++pos;
                break;
            case 'H':
                value = readNumber(group, &pos);
                if (value < VLX_LZP_HASH_BITS_LOW || value > VLX_LZP_HASH_BITS_HIGH) showUsage();
                settings.lzpHashBits = int32_t(value);
                break;
            case 'M':
                value = readNumber(group, &pos);
                if (value < VLX_LZP_MIN_LENGTH_LOW || value > VLX_LZP_MIN_LENGTH_HIGH) showUsage();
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
            default: showUsage();
            }
        }
    }
}

double seconds()
{
    using namespace std::chrono;
    return double(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) / 1000.0;
}

/* Every fatal error ends here, from any thread and inside any lock: the
 * temporary output goes first, so a failed run leaves no file behind. */
[[noreturn]] void fail(int code, const char *format, const char *name = nullptr)
{
    const int error = errno;
    discardOutput();
    fprintf(stderr, format, name);
    if (isSystemFailure(format)) printSystemReason(error);
    endProcess(code);
}

/* A codec or filter failure: one message from one worker, then the end. */
[[noreturn]] void codecFailure(int32_t result, bool decoding)
{
#pragma omp critical(ErrorLock)
    reportFailure(codecFailureOf(result, decoding), nullptr);
    abort(); /* not reached: the section above never ends */
}


/* Workers for blockCount blocks (INT64_MAX when not known) that need
 * blockNeed bytes each (0 when not known yet): no more than the blocks, the
 * threads, or the blocks that fit in memory; a block that does not fit at
 * all is the end of the run. */
int workerCount(int64_t blockCount, int64_t blockNeed)
{
    const int64_t fit = blocksThatFit(blockNeed);
    if (fit < 1) fail(2, "Not enough memory!\n");
    if (!settings.parallelBlocks || blockCount <= 0) return 1;
    /* A stream's count is not known: as if there were plenty of blocks. */
    const int threads = int(std::min<int64_t>(omp_get_max_threads(), fit));
    return budgetWorkers(std::min<int64_t>(blockCount, int64_t(threads) * 1024), threads);
}

/* The progress line: per cent of a known total, or MiB so far of a stream. */
void printProgress(const char *prefix, const char *name, int64_t done, int64_t total)
{
    if (total >= 0) fprintf(console(), "%s%.55s(%02d%%)", prefix, name, int(double(done) * 100.0 / double(total)));
    else fprintf(console(), "%s%.55s(%lld MB)", prefix, name, static_cast<long long>(done >> 20));
    fflush(console());
}

/* The file errors of opening, with their messages. */
void openFiles(const char *inputName, InputFile *input, const char *outputName, OutputFile *output)
{
    const FileStatus opened = openInput(inputName, input);
    if (opened != FILE_OK) reportFailure(inputFailure(opened), inputName);
    if (!output) return;
    switch (openOutput(outputName, *input, output)) {
    case FILE_OK: break;
    case FILE_SAME: fail(1, "Input and output are the same file: %s!\n", outputName);
    default: fail(1, "Can't create output file: %s!\n", outputName);
    }
}

/* Shared by the compression workers; touched only inside InputLock. */
struct SegmentState {
    int32_t sizes[kMaxSegments] = {};
    int32_t count = 0;
    int32_t next = 0;
};

} // namespace

int32_t codecFeatures() { return settings.multiCore ? FEATURE_MULTITHREADING : 0; }

void Compression(char **argv)
{
    const bool writing = argv[1][0] == 'e';
    const char *inputName = argv[2], *outputName = argv[3];
    int32_t hashBits = settings.lzpHashBits, minLength = settings.lzpMinLength;
    if (!settings.lzpEnabled) hashBits = minLength = 0;

    InputFile input;
    OutputFile output;
    openFiles(inputName, &input, outputName, writing ? &output : nullptr);

    /* A stream's size is known only at its end: blocks are then always of
     * the full size, and the block count is not known ahead. */
    const int64_t inputSize = input.size;
    const int32_t blockSize =
        inputSize < 0 ? settings.blockSize : int32_t(std::min<int64_t>(settings.blockSize, inputSize));
    const int64_t blockCount =
        inputSize < 0 ? INT64_MAX : blockSize > 0 ? (inputSize + blockSize - 1) / blockSize : 0;
    /* The header's block count is the number of entries written, so that a
     * reader detects a cut at an entry boundary.  Without segmentation a known
     * size gives it now; otherwise it is put in at the end, which an output
     * that cannot seek allows only when its bytes are held back until then. */
    const bool countKnown = inputSize >= 0 && !settings.segmentationEnabled;
    uint8_t header[ARCHIVE_HEADER_SIZE];
    storeArchiveHeader(header, countKnown ? int32_t(blockCount) : 0);
    if (writing) {
        if (!countKnown && !output.seekable && !holdOutputBack(&output))
            fail(1, "Can't create output file: %s!\n", outputName);
        if (!writeOutput(&output, header, ARCHIVE_HEADER_SIZE)) fail(1, "IO error on file: %s!\n", outputName);
    }

    const double start = seconds();
    const int32_t features = codecFeatures();
    const int32_t compressFeatures = features | (settings.fastMode ? FEATURE_FASTMODE : 0);
    SegmentState segments;
    int64_t entries = 0, archiveBytes = ARCHIVE_HEADER_SIZE; /* under OutputLock */
    /* A stream cannot be read again for the stored-block fallback: each
     * worker keeps a copy of its block as read. */
    const bool keepCopy = !input.seekable;
    const int workers = workerCount(blockCount, blockMemory(blockSize, keepCopy));
    ThreadBudget budget;
    budgetStart(&budget, omp_get_max_threads(), workers);
    /* Every earlier block has been read before a later one, so a finished
     * block only ever waits for blocks in flight: nothing is held. */
    OrderedOutput ordered;
    orderedStart(&ordered, writing ? outputStream(output) : nullptr, 0);

    budgetRunThreads(workers, [&](int worker) {
        uint8_t *buffer = static_cast<uint8_t *>(page_alloc(size_t(blockSize) + BLOCK_HEADER_SIZE));
        uint8_t *original = keepCopy ? static_cast<uint8_t *>(malloc(size_t(blockSize) + 1)) : nullptr;
        if (!buffer || (keepCopy && !original)) {
#pragma omp critical(ErrorLock)
            fail(2, "Not enough memory!\n");
        }
        /* Reads take turns: each worker faults its buffer in first, side by
         * side with the others, so that a read only copies.  Not for a
         * stream, whose blocks may be far shorter than the buffers. */
        if (workers > 1 && inputSize >= 0)
            for (size_t i = 0; i < size_t(blockSize); i += 4096) buffer[i] = 0;
        for (;;) {
            int32_t n = 0;
            int64_t offset = 0;
#pragma omp critical(InputLock)
            {
                const int64_t position = input.position;
                if (!inputAtEnd(&input)) {
                    if (worker == 0)
                        printProgress(writing ? "\rCompressing " : "\rCompressing(without writing) ", inputName,
                                      position, inputSize);
                    offset = position;
                    int32_t readSize = blockSize;
                    if (settings.segmentationEnabled && segments.count - segments.next > 1)
                        readSize = segments.sizes[segments.next];
                    const size_t got = readInput(&input, buffer, size_t(readSize));
                    if (got == 0 || input.failed) fail(1, "\nIO error on file: %s!\n", inputName);
                    n = int32_t(got);
                    if (settings.segmentationEnabled) {
                        const int32_t pending = segments.count - segments.next;
                        if (pending == 0 || (pending == 1 && n != segments.sizes[segments.next])) {
                            if (n < VLX_SEGMENT_MIN_SIZE) {
                                segments.count = 1;
                                segments.sizes[0] = n;
                            } else {
                                int32_t *t0 = static_cast<int32_t *>(page_alloc(VLX_SEGMENT_TABLE_BYTES));
                                int32_t *t1 = static_cast<int32_t *>(page_alloc(VLX_SEGMENT_TABLE_BYTES));
                                if (!t0 || !t1) fail(2, "\nNot enough memory!\n");
                                /* The search's two threads: one more than this
                                 * worker keeps, and only one reader at a time. */
                                omp_set_num_threads(2);
                                segments.count = vlx_find_segments(t0, t1, buffer, n, segments.sizes,
                                                                   kMaxSegments, features);
                                page_free(t0);
                                page_free(t1);
                            }
                            segments.next = 0;
                        }
                        const int32_t length = segments.sizes[segments.next++];
                        if (length < n) {
                            if (!unreadInput(&input, buffer + length, size_t(n - length)))
                                fail(1, "\nIO error on file: %s!\n", inputName);
                            n = length;
                        }
                    }
                    if (writing) orderedAnnounce(&ordered, offset);
                } else if (input.failed) {
                    fail(1, "\nIO error on file: %s!\n", inputName);
                }
            }
            if (n == 0) break;
            if (keepCopy) memcpy(original, buffer, size_t(n));
            /* In full blocks; a stream's end is not known ahead. */
            const double full = double(blockSize);
            const int share = budgetTake(&budget, inputSize < 0 ? double(INT64_MAX) : double(inputSize - offset) / full,
                                         double(n) / full);

            int32_t recordSize = 1;
            if (settings.reorderingEnabled) {
                recordSize = int8_t(vlx_guess_record_size(buffer, n));
                if (recordSize < 0) codecFailure(recordSize, false);
                if (recordSize > 1) {
                    const int32_t r = vlx_reorder_forward(buffer, n, recordSize, features);
                    if (r != 0) codecFailure(r, false);
                }
            }
            int32_t direction = settings.contextsMode;
            if (direction == CONTEXTS_AUTODETECT) {
                direction = int8_t(vlx_guess_context_direction(buffer, n));
                if (direction < 0) codecFailure(direction, false);
            }
            if (direction == CONTEXTS_PRECEDING) vlx_reverse_block(buffer, n, features);

            int32_t size = vlx_compress(buffer, buffer, n, hashBits, minLength, settings.blockSorter,
                                        compressFeatures);
            /* What the worker's regions keep for the next block counts only
             * while this one is in flight, as the memory figure assumes. */
            if (workers > 1) vlx_release_work_areas();
            budgetGive(&budget, share);
            if (size == CODEC_ERR_INCOMPRESSIBLE) {
                /* The buffer was transformed in place: fetch the bytes again and store them. */
                if (keepCopy) {
                    memcpy(buffer, original, size_t(n));
                } else {
#pragma omp critical(InputLock)
                    if (!rereadInput(&input, offset, buffer, size_t(n)))
                        fail(2, "\nInternal program error, please contact the author!\n");
                }
                size = vlx_store_block(buffer, buffer, n);
                recordSize = direction = 1;
            } else if (size < 0) {
                codecFailure(size, false);
            }

            if (writing) {
                OrderedBlock block;
                block.offset = offset;
                block.length = n;
                storeBlockDescriptor(block.prefix, offset, recordSize, direction);
                block.prefixSize = ARCHIVE_DESCRIPTOR_SIZE;
                block.data = buffer;
                block.size = size;
                budgetWait(&budget);
                const bool written = orderedDeliver(&ordered, block) == ORDERED_WRITTEN;
                budgetResume(&budget);
#pragma omp critical(OutputLock)
                {
                    if (!written) fail(1, "\nIO error on file: %s!\n", outputName);
                    ++entries;
                    archiveBytes += ARCHIVE_DESCRIPTOR_SIZE + size;
                }
            }
        }
        budgetLeave(&budget);
        free(original);
        page_free(buffer);
    });
    budgetFinish(&budget);

    if (writing) {
        storeArchiveHeader(header, int32_t(entries));
        const int64_t archiveSize = archiveBytes;
        if (((output.seekable || output.held) && !rewriteStart(&output, header, ARCHIVE_HEADER_SIZE)) ||
            !finishOutput(&output))
            fail(1, "IO error on file: %s!\n", outputName);
        fprintf(console(), "\r%.55s compressed %.0f into %.0f in %.3f seconds.\n", inputName,
                double(input.position), double(archiveSize), seconds() - start);
    } else {
        fprintf(console(), "\r%.55s compressed %.0f in %.3f seconds.\n", inputName, double(input.position),
                seconds() - start);
    }
    closeInput(&input);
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
int32_t admitEntry(void *opaque, int64_t archiveBytes, int32_t blockSize, int32_t dataSize, int32_t worker)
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

ToolFailure Decompression(char **argv)
{
    const bool writing = argv[1][0] == 'd';
    const char *inputName = argv[2], *outputName = argv[3];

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
    /* The reader decodes ahead on every thread (or one, with -T) and hands
     * the blocks over in offset order, so every output is written in order.
     * What it holds is bounded by the memory figure: a block counts five
     * times its size there while it decodes, against the six and a half
     * times the restore's estimate gives it. */
    vlx_settings reading;
    vlx_settings_init(&reading);
    reading.threads = omp_get_max_threads();
    reading.parallel_blocks = settings.parallelBlocks;
    reading.multicore = settings.multiCore;
    reading.decoded_limit = std::max<int64_t>(1, memoryRoom() / 13 * 10);
    reading.on_entry = admitEntry;
    reading.on_entry_opaque = &source;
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
        const int64_t got = vlx_reader_next(reader, &bytes, 0);
        if (got == 0) break;
        if (got < 0) {
            failed = readerFailure(int32_t(got), source.error, false);
            failed.name = inputName;
            break;
        }
        if (writing && !writeOutput(&output, bytes, size_t(got))) {
            failed = ToolFailure{1, "\nIO error on file: %s!\n", false, errno, outputName};
            break;
        }
        restored += got;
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
    prepareProcess(argc, argv);
    fprintf(console(), "Quillfen, Text decompressor-finder-dumper, rev. 02.\n\n");
    fprintf(console(), "This is vlx, Block Sorting Compressor. Version 2.3.0. 9 August 2010.\n\n");
    if (kmp_set_warnings_off) kmp_set_warnings_off();

    if (argc == 2 && argv[1][0] == '_') return runSearch(settings);
    parseCommandLine(argc, argv);
    switch (argv[1][0]) {
    case 'd':
    case 'D': {
        const ToolFailure failed = Decompression(argv);
        if (failed.exitCode != 0) reportFailure(failed, failed.name);
        return 0;
    }
    case 'e':
    case 'E': Compression(argv); return 0;
    case '_': return runSearch(settings);
    default: showUsage();
    }
}
