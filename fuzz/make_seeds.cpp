/*
 * make_seeds.cpp - writes the seed corpora under fuzz/corpus/<target>/.
 *
 *   make_seeds <corpus dir> [archive:<file> | data:<file>] ...
 *
 * An archive (written by the tool with some sorter and switches) seeds the
 * archive target whole and the decompress target with each of its blocks.
 * A data file seeds the round trip and, through the codec's own stages run
 * here, the stage targets with real stage inputs: the LZP stream, the BWT
 * and Sort Transform outputs with their indexes, suffix sorter blocks, coder
 * streams of one and of several sub-blocks, reordered records; and the two
 * scanners with patterns taken from the text.  Seeds above 64 KiB are left out.
 */
#include "bwt/bwt.h"
#include "bwt/bwt_internal.h"
#include "libvlx/block.h"
#include "libvlx/internal.h"
#include "lzp/lzp.h"
#include "qlfc/qlfc.h"
#include "st/st.h"
#include "vlx/archive.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSeedLimit = 64 * 1024 - 1;
std::string corpus;
int written = 0;

Bytes readFile(const std::string &path)
{
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + got);
    fclose(f);
    return b;
}

void seed(const std::string &target, const std::string &name, const Bytes &bytes)
{
    if (bytes.size() > kSeedLimit) return;
    const std::string dir = corpus + "/" + target;
    const std::string mk = "mkdir -p '" + dir + "'";
    if (system(mk.c_str()) != 0) return;
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    ++written;
}

void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void put24(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 3; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

/* (byte, run - 1) pairs, as the transform targets' flag bit 0 reads them. */
Bytes runs(const Bytes &b)
{
    Bytes out;
    for (size_t i = 0; i < b.size();) {
        size_t j = i + 1;
        while (j < b.size() && b[j] == b[i] && j - i < 256) ++j;
        out.push_back(b[i]);
        out.push_back(uint8_t(j - i - 1));
        i = j;
    }
    return out;
}

std::string base(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void fromArchive(const std::string &path)
{
    const Bytes a = readFile(path);
    const std::string name = base(path);
    Bytes flagged{1};
    flagged.insert(flagged.end(), a.begin(), a.end());
    seed("archive", name, flagged);
    seed("reader", name, flagged); /* the same archives, through the public interface */
    int i = 0;
    for (size_t p = ARCHIVE_HEADER_SIZE; p + ARCHIVE_DESCRIPTOR_SIZE + BLOCK_HEADER_SIZE <= a.size(); ++i) {
        const uint8_t *block = a.data() + p + ARCHIVE_DESCRIPTOR_SIZE;
        const size_t size = uint32_t(vlx::load_header(block).block_size);
        if (size < BLOCK_HEADER_SIZE || p + ARCHIVE_DESCRIPTOR_SIZE + size > a.size()) break;
        seed("decompress", name + "-" + std::to_string(i), Bytes(block, block + size));
        p += ARCHIVE_DESCRIPTOR_SIZE + size;
    }
}

/* The stage inputs of one block of data. */
void stages(const std::string &name, const Bytes &data)
{
    const int32_t n = int32_t(data.size());
    if (n < 32) return;

    /* LZP: its stream and the parameters it was made with. */
    for (const int32_t L : {4, 32, 128}) {
        const int32_t bits = L == 4 ? 12 : L == 32 ? 16 : 22;
        Bytes stream(data.size());
        const int32_t m = vlx_lzp_forward(data.data(), stream.data(), n, bits, L);
        if (m < 0) continue;
        Bytes s{uint8_t(L - 4), uint8_t(bits - 10)};
        put24(s, uint32_t(n));
        s.insert(s.end(), stream.begin(), stream.begin() + m);
        seed("lzp", name + "-L" + std::to_string(L), s);
    }

    /* BWT with its sampled indexes (only blocks of 64 KiB and more keep them). */
    {
        Bytes t(data.size());
        uint8_t k = 0;
        int32_t indexes[256];
        const int32_t primary = vlx_bwt_forward(data.data(), t.data(), n, &k, indexes, 0);
        if (primary >= 0) {
            const bool large = n >= VLX_MIN_PARALLEL_BLOCK;
            Bytes s{uint8_t(large ? 1 : 0)};
            put32(s, uint32_t(primary));
            s.push_back(large ? k : 0);
            for (int i = 0; large && i < k; ++i) put32(s, uint32_t(indexes[i]));
            const Bytes body = large ? runs(t) : t;
            s.insert(s.end(), body.begin(), body.end());
            seed("bwt", name, s);

            /* The coder's input is the sorted block: one sub-block, and
             * several when threads may split it. */
            for (const int32_t features : {0, FEATURE_FASTMODE, FEATURE_MULTITHREADING}) {
                Bytes coded(t.size() + QLFC_OUTPUT_SLACK);
                const int32_t e = vlx_qlfc_compress(t.data(), coded.data(), n, features);
                if (e < 0) continue;
                Bytes q;
                put24(q, uint32_t(n));
                q.insert(q.end(), coded.begin(), coded.begin() + e);
                seed("qlfc", name + "-f" + std::to_string(features), q);
            }
        }
    }

    /* The suffix sorter on teams of 1 and 4, and a repetitive block
     * described as runs whose lengths come from the data. */
    for (const int team : {1, 4}) {
        Bytes s{uint8_t((team - 1) << 1)};
        s.insert(s.end(), data.begin(), data.begin() + std::min<int32_t>(n, 20000));
        seed("suffix_sort", name + "-t" + std::to_string(team), s);
    }
    {
        Bytes s{uint8_t(1 | (3 << 1))};
        for (int32_t i = 0; i + 1 < std::min<int32_t>(n, 4096); i += 2) {
            s.push_back(data[size_t(i)]);
            s.push_back(uint8_t(data[size_t(i) + 1] & 127));
        }
        seed("suffix_sort", name + "-runs", s);
    }

    /* Sort Transforms of each order. */
    for (int order = 3; order <= 5; ++order) {
        Bytes t(data);
        t.resize(data.size() + 24);
        const int32_t index = order == 3 ? vlx_st3_forward(t.data(), n, 0)
                              : order == 4 ? vlx_st4_forward(t.data(), n, 0)
                                           : vlx_st5_forward(t.data(), n, 0);
        if (index < 0) continue;
        t.resize(data.size());
        const bool large = n >= 65536;
        Bytes s{uint8_t(order - 3), uint8_t(large ? 1 : 0)};
        put32(s, uint32_t(index));
        const Bytes body = large ? runs(t) : t;
        s.insert(s.end(), body.begin(), body.end());
        seed("st", name + "-o" + std::to_string(order), s);
    }

    /* Records reordered forward, for the reverse. */
    for (const int32_t r : {2, 3, 4, 7}) {
        Bytes t(data);
        if (vlx_reorder_forward(t.data(), n, r, 0) != 0) continue;
        Bytes s{uint8_t(r), 0};
        s.insert(s.end(), t.begin(), t.end());
        seed("reorder", name + "-r" + std::to_string(r), s);
    }

    /* Round trips: each sorter, with and without LZP, both coder modes. */
    const uint8_t params[][4] = {{0, 0, 0, 0}, {1, 32, 6, 1}, {2, 128, 6, 2}, {3, 16, 10, 3}, {3, 0, 0, 1}};
    for (size_t i = 0; i < sizeof params / sizeof params[0]; ++i) {
        Bytes s(params[i], params[i] + 4);
        s.insert(s.end(), data.begin(), data.begin() + std::min<int32_t>(n, 16384));
        seed("roundtrip", name + "-p" + std::to_string(i), s);
    }

    /* Scanners: a word of the text, and wildcard patterns built around it. */
    const int32_t text = std::min<int32_t>(n, 4096);
    int32_t at = text / 2;
    while (at < text && data[size_t(at)] != ' ') ++at;
    const std::string word(data.begin() + at + 1, data.begin() + std::min(at + 7, text));
    const std::string patterns[] = {word, "*" + word + "*", "$" + word.substr(1) + "*@", "#*%" + word, "*.c@"};
    int p = 0;
    for (const std::string &pattern : patterns) {
        Bytes s{uint8_t(pattern.size()), uint8_t(p == 0 ? 0x81 : 0x10)};
        s.insert(s.end(), pattern.begin(), pattern.end());
        s.insert(s.end(), data.begin(), data.begin() + text);
        seed(p == 0 ? "lodestar" : "trawlnet", name + "-s" + std::to_string(p), s);
        if (p == 0) seed("trawlnet", name + "-s0", s);
        ++p;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: make_seeds <corpus dir> [archive:<file> | data:<file>] ...\n");
        return 2;
    }
    corpus = argv[1];
    omp_set_num_threads(4); /* coder streams of four sub-blocks */
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("archive:", 0) == 0) {
            fromArchive(arg.substr(8));
        } else if (arg.rfind("data:", 0) == 0) {
            const Bytes data = readFile(arg.substr(5));
            stages(base(arg.substr(5)), data);
        }
    }
    printf("%d seeds written\n", written);
    return 0;
}
