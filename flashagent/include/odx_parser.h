/* ODX flash data (ODX-F): the memory blocks of the session marked active, each with its logical block
 * index, data file name, start address, size, encrypt/compress method and identification bytes.
 *
 * The file is read without network access and without entity expansion; at most 32 references of
 * either kind are kept, and every value is refused rather than cut when it does not fit its field.
 * Runs on the caller's thread; never resets libxml2's process-wide state. */
#ifndef FLASHAGENT_ODX_PARSER_H
#define FLASHAGENT_ODX_PARSER_H

#include "flashagent_common.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_SEGMENT_SUPPORT 32
#define ODX_ID_MAX 254        /* ID and ID-REF characters */
#define ODX_DATAFILE_MAX 261  /* DATAFILE characters */
#define ODX_IDENT_MAX 24      /* IDENT-VALUE bytes (48 digits) */

typedef struct odx_segment {
    uint16_t block_index;              /* LOGICAL-BLOCK-INDEX (hexadecimal) */
    char data_file[ODX_DATAFILE_MAX + 1];
    uint64_t start_addr;               /* SOURCE-START-ADDRESS, a signed 32-bit value widened */
    uint64_t block_counter;            /* not filled here, always 0 */
    uint8_t method;                    /* ENCRYPT-COMPRESS-METHOD (decimal) */
    uint64_t block_size;               /* UNCOMPRESSED-SIZE for method "00", else COMPRESSED-SIZE */
    uint8_t ident[ODX_IDENT_MAX];      /* IDENT-VALUE */
} odx_segment;

typedef struct odx_file {
    int32_t segment_count;
    odx_segment *odx_data;             /* MAX_SEGMENT_SUPPORT entries */
} odx_file;

/* Reads the ODX file at path. Returns a new record, owned by the caller (free_odx_parser), or NULL
 * when the file cannot be read or has no root element. A file without an active session gives
 * segment count 0. */
FLASHECU_API odx_file *parse_odx_file(const char *path);
/* A record with segment count 1 and 32 zeroed entries (the empty block the sequence parser uses). */
odx_file *null_odx_file(void);
void free_odx_parser(odx_file *odx);  /* NULL does nothing */
FLASHECU_API void print_odx_info(const odx_file *odx);

#ifdef __cplusplus
}
#endif

#endif
