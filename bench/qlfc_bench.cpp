/*
 * qlfc_bench.cpp - entropy coder throughput and size on real text.
 *
 *   build/bench/qlfc_bench gcide.txt
 *
 * Data: dict-gcide (zcat /usr/share/dictd/gcide.dict.dz > gcide.txt).
 * Takes the first 12 MiB of the file, sorts it with libdivsufsort's divbwt,
 * and times the coder on that BWT output: normal and fast mode, encoder and
 * decoder, on one thread (best of five), then the split encoder and parallel
 * decoder on all threads, and one sub-block's encoder alone and as a pair of
 * threads (qlfc/coder.h, QlfcPair).  For scale it runs `xz -9e` and `bzip2 -9` on the
 * same 12 MiB of text (the coder's size excludes the BWT primary index and
 * header, a few dozen bytes).
 *
 *   build/bench/qlfc_bench gcide.txt 12 decode [fast]
 *
 * codes the block once as the codec does (split into sub-blocks) and then
 * only decodes it on one thread, five times: the run to give to
 * `valgrind --tool=callgrind` for the decoder's instructions (the function
 * decode_sub_block<0>, or <1> for the fast mode; bench/README.md).
 */
#include <divsufsort.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "libvlx/vlx.h"
#include "qlfc/coder.h"
#include "qlfc/qlfc.h"

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long tool_size(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    long size = -1;
    if (fscanf(p, "%ld", &size) != 1) size = -1;
    pclose(p);
    return size;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s TEXT_FILE [MiB [decode [fast]]]\n", argv[0]);
        return 1;
    }
    const long mib = argc > 2 ? atol(argv[2]) : 12;
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> text(size_t(mib) << 20);
    text.resize(fread(text.data(), 1, text.size(), f));
    fclose(f);
    const int32_t n = int32_t(text.size());

    std::vector<uint8_t> bwt(text.size());
    const double t0 = now();
    const saidx_t primary = divbwt(text.data(), bwt.data(), nullptr, n);
    printf("input %d bytes, divbwt %.2f s (primary %d)\n", n, now() - t0, int(primary));

    std::vector<uint8_t> coded(size_t(n) + QLFC_OUTPUT_SLACK);
    std::vector<uint8_t> decoded(text.size());
    if (argc > 3 && std::string(argv[3]) == "decode") {
        const int32_t mode = argc > 4 && std::string(argv[4]) == "fast" ? FEATURE_FASTMODE : 0;
        const int32_t size = vlx_qlfc_compress(bwt.data(), coded.data(), n, mode | FEATURE_MULTITHREADING);
        double best = 1e9;
        int32_t got = 0;
        for (int rep = 0; rep < 5; ++rep) {
            const double a = now();
            got = vlx_qlfc_decompress(coded.data(), size, decoded.data(), n, 0);
            best = std::min(best, now() - a);
        }
        printf("%s: %d bytes in %d sub-blocks, decode on one thread %.4f s (best of 5)%s\n",
               mode ? "fast" : "normal", size, size > 0 ? coded[0] : 0, best,
               got == n && decoded == bwt ? "" : "  ROUND TRIP FAILED");
        return 0;
    }
    const double mb = n / 1e6;
    for (int fast = 0; fast < 2; ++fast) {
        for (int threads : {1, omp_get_max_threads()}) {
            const int32_t features = (fast ? FEATURE_FASTMODE : 0) | (threads > 1 ? FEATURE_MULTITHREADING : 0);
            omp_set_num_threads(threads);
            double enc = 1e9, dec = 1e9;
            int32_t size = 0, got = 0;
            for (int rep = 0; rep < (threads == 1 ? 5 : 3); ++rep) {
                double a = now();
                size = vlx_qlfc_compress(bwt.data(), coded.data(), n, features);
                double b = now();
                got = vlx_qlfc_decompress(coded.data(), size, decoded.data(), n, features);
                double c = now();
                if (b - a < enc) enc = b - a;
                if (c - b < dec) dec = c - b;
            }
            const bool ok = got == n && decoded == bwt;
            printf("%-6s threads %2d: %9d bytes (%.3f bpc, %d sub-blocks)  encode %7.1f MB/s  decode %7.1f MB/s%s\n",
                   fast ? "fast" : "normal", threads, size, 8.0 * size / n, size > 0 ? coded[0] : 0, mb / enc,
                   mb / dec, ok ? "" : "  ROUND TRIP FAILED");
        }
    }

    /* One sub-block's worth from the middle of the block (its start holds
     * the long runs of the contexts below the letters), coded by one thread
     * and by a pair. */
    const int32_t sub = std::min<int32_t>(n, QLFC_SUB_BLOCK_BYTES);
    const uint8_t *const middle = bwt.data() + (n - sub) / 2;
    std::vector<uint8_t> alone(size_t(sub) + QLFC_OUTPUT_MARGIN), paired(alone.size());
    for (int fast = 0; fast < 2; ++fast) {
        const int32_t features = fast ? FEATURE_FASTMODE : 0;
        double one = 1e9, two = 1e9;
        int32_t a = 0, b = 0;
        for (int rep = 0; rep < 5; ++rep) {
            double t = now();
            a = vlx_qlfc_encode_block(middle, alone.data(), sub, features);
            one = std::min(one, now() - t);
            QlfcPair pair{};
            t = now();
#pragma omp parallel num_threads(2)
            {
                if (omp_get_thread_num() == 0) b = vlx_qlfc_encode_block(middle, paired.data(), sub, features, &pair);
                else vlx_qlfc_help(&pair);
            }
            two = std::min(two, now() - t);
        }
        const bool same = a == b && a > 0 && std::equal(alone.begin(), alone.begin() + a, paired.begin());
        printf("%-6s one sub-block of %d bytes: alone %.1f ms, as a pair %.1f ms (%.2f)%s\n", fast ? "fast" : "normal",
               sub, one * 1e3, two * 1e3, two / one, same ? "" : "  STREAMS DIFFER");
    }

    const std::string tmp = (std::filesystem::temp_directory_path() / "qlfc_bench_text.bin").string();
    FILE *o = fopen(tmp.c_str(), "wb");
    if (o) {
        fwrite(text.data(), 1, text.size(), o);
        fclose(o);
        const long xz = tool_size(std::string("xz -9e -T1 -c ") + tmp + " | wc -c");
        const long bz = tool_size(std::string("bzip2 -9 -c ") + tmp + " | wc -c");
        printf("xz -9e:   %9ld bytes (%.3f bpc)\nbzip2 -9: %9ld bytes (%.3f bpc)\n", xz, 8.0 * xz / n, bz,
               8.0 * bz / n);
        remove(tmp.c_str());
    }
    return 0;
}
