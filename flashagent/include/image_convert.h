/* Image converters and CRC of the ECU flashing agent library.
 *
 * Before a flash sequence runs, every image a package names is turned into what the sequence transfers:
 *  - an Intel HEX file into a flat binary file (<name>.bin beside it: header bytes, the image with its
 *    gaps filled with 0xFF, footer bytes) plus a list of memory chunks of at most 1024 bytes;
 *  - a Motorola S-record file into a list of memory segments held in memory;
 *  - a battery-management image (32-byte header, tag BOLM or BOLS) into <name>.bin without its header.
 * A corrupt image is never reported as converted: checksums, byte counts and end records are verified,
 * and a failed conversion leaves no .bin behind (the file is written under a temporary name and renamed
 * when complete).
 *
 * Every function runs on the caller's thread and shares nothing but the read-only CRC tables.
 * Results: 0 on success, -1 on failure (the reason is logged). */
#ifndef FLASHAGENT_IMAGE_CONVERT_H
#define FLASHAGENT_IMAGE_CONVERT_H

#include "flashagent_common.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The reflected CRC-32 table of 0xEDB88320 (CRC-32/ISO-HDLC), and the table the same right-shifting
 * construction gives for the unreflected 0x04C11DB7. */
FLASHECU_API extern const uint32_t reverse_polinomial[256];
FLASHECU_API extern const uint32_t normal_polinomial[256];

/* One table step: table[(crc ^ byte) & 0xFF] ^ (crc >> 8); table 1 is reverse_polinomial, any other
 * choice normal_polinomial. */
uint32_t crc_fast_buffer(uint8_t byte, int table, uint32_t crc);
/* CRC over the buffer from start value 0, inverted (0xFFFFFFFF for length 0). */
FLASHECU_API uint32_t crc_fast_one_time(const uint8_t *buf, size_t len, int table);

#define HEX_CHUNK_SIZE 1024

/* Image data of one contiguous run, at most 1024 bytes; never bytes of two segments. */
typedef struct hex_chunk {
    uint32_t start_addr;
    uint32_t count;
    uint8_t data[HEX_CHUNK_SIZE];
    struct hex_chunk *next;
} hex_chunk;

/* One converted Intel HEX image: its chunks in the order the image is written, and the size of the
 * written .bin file. */
typedef struct hex_image {
    hex_chunk *chunks;
    uint32_t total;
} hex_image;

typedef struct hex_segment {
    uint32_t start_addr;
    uint32_t size;
    struct hex_segment *next;
} hex_segment;

/* Converts the .hex file at path into <path without its last extension>.bin and fills image with the
 * chunks (image must be zeroed or empty). On success the image's segments are appended to *seg_list
 * and counted in *seg_count (saturating at 255). header/footer (header_len/footer_len bytes) go in front
 * of and behind the image in the .bin. On failure nothing is appended and no .bin is left. */
int convert_intel_hex_2_binary(const char *path, hex_image *image, uint8_t *seg_count, hex_segment **seg_list,
                               uint8_t header_len, const uint8_t *header, uint8_t footer_len,
                               const uint8_t *footer);
/* Frees the image's chunks, the image record itself and the segment list (each when given); clears
 * *seg_count and *seg_list. 0. */
int free_intel_hex_buffer(hex_image *image, uint8_t *seg_count, hex_segment **seg_list);

/* Largest .bin an Intel HEX conversion writes (header, image with its gaps, footer). An image whose
 * records lie further apart is refused rather than filled with gigabytes of 0xFF. */
#define HEX_BIN_MAX_SIZE (256u << 20)

typedef struct srec_segment {
    uint32_t address;
    uint32_t length;
    uint8_t *data;      /* owned; grown as records arrive */
    struct srec_segment *next;
    uint32_t capacity;  /* bytes allocated at data */
} srec_segment;

typedef struct srec_result {
    uint32_t total;          /* data bytes of all segments */
    srec_segment *segments;  /* owned by whoever holds the result */
} srec_result;

/* Reads the S-record file at path into result (its segment list is replaced). Reading goes on after a
 * termination record (S7, S8 or S9), so files joined one after the other convert into the segments of
 * each; an empty line ends the reading. -1 for a bad pair, a bad count or checksum, an unknown record
 * type, a line not starting with "S", records that overlap or pass the 32-bit address space, an S5
 * that does not count its block's data records, or a file whose last record is no termination record;
 * nothing is kept then. */
int convert_motorola_srec_2_binary(const char *path, srec_result *result);
void free_srec_segments(srec_segment *list);

typedef struct bbms_result {
    uint8_t check_value[4];  /* header bytes 20-23, in header order */
    uint8_t last_word[4];    /* header bytes 28-31, in header order */
    uint32_t image_len;      /* header bytes 24-27, big-endian */
    char bin_path[512];
} bbms_result;

#define BBMS_HEADER_SIZE 32

/* Checks the image's tag against the ECU's type name (SAFETY expects BOLS, MAIN expects BOLM), keeps
 * the header values in result and writes the image without its header to <path>.bin. A refusal is also
 * set as the update-agent library's custom message for package_name. */
int convert_velquora_bbms_2_binary(const char *type_name, const char *path, bbms_result *result,
                                   const char *package_name);

/* The converted file of an image: path with its last extension (after the last "/") replaced by
 * ".bin", ".bin" appended when it has none. 0, or -1 when it does not fit size bytes. */
int image_bin_path(const char *path, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
