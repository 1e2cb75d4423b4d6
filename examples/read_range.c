/*
 * read_range.c - reads a range of the data in a vlx archive through the
 * archive interface, decoding only the blocks that cover it, and writes it
 * to standard output.  Without a range it lists the entries instead.
 *
 *   cc read_range.c $(pkg-config --cflags --libs libvlx) -o read_range
 *   ./read_range archive.vlx 1000000 100 > piece
 *   ./read_range archive.vlx
 */
#include <libvlx/vlx_archive.h>

#include <stdio.h>
#include <stdlib.h>

static int fail(int32_t code, const char *name)
{
    fprintf(stderr, vlx_result_message(code), name);
    return (int)vlx_result_exit_code(code);
}

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: %s ARCHIVE [OFFSET LENGTH]\n", argv[0]);
        return 2;
    }
    vlx_archive *archive = NULL;
    const int32_t opened = vlx_archive_open_file(&archive, NULL, argv[1]);
    if (opened != CODEC_OK) return fail(opened, argv[1]);

    if (argc == 2) {
        printf("%lld bytes in %d entries\n", (long long)vlx_archive_data_size(archive),
               (int)vlx_archive_entry_count(archive));
        for (int32_t i = 0; i < vlx_archive_entry_count(archive); ++i) {
            vlx_entry_info e;
            vlx_archive_entry(archive, i, &e);
            printf("offset %lld: %d bytes in a block of %d, sorter %d, %d sub-blocks\n", (long long)e.offset,
                   (int)e.data_size, (int)e.block_size, (int)e.sorter, (int)e.sub_blocks);
        }
        vlx_archive_free(archive);
        return 0;
    }

    const long long offset = atoll(argv[2]);
    const size_t length = (size_t)atoll(argv[3]);
    unsigned char *bytes = malloc(length ? length : 1);
    if (!bytes) return fail(CODEC_ERR_MEMORY, argv[1]);
    const int64_t got = vlx_archive_pread(archive, bytes, length, offset);
    int status = 0;
    if (got < 0) status = fail((int32_t)got, argv[1]);
    else if (fwrite(bytes, 1, (size_t)got, stdout) != (size_t)got) status = 1;
    free(bytes);
    vlx_archive_free(archive);
    return status;
}
