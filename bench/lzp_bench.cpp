/*
 * lzp_bench.cpp - LZP forward and reverse throughput on one thread, and
 * forward on the team encoder (all threads, OMP_NUM_THREADS to change).
 *
 * Usage: lzp_bench FILE [BLOCK_MB]
 * FILE is real data, for instance the GNU dictionary from dict-gcide:
 *   gunzip -c /usr/share/dictd/gcide.dict.dz > gcide.dict
 * The file is cut into blocks of BLOCK_MB megabytes (default 12, the tool's
 * default block size; 0 means the whole file as one block), and every block
 * is encoded and decoded as the codec pipeline would.  Throughput is counted
 * in input (data) bytes per second, best of several passes, for a few
 * parameter pairs around the default -H16 -M128.
 */
#include "lzp/lzp.h"
#include "libvlx/vlx.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> read_all(const char *path)
{
    std::vector<uint8_t> data;
    FILE *f = std::fopen(path, "rb");
    if (!f) return data;
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + got);
    std::fclose(f);
    return data;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [BLOCK_MB]\n", argv[0]);
        return 1;
    }
    const std::vector<uint8_t> data = read_all(argv[1]);
    if (data.size() < 16 || data.size() > 0x7FFFFFFFu) {
        std::fprintf(stderr, "%s: cannot read or unusable size\n", argv[1]);
        return 1;
    }
    const long block_mb = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 12;
    const size_t block = block_mb > 0 ? std::min(data.size(), size_t(block_mb) << 20) : data.size();
    const size_t blocks = (data.size() + block - 1) / block;
    std::printf("%s: %zu bytes, %zu block(s) of up to %zu bytes\n", argv[1], data.size(), blocks, block);

    struct Setting { int32_t hash_bits, min_length; };
    const Setting settings[] = {{16, 128}, {16, 32}, {18, 128}, {19, 128}, {20, 64}, {10, 4}, {16, 4}, {24, 255}};
    const int passes = 5;

    std::vector<uint8_t> coded(data.size()), team(data.size()), decoded(block);
    std::vector<int32_t> sizes(blocks), team_sizes(blocks);
    using Forward = int32_t (*)(const uint8_t *, uint8_t *, int32_t, int32_t, int32_t);
    /* Encodes every block with `forward` into out; returns the seconds taken. */
    const auto encode_all = [&](Forward forward, int32_t hash_bits, int32_t min_length, std::vector<uint8_t> &out,
                                std::vector<int32_t> &out_sizes) {
        const Clock::time_point t0 = Clock::now();
        for (size_t b = 0; b < blocks; ++b) {
            const size_t off = b * block, len = std::min(block, data.size() - off);
            out_sizes[b] = forward(&data[off], &out[off], int32_t(len), hash_bits, min_length);
        }
        return seconds_since(t0);
    };
    /* Reverse throughput counts only the blocks LZP did not give up on. */
    std::printf("%-10s %12s %8s %10s %10s %10s %10s\n", "setting", "lzp bytes", "ratio", "coded", "fwd MB/s",
                "team MB/s", "rev MB/s");
    for (const Setting &s : settings) {
        double best_fwd = 1e30, best_team = 1e30, best_rev = 1e30;
        int64_t total = 0, coded_input = 0;
        bool ok = true;
        for (int pass = 0; pass < passes; ++pass) {
            best_fwd = std::min(best_fwd, encode_all(vlx_lzp_forward, s.hash_bits, s.min_length, coded, sizes));
            best_team =
                std::min(best_team, encode_all(vlx_lzp_forward_team, s.hash_bits, s.min_length, team, team_sizes));
            total = 0;
            coded_input = 0;
            for (size_t b = 0; b < blocks; ++b) {
                const size_t off = b * block, len = std::min(block, data.size() - off);
                total += sizes[b] < 0 ? int64_t(len) : sizes[b];
                if (sizes[b] >= 0) coded_input += int64_t(len);
                /* The team's stream must be the same, byte for byte. */
                if (team_sizes[b] != sizes[b] ||
                    (sizes[b] > 0 && std::memcmp(&team[off], &coded[off], size_t(sizes[b])) != 0))
                    ok = false;
            }

            const Clock::time_point t1 = Clock::now();
            for (size_t b = 0; b < blocks; ++b) {
                if (sizes[b] < 0) continue;
                const size_t off = b * block, len = std::min(block, data.size() - off);
                const int32_t r = vlx_lzp_reverse(&coded[off], sizes[b], decoded.data(), int32_t(len),
                                                  s.min_length, s.hash_bits);
                if (pass == 0 && (r != int32_t(len) || std::memcmp(decoded.data(), &data[off], len) != 0))
                    ok = false;
            }
            best_rev = std::min(best_rev, seconds_since(t1));
        }
        char name[32];
        std::snprintf(name, sizeof name, "-H%d -M%d", s.hash_bits, s.min_length);
        const double mb = double(data.size()) / 1e6, coded_mb = double(coded_input) / 1e6;
        char rev[32] = "-";
        if (coded_input > 0) std::snprintf(rev, sizeof rev, "%.1f", coded_mb / best_rev);
        std::printf("%-10s %12lld %8.4f %9.1f%% %10.1f %10.1f %10s%s\n", name, (long long)total,
                    double(total) / double(data.size()), 100.0 * coded_mb / mb, mb / best_fwd, mb / best_team, rev,
                    ok ? "" : "  ROUND TRIP OR TEAM STREAM FAILED");
    }
    return 0;
}
