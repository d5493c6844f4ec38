// The flash sequence runner and the UDS exchanges it makes. The bus is reached through seq_io, so
// that tests and fuzz targets can answer for the ECU.
#ifndef FLASHAGENT_SEQUENCE_H
#define FLASHAGENT_SEQUENCE_H

#include <cstdint>

#include "ecu_config.h"

// The transport calls and pauses of a run; the default is the real CAN transport.
struct seq_io {
    int (*open)(int32_t protocol, can_comm_config *cfg);
    int (*close)(int conn, int32_t protocol);
    int (*send)(int conn, const uint8_t *msg, uint32_t len, int32_t protocol);
    // buf holds ISOTP_BUF_SIZE bytes; 0 with *len set, or -1 when nothing came within timeout_ms.
    int (*recv)(int conn, uint8_t *buf, uint32_t *len, uint32_t timeout_ms, int32_t protocol);
    void (*pause_ms)(unsigned ms);
    void (*flush)(ecu_config *ecu);
};

extern const seq_io real_seq_io;
// Replaces the calls of every later run (nullptr: the real transport). For tests and fuzz targets.
void set_seq_io(const seq_io *io);

extern "C" {
// Runs the parsed sequence attached to the ECU (ecu->seq_parser): 0 when every step passed, else -1
// with the reason in the log and, mostly, in the package's custom message.
int execute_sequence(ecu_config *ecu, const char *package_name);
// Logs the NRC's text; anything but 0x78 also becomes the package's custom message.
void uds_report_nrc(uint8_t nrc, const char *package_name);
// Sends the request and waits (5000 ms per answer, again after every 0x78) for its positive answer
// into resp (ISOTP_BUF_SIZE bytes): 0, or -1.
int uds_send_wait_positive(ecu_config *ecu, int conn, const uint8_t *req, uint32_t len, uint8_t *resp,
                           uint32_t *resp_len, const char *package_name);
}

#endif
