/* Sequence file of an ECU package ("SeqFileConfiguration"): KEY=VALUE lines that list the diagnostic
 * requests of the flash process as numbered steps. parse_seq_file reads the file into the sequence
 * model; create_seq_from_xml fills the markers of the requests from the install description
 * (install_desc.h); the sequence runner consumes the model.
 *
 * Every frame holds at most 512 bytes; every expansion and binding is bounded by it. A parser belongs
 * to one install on one thread. */
#ifndef FLASHAGENT_SEQ_PARSER_H
#define FLASHAGENT_SEQ_PARSER_H

#include "image_convert.h"
#include "install_desc.h"
#include "odx_parser.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SEQ_FRAME_SIZE 512
#define SEQ_TEXT_SIZE 512
#define SEQ_VAR_NAME_MAX 63
#define SEQ_VAR_VALUE_SIZE 64
#define SEQ_DATA_FILE_NAME_MAX 127

/* The last SECURITY_LIB value read by any parse; a new communication section starts with a copy. */
FLASHECU_API extern char gSecurity_lib[512];

/* Communication section of the file (kept and printed; the connection comes from the ECU configuration). */
typedef struct comm_cfg {
    char CommunicationType[512];
    int32_t CAN_ECU_TX_ID_Length;
    int32_t CAN_ECU_TX_ID;
    int32_t CAN_ECU_RX_ID_Length;
    int32_t CAN_ECU_RX_ID;
    int32_t MAX_ECU_TX_SINGLE_FRAME;
    int32_t MAX_ECU_RX_SINGLE_FRAME;
    int32_t BS;
    int32_t ST_MIN;
    int32_t TP_BUFFER_SIZE;
    char SECURITY_LIB[512];
} comm_cfg;

enum { SEQ_REQUEST = 1, SEQ_RESPONSE = 2 };
enum { SEQ_PHASE_NONE = 0, PRE_PROGRAMMING = 1, PROGRAMMING = 2, POST_PROGRAMMING = 3 };
/* Step kinds: what the runner does with the answer. */
enum { SEQ_KIND_PLAIN = 1, SEQ_KIND_PENDING = 2, SEQ_KIND_CHECK = 3, SEQ_KIND_DATA_FILE = 6 };

typedef struct seq_var {
    char *name;                          /* owned, at most 63 characters */
    uint8_t value[SEQ_VAR_VALUE_SIZE];
    int32_t str_len;
    struct seq_var *next;
} seq_var;

typedef struct seq_var_ref {
    seq_var *var;
    uint32_t offset;                     /* byte offset in the frame */
    uint32_t length;                     /* at most 64 */
    int32_t increment;
    struct seq_var_ref *next;
} seq_var_ref;

struct seq_step;
struct seq_parser;

typedef struct seq_frame {
    int32_t direction;                   /* SEQ_REQUEST or SEQ_RESPONSE */
    char data_type[SEQ_TEXT_SIZE];
    char definition[SEQ_TEXT_SIZE];
    int32_t declared_length;
    uint32_t length;                     /* bytes in use (sent, for a request) */
    uint8_t bytes[SEQ_FRAME_SIZE];
    uint32_t data_file_size;
    char *data_file_name;                /* owned when data_file_owned; else the block's name */
    uint8_t security_level;
    uint32_t block_start_addr;
    int32_t data_format;                 /* DATAFORMAT code of the bound file */
    hex_image *hex;                      /* not owned by the step (the parser keeps it) */
    srec_segment *srec;                  /* owned and freed with the step, unless srec_shared */
    seq_var_ref *refs;                   /* owned, newest first */
    struct seq_step *step;
    uint8_t data_file_owned;
    uint8_t srec_shared;                 /* srec is the parser's (an image several steps send) */
} seq_frame;

typedef struct seq_step {
    int32_t number;
    char name[SEQ_TEXT_SIZE];
    char type[SEQ_TEXT_SIZE];            /* "MultiFrame": the answer comes in several responses */
    uint8_t expect_pending;
    uint8_t check_response;
    int32_t prog_type;
    int32_t response_count;
    int32_t kind;
    seq_frame request;
    seq_frame response;
    struct seq_step *next;
    struct seq_parser *parser;
} seq_step;

typedef struct seq_parser {
    comm_cfg *comm;
    seq_step *first;
    seq_step *last;
    seq_var *vars;                       /* newest first */
    const char *path;                    /* the caller's string */
    int32_t step_count;
    odx_file *null_odx;                  /* the empty block used when the caller gave none */
    const odx_segment *block;            /* the block every definition reads */
    hex_image **hex_images;              /* Intel HEX images taken over from the install description */
    uint32_t hex_image_count;
    srec_segment **srec_lists;           /* S-record images several steps send, taken over likewise */
    uint32_t srec_list_count;
} seq_parser;

/* Reads the sequence file at path; block supplies the block values (NULL: an empty block) and must
 * outlive the parser ("Data" tokens refer to its file name). Returns a
 * new parser, owned by the caller (free_seq_parser), also when the file cannot be opened (no steps
 * then); NULL only without a path. */
seq_parser *parse_seq_file(const char *path, const odx_segment *block);
/* Fills the requests' markers from the install description. The Intel HEX images of format-1 entries
 * and the S-record segments bound to TransferData steps pass to the parser. 0, or -1 when a step needs
 * an entry and none is left, a file name is over 127 characters or a value would pass the frame; the
 * steps bound so far keep their values. */
int create_seq_from_xml(seq_parser *seq, install_desc *desc);
void free_seq_parser(seq_parser *seq);  /* NULL does nothing */
/* The value bytes (64) of the variable of that name, or NULL. */
const uint8_t *get_seq_StrVar(const seq_parser *seq, const char *name);
void print_seq_info(const seq_parser *seq);
void print_comm_info(const comm_cfg *cfg);
void print_seq_vars(const seq_parser *seq);

#ifdef __cplusplus
}
#endif

#endif
