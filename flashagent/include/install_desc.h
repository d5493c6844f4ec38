/* Install description of an ECU package ("install.xml"): one entry per image file (FILE) and per
 * security-access key signature (SECURITY-ACCESS), in flash order. parse_install_xml reads it, converts
 * every image on the spot (image_convert.h) and sums the sizes for progress reporting; the sequence
 * parser (seq_parser.h) then copies values from the entries into its requests.
 *
 * The file is read without network access and without entity expansion. A FILENAME that is absolute or
 * has a ".." component is refused: images are read and written only inside the package directory.
 * Runs on the caller's thread; never resets libxml2's process-wide state. */
#ifndef FLASHAGENT_INSTALL_DESC_H
#define FLASHAGENT_INSTALL_DESC_H

#include "image_convert.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { INSTALL_SECURITY_ACCESS = 0, INSTALL_FILE = 1 };

/* DATAFORMAT codes. */
enum {
    DATAFORMAT_BINARY = 0,
    DATAFORMAT_INTEL_HEX = 1,          /* "INTEL-HEX": transferred as chunks */
    DATAFORMAT_MOTOROLA = 2,           /* "MOTOROLA_FORMAT": transferred as segments */
    DATAFORMAT_VELQUORA_BBMS = 3,      /* "VELQUORA_BBMS_FORMAT": .bin without its header */
    DATAFORMAT_INTEL_HEX_FILE = 4,     /* "INTEL-HEX-FILE": transferred as the .bin file */
};

typedef struct install_entry {
    int32_t kind; /* INSTALL_FILE or INSTALL_SECURITY_ACCESS */
    union {
        char hash_signature[512]; /* FILE: HASH-SIGNATURE */
        struct {
            char fw_signature[64]; /* SECURITY-ACCESS: FW-SIGNATURE */
            uint8_t security_level;
        } sec;
    } u;
    char checksum[16];          /* FW-CHECKSUM or CHECKSUM */
    char compressed_size[16];
    char uncompressed_size[16];
    char image_path[512];       /* package directory "/" FILENAME; the .bin for a battery-management image */
    char start_address[32];     /* SOURCE-START-ADDRESS (hexadecimal text) */
    char encrypt_method[2];
    uint8_t header_len;
    uint8_t footer_len;
    uint8_t *header;            /* owned */
    uint8_t *footer;            /* owned */
    int32_t data_format;
    hex_image *hex;             /* formats 1 and 4 */
    bbms_result bbms;           /* format 3 */
    srec_result srec;           /* format 2 */
    uint8_t field_count;        /* FILE children that sequence steps consume */
    struct install_entry *next;
    /* Set when the sequence parser took over the Intel HEX image or the S-record segments: the
     * description then no longer frees them. */
    uint8_t hex_taken;
    uint8_t srec_taken;
    /* An image is converted once per file, however FILENAME spells it: a later entry converting the
     * same file the same way uses the first entry's conversion (image_owner; hex, srec and bbms then
     * are the owner's, which keeps owning them), and the first entry is marked image_shared. */
    struct install_entry *image_owner;
    uint8_t image_shared;
} install_entry;

typedef struct install_desc {
    install_entry *first;
    install_entry *last;
    uint32_t total_size;        /* image bytes of all FILE entries (saturating) */
    int32_t data_format;        /* code of the last FILE entry that was converted */
    uint8_t hex_segment_count;
    hex_segment *hex_segments;  /* every Intel HEX entry's segments */
} install_desc;

/* Largest sum of the converted images of one description (Intel HEX .bin sizes, S-record data and
 * battery-management images of every FILE entry, an image named twice counted twice): a description
 * beyond it is refused. */
#define INSTALL_IMAGES_MAX_SIZE (256u << 20)

/* Reads install.xml at path; images are named relative to pkg_dir. type_name (the ECU's update-agent
 * type) and package_name serve the battery-management converter. Returns a new description, owned by
 * the caller (free_seq_file_parser), or NULL when the file cannot be read, is not well-formed, names a
 * path outside the package, holds a size or security level that is no number in range, names one
 * Intel HEX file with two different HEADER or FOOTER texts, has two entries whose conversions would
 * write one file with different content or one whose conversion would overwrite an image another
 * entry names (paths compared as the files they resolve to), or when an image fails to convert or the
 * images pass INSTALL_IMAGES_MAX_SIZE. Such clashes are found before any image is converted. */
install_desc *parse_install_xml(const char *type_name, const char *path, const char *pkg_dir,
                                const char *package_name);
/* Frees the description, its entries and what they still own. NULL is logged and ignored. */
void free_seq_file_parser(install_desc *desc);

#ifdef __cplusplus
}
#endif

#endif
