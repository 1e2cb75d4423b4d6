/*
 * coder_support.h - what the tests of the entropy coder and of the blocks
 * around it share: a freshly initialised model in a page-allocated area, as
 * the sub-block coders use, and hand-made coder streams.
 */
#ifndef VLX_CODER_SUPPORT_H
#define VLX_CODER_SUPPORT_H

#include "libvlx/vlx.h"
#include "qlfc/coder.h"
#include "qlfc/sequence.h"
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace testing_support {

struct ModelArea {
    QlfcModel *m = static_cast<QlfcModel *>(page_alloc(sizeof(QlfcModel)));
    ModelArea() { vlx_qlfc_init_model(m); }
    ~ModelArea() { page_free(m); }
    ModelArea(const ModelArea &) = delete;
    ModelArea &operator=(const ModelArea &) = delete;
};

/* A hand-made coder stream of one normal-mode sub-block: a length field, an
 * alphabet list and runs given as (rank, length), coded whatever they say,
 * as a hostile encoder would. */
inline Bytes forge(uint32_t n, std::vector<uint8_t> alphabet, const std::vector<std::pair<int, int32_t>> &runs)
{
    ModelArea area;
    Bytes out(4096);
    out[0] = MODE_NORMAL;
    RangeEncoder enc;
    enc.start(out.data() + 1);
    vlx_qlfc_code_size(enc, n);
    alphabet.resize(257);
    uint8_t list[257];
    memcpy(list, alphabet.data(), 257);
    const int N = vlx_qlfc_code_alphabet(enc, list);
    SequenceState st = {};
    st.symbolBound = vlx_qlfc_symbol_bound(N);
    for (const auto &run : runs) {
        const int s = list[0];
        const int R = vlx_qlfc_code_rank<MODE_NORMAL>(enc, *area.m, st, s, run.first);
        memmove(list, list + 1, size_t(R & 255));
        list[R & 255] = uint8_t(s);
        vlx_qlfc_code_length<MODE_NORMAL>(enc, *area.m, st, s, R, run.second, 0x7FFFFFFF);
    }
    const size_t size = 1 + enc.flush();
    Bytes stream(1 + size);
    stream[0] = 1; /* one sub-block */
    std::copy(out.begin(), out.begin() + long(size), stream.begin() + 1);
    return stream;
}

} // namespace testing_support

#endif
