// Reading an ECU's version: UDS ReadDataByIdentifier requests, or one periodic J1939 frame.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "flashecu_internal.h"

namespace {
// Cap on collected version bytes: parse_did_response keeps at most this many, so its output buffer
// must hold 127 bytes, and render_version reads no more than this.
constexpr size_t kDataMax = 127;
// Time allowed for each answer before read_version_uds counts it as missing.
constexpr uint32_t kAnswerWaitMs = 1000;
}  // namespace

// Reads and discards whatever is queued, with 100 ms receive time-outs, until a receive fails. It
// always returns 0, so stale answers never reach the request that follows.
extern "C" int flush_buffer(ecu_config *ecu) {
    FA_LOG(FA_LOG_DBG, "Flushing old buffer if any\n");
    uint8_t buf[ISOTP_BUF_SIZE];
    bool discarded = false;
    // The drain always ends in a time-out: the thread's timer slack (50 us by default) would be added
    // to every one of them, so it is held to 1 us while the drain runs.
    int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // Slack is only lowered when it is above 1 us, and it is restored only if the lowering
    // succeeded, so a failed prctl leaves the thread's setting as it was.
    bool tightened = slack > 1000 && prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0;
    for (uint32_t len = 0; recv_diag_command(ecu->conn, buf, &len, 100, ecu->protocol) == 0;)
        discarded = true;
    if (tightened)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    if (discarded)
        FA_LOG(FA_LOG_DBG, "Flushed old buffer!!!\n");
    return 0;
}

// Request is a SID byte then two-byte DIDs; response is a SID byte then, per DID, its two bytes
// and data up to the next requested DID. Example: req 22 F1 90 F1 89 (dids 2), resp 62 F1 90 41 42
// F1 89 43. First DID matches at pos 1, 41 42 are kept until F1 89 appears at pos 5; second DID
// matches, 43 is kept as last: out 41 42 43, out_len 3.
int parse_did_response(const uint8_t *resp, size_t resp_len, const uint8_t *req, size_t req_len, uint8_t *out,
                       size_t *out_len) {
    *out_len = 0;
    // The answer's length travels as 8 bits: a longer one would wrap, so it is refused.
    if (resp_len > 255 || resp_len < 1 || req_len < 1)
        return -1;
    // An odd trailing request byte is not counted as a DID.
    size_t dids = (req_len - 1) / 2;
    FA_LOG(FA_LOG_INFO, "Total DID: %d\n", static_cast<int>(dids));
    FA_LOG(FA_LOG_DBG, "response Len: %d\n", static_cast<int>(resp_len));
    size_t pos = 1, remaining = resp_len - 1;
    auto keep = [&](uint8_t b) {
        if (*out_len < kDataMax)
            out[(*out_len)++] = b;
    };
    for (size_t i = 0; i < dids; ++i) {
        const uint8_t *did = req + 1 + 2 * i;
        FA_LOG(FA_LOG_INFO, "Parsing Data for %02X%02X DID\n", did[0], did[1]);
        // A DID not found at pos is skipped without advancing pos, so the next DID is compared at
        // the same place.
        if (remaining < 2 || resp[pos] != did[0] || resp[pos + 1] != did[1]) {
            FA_LOG(FA_LOG_ERR, "No Data Record for %02X%02X DID\n", did[0], did[1]);
            continue;
        }
        pos += 2;
        remaining -= 2;
        if (remaining == 0)
            continue;
        if (i + 1 < dids) {
            const uint8_t *next = did + 2;
            // Data runs until the first pair of bytes equal to the next requested DID, or until
            // the response ends.
            while (remaining > 0 && !(remaining >= 2 && resp[pos] == next[0] && resp[pos + 1] == next[1])) {
                keep(resp[pos++]);
                --remaining;
            }
        } else {
            while (remaining > 0) {
                keep(resp[pos++]);
                --remaining;
            }
        }
    }
    // An empty result is still returned as success; callers see out_len 0.
    if (*out_len == 0)
        FA_LOG(FA_LOG_ERR, "Error: version string is empty");
    return 0;
}

// Output is always NUL-terminated within 128 bytes. Data that check_utf8 accepts is copied as
// text, version_length bytes capped at 127. Other data is written as two lowercase hex digits per
// byte for min(version_length, len) bytes. The 2*i+2 < 128 bound stops at 63 bytes (126
// characters). Example: data 01 AB with version_length 4 fails the check (control byte), n = 2,
// giving "01ab".
void render_version(char version[128], const uint8_t *data, size_t len, uint8_t version_length) {
    memset(version, 0, 128);
    uint8_t text[kDataMax + 1] = {0};
    if (len > kDataMax)
        len = kDataMax;
    memcpy(text, data, len);
    if (check_utf8(text, len)) {
        size_t n = version_length < kDataMax ? version_length : kDataMax;
        memcpy(version, text, n);  // zero beyond the data
        return;
    }
    size_t n = version_length < len ? version_length : len;
    for (size_t i = 0; i < n && 2 * i + 2 < 128; ++i)
        snprintf(version + 2 * i, 3, "%02x", text[i]);
}

// Sends each linked request in turn and waits for its answer. A single resend is shared across the
// whole list, since resent is never cleared. Each 0x62 answer refills data from the start, because
// parse_did_response resets len, so only the last such answer's data remains.
int read_version_uds(ecu_config *ecu, uint8_t *data, size_t *len) {
    *len = 0;
    flush_buffer(ecu);
    bool resent = false;
    uint8_t buf[ISOTP_BUF_SIZE];
    for (auto *r = static_cast<version_request *>(ecu->version_source); r; r = r->next) {
        if (r->len == 0) {
            FA_LOG(FA_LOG_ERR, "Sending Diag command failed\n");
            return -1;
        }
        // A positive answer carries the SID plus 0x40, e.g. 0x22 gives 0x62.
        uint8_t sid = r->req[0];
        bool send = true;
        for (;;) {
            if (send && send_diag_command(ecu->conn, r->req, r->len, ecu->protocol) < 0) {
                FA_LOG(FA_LOG_ERR, "Sending Diag command failed\n");
                return -1;
            }
            send = false;
            uint32_t n = 0;
            if (recv_diag_command(ecu->conn, buf, &n, kAnswerWaitMs, ecu->protocol) != 0) {
                if (resent) {
                    FA_LOG(FA_LOG_ERR, "Receiving diag command failed\n");
                    return -1;
                }
                FA_LOG(FA_LOG_INFO, "No response.. Retrying one more time..\n");
                resent = true;
                send = true;
                continue;
            }
            // Bytes missing from a short answer read as 0, so the checks below never read past n.
            uint8_t b0 = n > 0 ? buf[0] : 0, b1 = n > 1 ? buf[1] : 0, b2 = n > 2 ? buf[2] : 0;
            if (n > 0 && b0 == static_cast<uint8_t>(sid + 0x40)) {
                // Only ReadDataByIdentifier answers are parsed; other positive answers end the
                // request and leave data as it was.
                if (b0 == 0x62) {
                    if (parse_did_response(buf, n, r->req, r->len, data, len) != 0) {
                        FA_LOG(FA_LOG_ERR, "Invalid Response length %u\n", n);
                        return -1;
                    }
                }
                break;
            }
            // A response-pending answer (NRC 0x78) means the receive is repeated without
            // resending, unless the agent is stopping.
            if (n > 0 && b0 == 0x7F && b2 == 0x78) {
                FA_LOG(FA_LOG_INFO, "NRC: 0x%x: requestCorrectlyReceived-ResponsePending\n", b2);
                if (agent_stopping()) {
                    fail_for_stop(nullptr);
                    return -1;
                }
                continue;
            }
            if (n > 0 && b0 == 0x7F) {
                FA_LOG(FA_LOG_ERR, "Negative Response %x\n", b1);
                return -1;
            }
            FA_LOG(FA_LOG_ERR, "Invalid Response %x %x %x\n", b0, b1, b2);
            return -1;
        }
    }
    return 0;
}

// Takes one frame from a port opened on the source's CAN id and builds data from the configured
// byte positions. The data buffer must hold J1939_MAX_POSITIONS bytes; the rendered text is only
// logged, and data is returned raw.
int read_version_j1939(ecu_config *ecu, uint8_t *data, size_t *len) {
    *len = 0;
    auto *src = static_cast<const j1939_version *>(ecu->version_source);
    if (!src) {
        FA_LOG(FA_LOG_ERR, "Unable to open port\n");
        return -1;
    }
    int sock = open_can_port(ecu->can.ifname, src->can_id);
    if (sock < 0) {
        FA_LOG(FA_LOG_ERR, "Unable to open port\n");
        return -1;
    }
    uint8_t frame[64] = {0};
    uint8_t flen = 0;
    if (rx_canll(sock, frame, &flen) != 0) {
        FA_LOG(FA_LOG_ERR, "Unable to read Version\n");
        close(sock);
        return -1;
    }
    // Positions beyond J1939_MAX_POSITIONS are ignored.
    size_t count = src->count < J1939_MAX_POSITIONS ? src->count : J1939_MAX_POSITIONS;
    for (size_t i = 0; i < count; ++i) {
        // A position beyond the frame's data reads as 0.
        uint8_t p = src->byte_no[i];
        data[(*len)++] = p < flen && p < sizeof frame ? frame[p] : 0;
    }
    char text[128];
    render_version(text, data, *len, ecu->version_length);
    FA_LOG(FA_LOG_INFO, "Installed Version: %s\n", text);
    close(sock);
    return 0;
}
