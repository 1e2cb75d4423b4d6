/*
 * fuzz_regression_test.cpp - replays every kept fuzz input through the same
 * target functions the fuzzers run (the fuzz/ target files, compiled here by the
 * normal compiler): the regression inputs of past findings under
 * fuzz/regressions/<target>/ and the seed corpora under fuzz/corpus/<target>/.
 * Each must run without a fault and without a broken property.
 */
#define VLX_FUZZ_REPLAY 1

#include "fuzz/archive_fuzz.cpp"
#include "fuzz/bwt_fuzz.cpp"
#include "fuzz/decompress_fuzz.cpp"
#include "fuzz/lodestar_fuzz.cpp"
#include "fuzz/lzp_fuzz.cpp"
#include "fuzz/qlfc_fuzz.cpp"
#include "fuzz/reader_fuzz.cpp"
#include "fuzz/reorder_fuzz.cpp"
#include "fuzz/roundtrip_fuzz.cpp"
#include "fuzz/st_fuzz.cpp"
#include "fuzz/suffix_sort_fuzz.cpp"
#include "fuzz/trawlnet_fuzz.cpp"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

struct Target {
    const char *name;
    int (*run)(const uint8_t *, size_t);
};

const Target kTargets[] = {
    {"archive", fuzz_archive::run},   {"bwt", fuzz_bwt::run},       {"decompress", fuzz_decompress::run},
    {"lodestar", fuzz_lodestar::run}, {"lzp", fuzz_lzp::run},       {"qlfc", fuzz_qlfc::run},
    {"reader", fuzz_reader::run},     {"reorder", fuzz_reorder::run},   {"roundtrip", fuzz_roundtrip::run}, {"st", fuzz_st::run},
    {"suffix_sort", fuzz_suffix_sort::run},
    {"trawlnet", fuzz_trawlnet::run},
};

/* The source tree: VLX_TEST_DATA is <root>/tests/data. */
std::filesystem::path sourceRoot()
{
    return std::filesystem::path(VLX_TEST_DATA).parent_path().parent_path();
}

std::vector<std::filesystem::path> inputs(const std::string &kind, const std::string &target)
{
    std::vector<std::filesystem::path> files;
    const std::filesystem::path dir = sourceRoot() / "fuzz" / kind / target;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, KeptInputsRunClean)
{
    const Target t = GetParam();
    size_t replayed = 0;
    for (const char *kind : {"regressions", "corpus"}) {
        for (const auto &file : inputs(kind, t.name)) {
            const testing_support::Bytes bytes = testing_support::read_file(file.string());
            vlx_fuzz::failures().clear();
            t.run(bytes.data(), bytes.size());
            for (const std::string &f : vlx_fuzz::failures()) ADD_FAILURE() << file.string() << ": " << f;
            ++replayed;
        }
    }
    /* Every target has seeds; none found means the tree was not found. */
    EXPECT_GT(replayed, 0u) << "no inputs under " << (sourceRoot() / "fuzz").string();
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

} // namespace
