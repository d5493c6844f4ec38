/* CAN signal decoder: one signal out of the data bytes of a CAN or CAN FD frame.
 *
 * A small static library shared by the policy agent library and the fleet diagnostics agent. It keeps
 * no state but the log hook below. Every function may be called from any thread.
 *
 * Logging: the decoder writes its lines through the function the carrying program sets with
 * can_parser_set_log (none by default). A line of level L (1 FATAL, 2 ERR, 3 WARN, 4 INFO, 5 DBG,
 * 6 DBGV) reaches the function only when L is at most the threshold given with it. */
#ifndef CAN_PARSER_H
#define CAN_PARSER_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One step of the gathering: the bits of data[byte] under mask, moved down by right_shift and up by
 * left_shift into the raw value. A mask of 0 ends the table. */
typedef struct can_signal_segment {
    uint32_t byte;
    uint8_t mask;
    uint32_t right_shift;
    uint32_t left_shift;
} can_signal_segment;

#define CAN_SIGNAL_MAX_SEGMENTS 5

/* A signal description. The caller fills the first fields up to offset and zeroes the rest; the
 * decoder writes the segment table as its work area. */
typedef struct can_signal {
    uint32_t id;          /* CAN id of the frame (not read by the decoder) */
    uint32_t reserved;
    int32_t start_bit;    /* bit of the least significant bit: byte start_bit / 8, position start_bit % 8 */
    uint8_t big_endian;   /* 1 Motorola byte order, 0 Intel */
    uint32_t bit_length;  /* 0 to 32 */
    double factor;
    int32_t offset;
    can_signal_segment segments[CAN_SIGNAL_MAX_SEGMENTS];
} can_signal;

/* The carrying program's log function: level, source file, line, printf format and its arguments. */
typedef void (*can_parser_log_fn)(int level, const char *file, int line, const char *fmt, va_list ap);

/* Sets the log function (NULL: no lines) and the highest level passed to it. */
void can_parser_set_log(can_parser_log_fn fn, int threshold);

/* Decodes the signal from the frame's data bytes (data_len of them) and stores offset + raw x factor
 * (raw unsigned, no sign extension) in *value: 0, or -1 with nothing stored when the bit length is above
 * 32 ("Could not compute BitMask") or a bit of the signal lies outside the data bytes (a start bit
 * beyond the frame, a negative start bit, a big-endian signal running below byte 0). */
int can_parse_signal(can_signal *signal, const unsigned char *data, size_t data_len, double *value);

#ifdef __cplusplus
}
#endif

#endif
