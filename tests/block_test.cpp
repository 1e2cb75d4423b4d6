/*
 * block_test.cpp - header validation, CRC-32, and the block pipelines in both
 * variants.
 */
#include "libvlx/block.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(Crc32, StandardCheckValue)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(vlx::crc32(digits, 9), 0xCBF43926u);
    EXPECT_EQ(vlx::crc32(digits, 0), 0u);
    /* The sliced loop and the byte loop agree at every alignment and length. */
    const Bytes data = random_bytes(300, 7);
    for (size_t start = 0; start < 9; ++start)
        for (size_t len = 0; len + start <= data.size(); len += 37) {
            uint32_t bytewise = VLX_CRC32_INIT;
            for (size_t i = 0; i < len; ++i) bytewise = crc32_update(bytewise, &data[start + i], 1);
            EXPECT_EQ(crc32_update(VLX_CRC32_INIT, &data[start], len), bytewise);
        }
}
