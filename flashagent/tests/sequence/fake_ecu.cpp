/*
 * Stands in for an ECU behind the seq_io table that the runner calls. install stores the
 * responder, clears every record, numbers connections from 10 again and sets the table. After
 * that, each send records its connection and request and queues the responder's answers. Each
 * receive records its timeout and hands out the oldest queued answer, or fails with -1 when none
 * is left. Each open records the request identifier and returns the next connection number, each
 * pause is recorded, and close and flush do nothing.
 */
#include "fake_ecu.h"

#include <cstring>

#include "can_transport.h"

namespace fake_ecu {
namespace {
Responder responder;
std::vector<Sent> sent_list;
std::deque<Bytes> queue;
std::vector<uint32_t> wait_list, open_list;
std::vector<unsigned> pause_list;
int next_conn = 10;

int f_open(int32_t, can_comm_config *cfg) {
    open_list.push_back(cfg->req_id);
    return next_conn++;
}
int f_close(int, int32_t) { return 0; }
int f_send(int conn, const uint8_t *msg, uint32_t len, int32_t) {
    Bytes req(msg, msg + len);
    sent_list.push_back({conn, req});
    for (auto &a : responder(req))
        queue.push_back(a);
    return static_cast<int>(len);
}
int f_recv(int, uint8_t *buf, uint32_t *len, uint32_t timeout_ms, int32_t) {
    wait_list.push_back(timeout_ms);
    if (queue.empty())
        return -1;
    Bytes a = queue.front();
    queue.pop_front();
    // Every answer lands in a buffer of exactly its own size beyond which nothing may be read.
    memcpy(buf, a.data(), a.size());
    *len = static_cast<uint32_t>(a.size());
    return 0;
}
void f_pause(unsigned ms) { pause_list.push_back(ms); }
void f_flush(ecu_config *) {}
const seq_io io = {f_open, f_close, f_send, f_recv, f_pause, f_flush};
}  // namespace

void install(Responder r) {
    responder = std::move(r);
    sent_list.clear();
    queue.clear();
    wait_list.clear();
    open_list.clear();
    pause_list.clear();
    next_conn = 10;
    set_seq_io(&io);
}
void uninstall() { set_seq_io(nullptr); }
const std::vector<Sent> &sent() { return sent_list; }
const std::vector<uint32_t> &waits() { return wait_list; }
const std::vector<uint32_t> &opened() { return open_list; }
const std::vector<unsigned> &pauses() { return pause_list; }

// A subfunction with the low bit set, such as 27 01, gets the four seed bytes 12 34 56 78, while
// an even one gets only 67 and the subfunction. Any other service gets its byte plus 0x40,
// followed by the request's second byte or 0 when the request has only one byte.
std::vector<Bytes> positive(const Bytes &req) {
    switch (req[0]) {
    case 0x34: return {{0x74, 0x20, 0x04, 0x02}};
    case 0x36: return {{0x76, req[1]}};
    case 0x27:
        if (req[1] & 1)
            return {{0x67, req[1], 0x12, 0x34, 0x56, 0x78}};
        return {{0x67, req[1]}};
    default: return {{static_cast<uint8_t>(req[0] + 0x40), req.size() > 1 ? req[1] : uint8_t{0}}};
    }
}

}  // namespace fake_ecu
