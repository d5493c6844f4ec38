// The flash sequence runner: the steps of the package's sequence file, one UDS request and its
// answer each, with the pre-programming, programming and post-programming connections, SecurityAccess
// through the package's plug-in, and the image transfer with progress reports.
#include "sequence.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "flashecu_internal.h"
#include "seq_parser.h"

namespace {

// Wait for the first answer in read_answer, and again after each resend.
constexpr uint32_t kP2Ms = 2000;
// Wait after a response-pending NRC, until a DiagnosticSessionControl answer sets the run's own
// P2* value.
constexpr uint32_t kP2StarMs = 5000;
// Per-answer wait in uds_send_wait_positive, used again after each response-pending NRC.
constexpr uint32_t kTransferWaitMs = 5000;
// The largest TransferData data that one ISO-TP message carries besides the service byte and counter.
constexpr uint32_t kMaxBlockData = ISOTP_MAX_MSG - 2;
// NRC 0x78, response pending: the wait is restarted instead of failing the step.
constexpr uint8_t kPending = 0x78;

void real_pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void real_flush(ecu_config *ecu) { flush_buffer(ecu); }

// execute_sequence loads this once per run, and uds_send_wait_positive loads it on each call. A
// change through set_seq_io therefore reaches transfers at once but the run's own sends only at
// the next run.
std::atomic<const seq_io *> g_io{&real_seq_io};

struct NrcName {
    uint8_t nrc;
    const char *name;
};
// Looked up by uds_report_nrc. Codes not in the table get a generic text.
constexpr NrcName kNrcNames[] = {
    {0x10, "generalReject"},
    {0x11, "serviceNotSupported"},
    {0x12, "sub-functionNotSupported"},
    {0x13, "incorrectMessageLengthOrInvalidFormat"},
    {0x14, "responseTooLong"},
    {0x21, "busyRepeatRequest"},
    {0x22, "conditionsNotCorrect"},
    {0x24, "requestSequenceError"},
    {0x25, "noResponseFromSubnetComponent"},
    {0x26, "FailurePreventsExecutionOfRequestedAction"},
    {0x31, "requestOutOfRange"},
    {0x33, "securityAccessDenied"},
    {0x35, "invalidKey"},
    {0x36, "exceedNumberOfAttempts"},
    {0x37, "requiredTimeDelayNotExpired"},
    {0x70, "uploadDownloadNotAccepted"},
    {0x71, "transferDataSuspended"},
    {0x72, "generalProgrammingFailure"},
    {0x73, "wrongBlockSequenceCounter"},
    {0x7E, "sub-functionNotSupportedInActiveSession"},
    {0x7F, "serviceNotSupportedInActiveSession"},
    {0x81, "rpmTooHigh"},
    {0x82, "rpmTooLow"},
    {0x83, "engineIsRunning"},
    {0x84, "engineIsNotRunning"},
    {0x85, "engineRunTimeTooLow"},
    {0x86, "temperatureTooHigh"},
    {0x87, "temperatureTooLow"},
    {0x88, "vehicleSpeedTooHigh"},
    {0x89, "vehicleSpeedTooLow"},
    {0x8A, "throttle/PedalTooHigh"},
    {0x8B, "throttle/PedalTooLow"},
    {0x8C, "transmissionRangeNotInNeutral"},
    {0x8D, "transmissionRangeNotInGear"},
    {0x8F, "brakeSwitch(es)NotClosed (Brake Pedal not pressed or not applied)"},
    {0x90, "shifterLeverNotInPark"},
    {0x91, "torqueConverterClutchLocked"},
    {0x92, "voltageTooHigh"},
    {0x93, "voltageTooLow"},
};

// Reads four bytes as a big-endian 32-bit value, as UDS answers carry them.
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The state of one run.
struct Run {
    ecu_config *ecu;
    const char *pkg;
    const seq_io *io;
    int conn;             // the current connection
    // Only open_extra sets this, and close_extra closes only this connection, never ecu->conn.
    int extra = -1;       // an open pre- or post-programming connection
    // A copy of the ECU's CAN settings with the pre- or post-programming IDs swapped in.
    can_comm_config extra_cfg{};
    // 0 means no phase yet, 1 pre-programming, 2 programming and 3 post-programming. The phase
    // only moves forward: a pre-programming step after the programming phase stays on the current
    // connection.
    int phase = 0;
    // SID of the last step, checked by execute_sequence for the 500 ms pause after 0x10.
    uint8_t prev_sid = 0;
    // Set by a requestSeed answer and consumed by send_key for the key calculation.
    uint32_t seed = 0;
    // maxNumberOfBlockLength from the RequestDownload answer. It counts the service byte and the
    // counter, hence the "- 2" in block_len.
    uint32_t max_block = 0;
    uint32_t p2star = kP2StarMs;

    // Closes the extra connection on every return path of execute_sequence.
    ~Run() { close_extra(); }
    void close_extra() {
        if (extra >= 0)
            io->close(extra, ecu->protocol);
        extra = -1;
    }
    // The new connection becomes current at once. On failure, conn and extra stay as they were.
    bool open_extra(uint32_t req, uint32_t resp) {
        extra_cfg = ecu->can;
        extra_cfg.req_id = req;
        extra_cfg.resp_id = resp;
        int c = io->open(ecu->protocol, &extra_cfg);
        if (c < 0) {
            FA_LOG(FA_LOG_ERR, "Unable to open connection\n");
            return false;
        }
        extra = conn = c;
        return true;
    }
    bool switch_connection(int32_t prog_type) {
        switch (prog_type) {
        case PRE_PROGRAMMING:
            if (phase == 0) {
                if (!open_extra(ecu->pre_req_id, ecu->pre_resp_id))
                    return false;
                phase = 1;
            }
            break;
        case PROGRAMMING:
            if (phase == 0 || phase == 1) {
                close_extra();
                conn = ecu->conn;
                phase = 2;
            }
            break;
        case POST_PROGRAMMING:
            if (phase == 0 || phase == 2) {
                // Waits 3 s before opening the post-programming connection.
                io->pause_ms(3000);
                if (!open_extra(ecu->post_req_id, ecu->post_resp_id))
                    return false;
                phase = 3;
            }
            break;
        // Steps without a programming type keep whatever connection is current.
        default: break;
        }
        return true;
    }

    bool send(const uint8_t *req, uint32_t len) {
        if (io->send(conn, req, len, ecu->protocol) < 0) {
            fail_text(pkg, "Sending diagnostic request failed!!");
            return false;
        }
        return true;
    }

    // Progress after a block: reported whenever the percent changes.
    void progress(uint32_t n, int &last, const char *name, bool file) {
        ecu->bytes_sent += n;
        if (ecu->total_bytes == 0)
            return;
        // The product is taken in 64 bits so that bytes_sent * 100 cannot wrap. 3000 of 12000
        // bytes gives 25. The result is capped at 100.
        uint64_t pct = static_cast<uint64_t>(ecu->bytes_sent) * 100u / ecu->total_bytes;
        int percent = static_cast<int>(std::min<uint64_t>(pct, 100));
        if (percent == last)
            return;
        last = percent;
        if (file)
            FA_LOG(FA_LOG_INFO, " %s %s Installation Progress ... %d%%\n", pkg ? pkg : "(null)", ecu->name, percent);
        else
            FA_LOG(FA_LOG_INFO, "%s Installation Progress ... %d%%\n", ecu->name, percent);
        ua_send_install_progress(name, ecu->target_version, 0, percent);
    }

    // Data length of the next block, or 0 when the ECU's block length leaves no room (the run fails).
    uint32_t block_len(uint32_t left) const {
        if (max_block <= 2)
            return 0;
        // With max_block 0x0402, a block carries 1024 data bytes, further capped by kMaxBlockData
        // and by what is left.
        return std::min({left, max_block - 2, kMaxBlockData});
    }
    bool block_length_usable() const {
        if (max_block > 2)
            return true;
        fail_text(pkg, "maxNumberOfBlockLength %u leaves no room for TransferData", max_block);
        return false;
    }

    // The buffers are static and thread_local, so each thread reuses its own instead of placing
    // them on the stack. The answer goes through uds_send_wait_positive, which waits out pending
    // NRCs.
    bool transfer_block(uint8_t counter, const uint8_t *data, uint32_t n) {
        static thread_local uint8_t req[ISOTP_BUF_SIZE];
        static thread_local uint8_t resp[ISOTP_BUF_SIZE];
        req[0] = 0x36;
        req[1] = counter;
        memcpy(req + 2, data, n);
        uint32_t rlen = 0;
        return uds_send_wait_positive(ecu, conn, req, n + 2, resp, &rlen, pkg) == 0;
    }

    // Sends one record's data in blocks; the counter starts at 1.
    bool send_record(const uint8_t *data, uint32_t size, int &last) {
        uint8_t counter = 1;
        for (uint32_t off = 0; off < size;) {
            uint32_t n = block_len(size - off);
            if (!transfer_block(counter, data + off, n))
                return false;
            counter = static_cast<uint8_t>(counter + 1);
            off += n;
            progress(n, last, ecu->name, false);
        }
        return true;
    }

    // Between two records: RequestTransferExit, then the next record's own RequestDownload.
    bool next_download(uint32_t addr, uint32_t size) {
        uint8_t resp[ISOTP_BUF_SIZE];
        uint32_t rlen = 0;
        const uint8_t exit_req[] = {0x37};
        if (uds_send_wait_positive(ecu, conn, exit_req, 1, resp, &rlen, pkg) != 0)
            return false;
        uint8_t dl[11] = {0x34, 0x00, 0x44};
        put_be32(dl + 3, addr);
        put_be32(dl + 7, size);
        return uds_send_wait_positive(ecu, conn, dl, sizeof dl, resp, &rlen, pkg) == 0;
    }

    bool start_records(const seq_frame *rq) const {
        FA_LOG(FA_LOG_INFO, "%s\n", rq->data_file_name ? rq->data_file_name : "(null)");
        FA_LOG(FA_LOG_INFO, "Total Bytes: %u\n", ecu->total_bytes);
        return block_length_usable();
    }

    // The first chunk uses the RequestDownload of an earlier step. Each later non-empty chunk gets
    // its own, at its own start address. Counts are capped at HEX_CHUNK_SIZE.
    bool transfer_chunks(seq_frame *rq) {
        if (!start_records(rq))
            return false;
        int last = -1;
        bool first = true;
        for (const hex_chunk *c = rq->hex->chunks; c; c = c->next) {
            uint32_t n = std::min<uint32_t>(c->count, HEX_CHUNK_SIZE);
            if (n == 0)
                continue;
            if (!first && !next_download(c->start_addr, n))
                return false;
            first = false;
            if (!send_record(c->data, n, last))
                return false;
        }
        return true;
    }

    bool transfer_segments(seq_frame *rq) {
        if (!start_records(rq))
            return false;
        int last = -1;
        bool first = true;
        bool ok = true;
        auto send_segment = [&](const srec_segment *s) {
            if (s->length == 0)
                return true;
            if (!first) {
                FA_LOG(FA_LOG_INFO, "Record Size %X, Record Address: %X\n", s->length, s->address);
                if (!next_download(s->address, s->length))
                    return false;
            }
            first = false;
            return send_record(s->data, s->length, last);
        };
        // Segments that other steps send too stay with the parser.
        if (rq->srec_shared) {
            for (const srec_segment *s = rq->srec; ok && s; s = s->next)
                ok = send_segment(s);
            return ok;
        }
        // Each record is released once sent; what is left after a failure goes with the step.
        while (ok && rq->srec) {
            srec_segment *s = rq->srec;
            ok = send_segment(s);
            if (!ok)
                break;
            rq->srec = s->next;
            s->next = nullptr;
            free_srec_segments(s);
        }
        return ok;
    }

    // With data_format 4, the name is resolved through image_bin_path; otherwise it is used as a
    // path directly. The file is then sent in read-sized blocks until end of file, with one
    // counter across the whole file.
    bool transfer_file(seq_frame *rq) {
        if (!rq->data_file_name) {
            fail_text(pkg, "Unable to open %s", "(null)");
            return false;
        }
        char path[600];
        if (rq->data_format == 4) {
            if (image_bin_path(rq->data_file_name, path, sizeof path) != 0) {
                fail_text(pkg, "Unable to open %s", rq->data_file_name);
                return false;
            }
        } else {
            strcpy_s(path, rq->data_file_name, sizeof path);
        }
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail_text(pkg, "Unable to open %s", rq->data_file_name);
            return false;
        }
        static thread_local uint8_t data[ISOTP_BUF_SIZE];
        uint8_t counter = 1;
        int last = -1;
        bool ok = true;
        for (;;) {
            // block_len returns 0 only for an unusable max_block, which block_length_usable then
            // reports as the failure.
            uint32_t want = block_len(kMaxBlockData);
            if (want == 0) {
                ok = block_length_usable();
                break;
            }
            ssize_t n = read(fd, data, want);
            if (n < 0) {
                fail_text(pkg, "Unable to read %s", rq->data_file_name);
                ok = false;
                break;
            }
            if (n == 0)
                break;
            if (!transfer_block(counter, data, static_cast<uint32_t>(n))) {
                ok = false;
                break;
            }
            counter = static_cast<uint8_t>(counter + 1);
            progress(static_cast<uint32_t>(n), last, pkg ? pkg : "", true);
        }
        close(fd);
        return ok;
    }

    // Format 1 with hex data goes to transfer_chunks and format 2 to transfer_segments. Every
    // other case, including format 1 without hex data, sends the data file.
    bool transfer(seq_frame *rq) {
        if (rq->data_format == 1 && rq->hex)
            return transfer_chunks(rq);
        if (rq->data_format == 2)
            return transfer_segments(rq);
        return transfer_file(rq);
    }

    // SecurityAccess sendKey: the key from the plug-in, sent as [0x27, sub-function, key].
    bool send_key(const seq_frame *rq, uint8_t key_req[6]) {
        if (ecu->sec_lib_path[0] == '\0') {
            FA_LOG(FA_LOG_ERR, "No Security Algorithm found!!\n");
            return false;
        }
        // The plug-in is loaded for each key and closed right after the call.
        void *lib = dlopen(ecu->sec_lib_path, RTLD_LAZY | RTLD_LOCAL);
        if (!lib) {
            FA_LOG(FA_LOG_ERR, "Unable to open shared Library\n");
            const char *err = dlerror();
            fail_text(pkg, "%s", err ? err : "dlopen failed");
            return false;
        }
        using key_fn = uint32_t (*)(uint32_t, const char *, uint8_t);
        // Clears any earlier error, so that the dlerror after dlsym reports only the lookup.
        dlerror();
        auto fn = reinterpret_cast<key_fn>(dlsym(lib, "esr_calculate_key"));
        if (!fn) {
            const char *err = dlerror();
            fail_text(pkg, "%s", err ? err : "esr_calculate_key not found");
            dlclose(lib);
            return false;
        }
        char signature[64];
        // The request's definition text, up to 63 characters, is passed to the plug-in together
        // with the seed and the frame's security level.
        strcpy_s(signature, rq->definition, sizeof signature);
        uint32_t key = fn(seed, signature, rq->security_level);
        dlclose(lib);
        key_req[0] = 0x27;
        // Keeps the request's own sub-function. The 32-bit key replaces the rest of the frame,
        // big-endian.
        key_req[1] = rq->bytes[1];
        put_be32(key_req + 2, key);
        return send(key_req, 6);
    }

    // Next moves to the following step, Fail ends the run and Skip jumps ahead to the next
    // RequestDownload step.
    enum class Answer { Next, Fail, Skip };

    // Reads the step's answer, resending after a missing one as often as the ECU allows.
    Answer read_answer(const seq_step *st, const uint8_t *req, uint32_t req_len) {
        static thread_local uint8_t buf[ISOTP_BUF_SIZE];
        const uint8_t sid = req[0];
        // Plain steps accept silence and unexpected answers. The other kinds require a positive
        // answer.
        const bool needs_answer = st->kind != SEQ_KIND_PLAIN;
        uint32_t wait = kP2Ms;
        unsigned resent = 0;
        for (;;) {
            uint32_t len = 0;
            if (io->recv(conn, buf, &len, wait, ecu->protocol) != 0 || len == 0) {
                if (!needs_answer)
                    return Answer::Next;
                // Resends the same request up to retry_count times, each with a fresh P2 wait.
                if (resent < ecu->retry_count) {
                    ++resent;
                    FA_LOG(FA_LOG_INFO, "No Response.., Retrying one more time!!\n");
                    if (!send(req, req_len))
                        return Answer::Fail;
                    wait = kP2Ms;
                    continue;
                }
                fail_text(pkg, "Receiving diagnostic response failed!!");
                return Answer::Fail;
            }
            len = std::min<uint32_t>(len, ISOTP_BUF_SIZE);
            const uint8_t b0 = buf[0];
            // A positive answer echoes the SID plus 0x40: 0x10 is answered by 0x50.
            if (b0 == static_cast<uint8_t>(sid + 0x40))
                return positive(req, buf, len);
            // A first byte of 0x00 is accepted as "no answer to check".
            if (!needs_answer || b0 == 0x00)
                return Answer::Next;
            if (b0 == 0x7F && len >= 3) {
                const uint8_t nrc = buf[2];
                uds_report_nrc(nrc, pkg);
                if (nrc == kPending) {
                    if (agent_stopping()) {
                        fail_for_stop(pkg);
                        return Answer::Fail;
                    }
                    // A pending NRC does not use up a retry. The next wait uses P2*.
                    wait = p2star;
                    continue;
                }
                FA_LOG(FA_LOG_ERR, "%x %x\n", ecu->data_format, nrc);
                // With data format 3, generalReject skips ahead instead of failing.
                if (ecu->data_format == 3 && nrc == 0x10)
                    return Answer::Skip;
                return Answer::Fail;
            }
            FA_LOG(FA_LOG_ERR, "Invalid Response %x %x %x\n", b0, len > 1 ? buf[1] : 0, len > 2 ? buf[2] : 0);
            return Answer::Fail;
        }
    }

    Answer positive(const uint8_t *req, const uint8_t *a, uint32_t len) {
        auto invalid = [&]() {
            FA_LOG(FA_LOG_ERR, "Invalid Response %x %x %x\n", a[0], len > 1 ? a[1] : 0, len > 2 ? a[2] : 0);
            return Answer::Fail;
        };
        switch (a[0]) {
        case 0x67:
            // Only a requestSeed, with a sub-function whose low nibble is 1, stores the four seed
            // bytes that follow 0x67 and the sub-function.
            if ((req[1] & 0x0F) == 1) {
                if (len < 6)
                    return invalid();
                seed = be32(a + 2);
            }
            break;
        case 0x74: {
            if (len < 2)
                return invalid();
            // The high nibble of lengthFormatIdentifier gives the field size: 0x20 means 2 bytes
            // and 0x40 means 4. "74 20 04 02" gives max_block 0x0402.
            const uint8_t fmt = a[1] & 0xF0;
            if (fmt == 0x20) {
                if (len < 4)
                    return invalid();
                max_block = static_cast<uint32_t>(a[2]) << 8 | a[3];
            } else if (fmt == 0x40) {
                if (len < 6)
                    return invalid();
                max_block = be32(a + 2);
            } else {
                char text[64];
                snprintf(text, sizeof text, "Invalid Data Size: %x\n", a[1]);
                FA_LOG(FA_LOG_ERR, "%s", text);
                set_custom_message(pkg, text);
                return Answer::Fail;
            }
            break;
        }
        case 0x50:
            if (len < 6) {
                FA_LOG(FA_LOG_DBG, "Using Default Values for UDS P2Client\n");
            } else {
                // Bytes 4 and 5 hold P2* in units of 10 ms: 0x01F4 (500) gives 5000 ms.
                const uint32_t raw = static_cast<uint32_t>(a[4]) << 8 | a[5];
                p2star = raw * 10;
                FA_LOG(FA_LOG_DBG, "P2 (*)Server Max Value is : %d\n", raw);
            }
            break;
        default: break;
        }
        return Answer::Next;
    }
};

}  // namespace

// Aggregate initialization binds these functions to seq_io's members in their declaration order.
const seq_io real_seq_io = {transport_init, transport_deinit, send_diag_command, recv_diag_command, real_pause,
                            real_flush};

// A null pointer restores the real hooks.
void set_seq_io(const seq_io *io) { g_io.store(io ? io : &real_seq_io); }

extern "C" void uds_report_nrc(uint8_t nrc, const char *package_name) {
    // Response pending is only logged; it is not stored as the package's message.
    if (nrc == kPending) {
        FA_LOG(FA_LOG_INFO, "NRC: 0x%x: requestCorrectlyReceived-ResponsePending\n", nrc);
        return;
    }
    char text[128];
    const char *name = nullptr;
    for (const NrcName &n : kNrcNames)
        if (n.nrc == nrc)
            name = n.name;
    // Other codes are both logged and stored as the package's custom message.
    if (name)
        snprintf(text, sizeof text, "NRC: 0x%x: %s\n", nrc, name);
    else
        snprintf(text, sizeof text, "Error Not recognized\n");
    FA_LOG(FA_LOG_ERR, "%s", text);
    set_custom_message(package_name, text);
}

// Returns 0 on a positive answer and -1 otherwise. Silence fails at once, with no resend. Pending
// NRCs keep it waiting as long as each one arrives within 5 s, unless the agent is stopping.
extern "C" int uds_send_wait_positive(ecu_config *ecu, int conn, const uint8_t *req, uint32_t len, uint8_t *resp,
                                      uint32_t *resp_len, const char *package_name) {
    const seq_io *io = g_io.load();
    if (io->send(conn, req, len, ecu->protocol) < 0) {
        fail_text(package_name, "Sending diagnostic request failed!!");
        return -1;
    }
    for (;;) {
        *resp_len = 0;
        if (io->recv(conn, resp, resp_len, kTransferWaitMs, ecu->protocol) != 0 || *resp_len == 0) {
            fail_text(package_name, "Receiving diagnostic response failed!!");
            return -1;
        }
        if (resp[0] == static_cast<uint8_t>(req[0] + 0x40))
            return 0;
        if (resp[0] == 0x7F && *resp_len >= 3) {
            uds_report_nrc(resp[2], package_name);
            if (resp[2] != kPending)
                return -1;
            if (agent_stopping()) {
                fail_for_stop(package_name);
                return -1;
            }
            continue;
        }
        FA_LOG(FA_LOG_ERR, "Invalid Response\n");
        return -1;
    }
}

// Returns 0 without sending anything when there is no parser or no step. bytes_sent restarts at 0
// for the progress percentages.
extern "C" int execute_sequence(ecu_config *ecu, const char *package_name) {
    if (!ecu) {
        FA_LOG(FA_LOG_ERR, "Invalid parameter\n");
        return -1;
    }
    auto *seq = static_cast<seq_parser *>(ecu->seq_parser);
    ecu->bytes_sent = 0;
    if (!seq || !seq->first)
        return 0;
    Run run{ecu, package_name, g_io.load(), ecu->conn};
    for (seq_step *st = seq->first; st;) {
        if (!run.switch_connection(st->prog_type))
            return -1;
        // Flushes before each step so that stale frames are not read as this step's answer.
        run.io->flush(ecu);
        if (run.prev_sid == 0x10)
            run.io->pause_ms(500);
        seq_frame *rq = &st->request;
        // The length is capped at the frame size, and an empty request ends the run.
        const uint32_t rq_len = std::min<uint32_t>(rq->length, SEQ_FRAME_SIZE);
        if (rq_len == 0) {
            FA_LOG(FA_LOG_ERR, "Step %d has no request\n", st->number);
            return -1;
        }
        const uint8_t sid = rq->bytes[0];
        const uint8_t *sent = rq->bytes;
        uint32_t sent_len = rq_len;
        uint8_t key_req[6];
        // SecurityAccess sendKey, with a sub-function whose low nibble is 2. The frame is replaced
        // by the computed key, and the answer is read for that replacement.
        if (sid == 0x27 && rq_len >= 2 && (rq->bytes[1] & 0x0F) == 2) {
            if (!run.send_key(rq, key_req))
                return -1;
            sent = key_req;
            sent_len = sizeof key_req;
        } else if (sid == 0x36) {
            if (!run.transfer(rq))
                return -1;
            run.prev_sid = sid;
            st = st->next;
            continue;
        } else if (!run.send(rq->bytes, rq_len)) {
            return -1;
        }
        Run::Answer a = run.read_answer(st, sent, sent_len);
        if (a == Run::Answer::Fail)
            return -1;
        run.prev_sid = sid;
        // Jumps to the next step whose request starts with 0x34. The steps skipped in between are
        // not run and change no connection. Without such a step, the run fails.
        if (a == Run::Answer::Skip) {
            seq_step *to = st->next;
            while (to && !(to->request.length > 0 && to->request.bytes[0] == 0x34))
                to = to->next;
            if (!to)
                return -1;
            st = to;
            continue;
        }
        st = st->next;
    }
    return 0;
}
