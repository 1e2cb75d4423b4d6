/*
 * reader_fuzz.cpp - the public archive interface (libvlx/vlx_archive.h) on
 * any archive bytes: the reader restores them in order from a callback that
 * hands out short pieces, and the archive handle reads ranges of them at
 * random; both must end in a result code, and when both succeed they must
 * deliver the same bytes.
 *
 * The input is the archive target's (fuzz/corpus/reader holds its seeds):
 * the first byte holds flags (bit 0 repairs the checksums of every entry,
 * bit 1 lets the codec use threads, bits 2-4 choose the reader's piece
 * size); the archive is the rest.  Archives whose entries claim more data
 * than the caps of fuzz_support.h are skipped, since both would allocate
 * what they say.
 */
#include "fuzz/fuzz_support.h"
#include "libvlx/vlx_archive.h"

#include <cstring>

namespace fuzz_reader {

using namespace vlx_fuzz;

struct Memory {
    const Bytes *bytes;
    size_t at = 0, piece = 1;
};

int64_t readPiece(void *opaque, void *out, size_t n)
{
    Memory *m = static_cast<Memory *>(opaque);
    const size_t take = std::min({n, m->piece, m->bytes->size() - m->at});
    memcpy(out, m->bytes->data() + m->at, take);
    m->at += take;
    return int64_t(take);
}

int64_t readAt(void *opaque, void *out, size_t n, int64_t offset)
{
    const Bytes *b = static_cast<Memory *>(opaque)->bytes;
    if (offset < 0 || uint64_t(offset) >= b->size()) return 0;
    const size_t take = std::min(n, b->size() - size_t(offset));
    memcpy(out, b->data() + offset, take);
    return int64_t(take);
}

int run(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    Bytes a(data + 1, data + size);
    if (!prepare_archive(a, flags & 1)) return 0;
    vlx_settings s;
    vlx_settings_init(&s);
    s.multicore = flags & 2 ? 1 : 0;
    s.threads = 2;

    Memory m{&a, 0, size_t(1) << (3 * ((flags >> 2) & 7))};
    Bytes restored;
    int64_t result = 0;
    vlx_reader *r = nullptr;
    result = vlx_reader_open(&r, &s, readPiece, &m);
    FUZZ_REQUIRE(result <= 0 && (result == 0) == (r != nullptr));
    if (r) {
        uint8_t buffer[4096];
        while ((result = vlx_reader_read(r, buffer, sizeof buffer)) > 0)
            restored.insert(restored.end(), buffer, buffer + result);
        vlx_reader_free(r);
    }
    FUZZ_REQUIRE(result <= 0 && (result == 0 || vlx_result_message(int32_t(result)) != nullptr));

    vlx_archive *h = nullptr;
    Memory at{&a};
    const int32_t opened = vlx_archive_open(&h, &s, readAt, &at, int64_t(a.size()));
    FUZZ_REQUIRE(opened <= 0 && (opened == 0) == (h != nullptr));
    if (!h) return 0;
    const int64_t total = vlx_archive_data_size(h);
    FUZZ_REQUIRE(total >= 0 && total <= kMaxArchiveData);
    for (int32_t i = 0; i < vlx_archive_entry_count(h); ++i) {
        vlx_entry_info e;
        FUZZ_REQUIRE(vlx_archive_entry(h, i, &e) == CODEC_OK);
        FUZZ_REQUIRE(e.offset >= 0 && e.offset + e.data_size <= total);
    }
    /* Ranges from the input's last bytes: each equals what the reader gave. */
    uint32_t seed = 2166136261u;
    for (size_t i = 0; i < a.size(); i += 97) seed = (seed ^ a[i]) * 16777619u;
    Bytes piece;
    for (int k = 0; k < 8; ++k) {
        seed = seed * 1103515245u + 12345u;
        const int64_t offset = total > 0 ? int64_t(seed % uint32_t(total + 1)) : 0;
        const size_t n = (seed >> 8) % 70000;
        piece.resize(n);
        const int64_t got = vlx_archive_pread(h, piece.data(), n, offset);
        FUZZ_REQUIRE(got <= int64_t(n));
        if (got < 0) {
            FUZZ_REQUIRE(vlx_result_message(int32_t(got)) != nullptr);
            continue;
        }
        FUZZ_REQUIRE(got == std::min<int64_t>(int64_t(n), total - offset));
        if (result == 0) {
            FUZZ_REQUIRE(int64_t(restored.size()) == total);
            FUZZ_REQUIRE(got == 0 || memcmp(piece.data(), restored.data() + offset, size_t(got)) == 0);
        }
    }
    vlx_archive_free(h);
    return 0;
}

} // namespace fuzz_reader

VLX_FUZZ_ENTRY(fuzz_reader::run)
