/*
 * roundtrip.c - the smallest program built on libvlx: it compresses a buffer
 * of generated text into one block with vlx_compress, restores it with
 * vlx_decompress, checks that every byte came back, and checks that a flipped
 * bit in the block is caught.  Exits 0 when all of that holds.
 *
 *   cc roundtrip.c $(pkg-config --cflags --libs libvlx) -o roundtrip
 */
#include <libvlx/vlx.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A few hundred kilobytes of text-like lines with repeats, as real files have. */
static int32_t make_text(uint8_t *text, int32_t size)
{
    static const char *words[] = {"block", "sorting", "compressor", "archive", "thread",
                                  "context", "range", "coder", "the", "of", "and", "a"};
    uint32_t seed = 12345;
    int32_t n = 0;
    while (n < size) {
        seed = seed * 1103515245u + 12345u;
        const char *w = words[(seed >> 16) % (sizeof words / sizeof words[0])];
        size_t len = strlen(w);
        if (n + (int32_t)len + 1 > size) break;
        memcpy(text + n, w, len);
        n += (int32_t)len;
        text[n++] = (uint8_t)(((seed >> 8) & 7) == 0 ? '\n' : ' ');
    }
    return n;
}

int main(void)
{
    const int32_t capacity = 1 << 19;
    uint8_t *text = malloc((size_t)capacity);
    uint8_t *block = malloc((size_t)capacity + BLOCK_HEADER_SIZE);
    uint8_t *restored = malloc((size_t)capacity);
    if (!text || !block || !restored) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    int32_t n = make_text(text, capacity);

    int32_t size = vlx_compress(text, block, n, 16, 128, SORTER_BWT, FEATURE_MULTITHREADING);
    if (size < BLOCK_HEADER_SIZE) {
        fprintf(stderr, "vlx_compress failed: %d\n", (int)size);
        return 1;
    }
    int32_t block_size = 0, data_size = 0;
    if (vlx_block_info(block, size, &block_size, &data_size) != CODEC_OK ||
        block_size != size || data_size != n) {
        fprintf(stderr, "vlx_block_info disagrees with vlx_compress\n");
        return 1;
    }
    int32_t result = vlx_decompress(block, size, restored, capacity, FEATURE_MULTITHREADING);
    if (result != CODEC_OK || memcmp(text, restored, (size_t)n) != 0) {
        fprintf(stderr, "vlx_decompress did not restore the text: %d\n", (int)result);
        return 1;
    }

    block[size / 2] ^= 0x10;
    result = vlx_decompress(block, size, restored, capacity, FEATURE_MULTITHREADING);
    if (result != CODEC_ERR_CORRUPT) {
        fprintf(stderr, "a flipped bit gave %d, not CODEC_ERR_CORRUPT\n", (int)result);
        return 1;
    }

    printf("%d bytes -> %d bytes -> restored exactly; damage caught\n", (int)n, (int)size);
    free(text);
    free(block);
    free(restored);
    return 0;
}
