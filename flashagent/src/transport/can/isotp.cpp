// ISO-TP segmentation and reassembly over the CAN link layer.
#include "isotp.h"
#include "can_transport.h"
#include "isotp_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

long isotp_ff_fc_delay_ns = 10'000'000L;

namespace {
// Opens and closes may come from several threads (the interface monitor, the install): the list
// itself is kept under this lock. A connection is still used by one thread at a time.
std::mutex list_lock;
isotp_list *isotp_handler_list = nullptr;

// Idle sockets (while a process has asked for them): a closed connection leaves its socket here, still
// bound and filtered, and the next open of the same interface and response identifier takes it
// instead of opening a new one. Under list_lock.
struct IdleSocket {
    int sock;
    int ifindex;
    uint32_t resp_id;
    char ifname[IFNAMSIZ];
};
constexpr size_t kMaxIdle = 16;
std::atomic<bool> keep_idle{false};
IdleSocket idle[kMaxIdle];
size_t idle_count = 0;
// Where each open connection's socket is bound (while sockets are kept): the close reads this copy,
// since the caller's interface name need not outlive the connection's last use.
struct Binding {
    int ifindex;
    char ifname[IFNAMSIZ];
};
std::unordered_map<int, Binding> bindings;

constexpr uint8_t frame_len_table[49] = {8,  8,  8,  8,  8,  8,  8,  8,  8,  12, 12, 12, 12, 16, 16, 16, 16,
                                         20, 20, 20, 20, 24, 24, 24, 24, 32, 32, 32, 32, 32, 32, 32, 32, 48,
                                         48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48};

uint8_t rounded_frame_len(uint32_t len) { return len <= 48 ? frame_len_table[len] : 64; }

bool valid_tx_dl(uint8_t dl) {
    switch (dl) {
    case 8: case 12: case 16: case 20: case 24: case 32: case 48: case 64: return true;
    default: return false;
    }
}

const char *state_name(uint32_t s) {
    switch (s) {
    case ISOTP_IDLE: return "IDLE";
    case ISOTP_ONGOING: return "ONGOING";
    case ISOTP_DONE: return "DONE";
    default: return "UNKNOWN";
    }
}

uint64_t mono_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_for(struct timespec ts) {
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

isotp_connection *find_locked(int conn) {
    if (!isotp_handler_list)
        return nullptr;
    for (isotp_connection *c = isotp_handler_list->first; c; c = c->next)
        if (c->sock == conn)
            return c;
    return nullptr;
}

// Fills the unused part of a frame with the padding byte and sends it.
int send_frame(isotp_connection *c, uint8_t *frame, uint32_t used, uint8_t frame_len) {
    if (used < frame_len)
        memset(frame + used, c->opts.txpad_content, frame_len - used);
    return send_to_can(c, frame_len, frame);
}

int send_flow_control(isotp_connection *c) {
    uint8_t fc[8] = {0x30, c->fc.bs, c->fc.stmin};
    return send_frame(c, fc, 3, 8);
}

// Flow statuses of a flow-control frame (0x30 | status).
enum : uint8_t { FS_CONTINUE = 0, FS_WAIT = 1, FS_OVERFLOW = 2 };

// A receiver that sends WAIT this often in a row is taken as gone: the transfer ends.
constexpr unsigned kMaxWaitFrames = 16;
// N_Bs: how long the sender waits for each flow control, a WAIT's successor included.
constexpr uint64_t kFlowControlWaitNs = 1000000000ULL;

// Waits up to N_Bs for the peer's flow control; the first frame that arrives is taken as it. A WAIT
// starts the wait again (at most kMaxWaitFrames times), an OVERFLOW ends the transfer: the receiver
// has no room, so what would follow is dropped there.
int wait_flow_control(isotp_connection *c) {
    uint64_t start = mono_ns();
    unsigned waits = 0;
    canfd_frame frame;
    for (;;) {
        int r = q7_can_ll_rx(c, reinterpret_cast<uint8_t *>(&frame));
        if (r < 0)
            return -1;
        if (r == 0) {
            const bool is_fc = (frame.data[0] & 0xF0) == 0x30;
            const uint8_t status = frame.data[0] & 0x0F;
            if (!is_fc || status == FS_CONTINUE || status > FS_OVERFLOW)
                break;
            if (status == FS_OVERFLOW) {
                FA_LOG(FA_LOG_ERR, "Flow control OVERFLOW: the receiver refused the message\n");
                return -1;
            }
            if (++waits > kMaxWaitFrames) {
                FA_LOG(FA_LOG_ERR, "Flow control WAIT more than %u times in a row\n", kMaxWaitFrames);
                return -1;
            }
            FA_LOG(FA_LOG_D2BG, "Flow control WAIT %u\n", waits);
            start = mono_ns();
            continue;
        }
        if (mono_ns() - start > kFlowControlWaitNs) {
            FA_LOG(FA_LOG_ERR, "Flow control not received\n");
            return -1;
        }
    }
    c->peer_bs = frame.data[1];
    c->stmin_delay = isotp_stmin_delay(frame.data[2], &c->peer_stmin);
    return 0;
}

int fail_receive(isotp_connection *c) {
    c->rx_state = ISOTP_IDLE;
    c->ff_flag = 0;
    return -1;
}

// The index of ifname, asked through sock: -1 when the kernel knows no such interface.
int interface_index(int sock, const char *ifname) {
    if (!ifname || !*ifname || strnlen(ifname, IFNAMSIZ) >= IFNAMSIZ)
        return -1;
    struct ifreq ifr {};
    memcpy(ifr.ifr_name, ifname, strlen(ifname) + 1);
    return ioctl(sock, SIOCGIFINDEX, &ifr) < 0 ? -1 : ifr.ifr_ifindex;
}

// No error pending: the kernel reports there that the socket's interface went down or away.
bool no_pending_error(int sock) {
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Drops what reached an idle socket, so that it starts as empty as a new one: false on an error or
// an endless stream.
bool discard_queued(int sock) {
    uint8_t frame[CANFD_MTU];
    for (int i = 0; i < 4096; ++i) {
        ssize_t n = recv(sock, frame, sizeof frame, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return false;
}

// Where a closed connection's socket may wait for the next open (keeping on, room left, classic
// frames only, no error pending, its interface still the one it was bound to); false: close it.
bool park_socket(const isotp_connection *c, const Binding &b) {
    {
        std::lock_guard<std::mutex> lock(list_lock);
        if (!keep_idle || idle_count >= kMaxIdle)
            return false;
    }
    int fd_frames = 0;
    socklen_t len = sizeof fd_frames;
    if (b.ifindex <= 0 || getsockopt(c->sock, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &fd_frames, &len) != 0 ||
        fd_frames || !no_pending_error(c->sock) || interface_index(c->sock, b.ifname) != b.ifindex)
        return false;
    std::lock_guard<std::mutex> lock(list_lock);
    if (!keep_idle || idle_count >= kMaxIdle)
        return false;
    IdleSocket &slot = idle[idle_count++];
    slot.sock = c->sock;
    slot.ifindex = b.ifindex;
    slot.resp_id = c->cfg_resp_id;
    memcpy(slot.ifname, b.ifname, sizeof slot.ifname);
    return true;
}

// An idle socket for ifname filtered on resp_id, checked and emptied; -1 when there is none.
int take_idle_socket(const char *ifname, uint32_t resp_id, int *ifindex) {
    IdleSocket got {-1, 0, 0, {}};
    {
        std::lock_guard<std::mutex> lock(list_lock);
        for (size_t i = 0; i < idle_count; ++i) {
            if (idle[i].resp_id == resp_id && strncmp(idle[i].ifname, ifname, IFNAMSIZ) == 0) {
                got = idle[i];
                idle[i] = idle[--idle_count];
                break;
            }
        }
    }
    if (got.sock < 0)
        return -1;
    if (interface_index(got.sock, ifname) != got.ifindex || !no_pending_error(got.sock) || !discard_queued(got.sock)) {
        close(got.sock);
        return -1;
    }
    *ifindex = got.ifindex;
    return got.sock;
}

// Closes the idle sockets of ifname, or every one when it is null. Caller holds list_lock.
void close_idle_locked(const char *ifname) {
    for (size_t i = 0; i < idle_count;) {
        if (!ifname || strncmp(idle[i].ifname, ifname, IFNAMSIZ) == 0) {
            close(idle[i].sock);
            idle[i] = idle[--idle_count];
        } else {
            ++i;
        }
    }
}
}  // namespace

extern "C" void isotp_keep_idle_sockets(int on) {
    std::lock_guard<std::mutex> lock(list_lock);
    keep_idle = on != 0;
    if (!keep_idle)
        close_idle_locked(nullptr);
}

extern "C" void isotp_close_idle_sockets(const char *ifname) {
    std::lock_guard<std::mutex> lock(list_lock);
    close_idle_locked(ifname);
}

struct timespec isotp_stmin_delay(uint8_t stmin, uint8_t *stored) {
    struct timespec ts {0, 0};
    if (stmin <= 0x7F) {
        ts.tv_nsec = static_cast<long>(stmin) * 1000000L;
    } else if (stmin >= 0xF1 && stmin <= 0xF9) {
        ts.tv_nsec = static_cast<long>(stmin - 0xF0) * 100000L;
    } else {
        stmin = 0x7F;
        ts.tv_nsec = 127000000L;
    }
    if (stored)
        *stored = stmin;
    return ts;
}

extern "C" int isotp_handler_append(isotp_connection *conn) {
    if (!isotp_handler_list) {
        isotp_handler_list = static_cast<isotp_list *>(calloc(1, sizeof(isotp_list)));
        if (!isotp_handler_list) {
            FA_LOG(FA_LOG_ERR, "Memory Allocation failed\n");
            return -1;
        }
        FA_LOG(FA_LOG_D2BG, "Handler Initialized Successfully\n");
    }
    conn->next = nullptr;
    conn->prev = isotp_handler_list->last;
    if (isotp_handler_list->last)
        isotp_handler_list->last->next = conn;
    else
        isotp_handler_list->first = conn;
    isotp_handler_list->last = conn;
    return 0;
}

extern "C" void list_unlink(isotp_list *list, isotp_connection *conn) {
    if (conn->prev)
        conn->prev->next = conn->next;
    else
        list->first = conn->next;
    if (conn->next)
        conn->next->prev = conn->prev;
    else
        list->last = conn->prev;
    conn->next = conn->prev = nullptr;
}

extern "C" int remove_from_handler(int conn) {
    isotp_connection *c = nullptr;
    Binding binding {0, {}};
    {
        std::lock_guard<std::mutex> lock(list_lock);
        if (!isotp_handler_list)
            return -1;
        if (!isotp_handler_list->first) {
            free(isotp_handler_list);
            isotp_handler_list = nullptr;
            return -1;
        }
        c = find_locked(conn);
        if (!c)
            return 0;
        list_unlink(isotp_handler_list, c);
        if (auto it = bindings.find(c->sock); it != bindings.end()) {
            binding = it->second;
            bindings.erase(it);
        }
    }
    if (!park_socket(c, binding))
        close(c->sock);
    free(c);
    return 0;
}

extern "C" int isotp_close(int conn) { return remove_from_handler(conn); }

extern "C" int find_handler(uint32_t req_id, uint32_t resp_id) {
    std::lock_guard<std::mutex> lock(list_lock);
    if (!isotp_handler_list)
        return 0;
    for (isotp_connection *c = isotp_handler_list->first; c; c = c->next)
        if (c->cfg_req_id == req_id && c->cfg_resp_id == resp_id)
            return 1;
    return 0;
}

extern "C" isotp_connection *find_handler_from_fd(int conn) {
    std::lock_guard<std::mutex> lock(list_lock);
    if (!isotp_handler_list)
        return nullptr;
    isotp_connection *c = find_locked(conn);
    if (!c)
        FA_LOG(FA_LOG_ERR, "Handler not found\n");
    return c;
}

namespace {
uint32_t with_format_flag(uint32_t id) { return id >= 0x800 ? (id | CAN_EFF_FLAG) : id; }

int register_connection(int sock, const char *ifname, uint32_t req_id, uint32_t resp_id, int ifindex) {
    auto *c = static_cast<isotp_connection *>(calloc(1, sizeof(isotp_connection)));
    if (!c) {
        FA_LOG(FA_LOG_ERR, "Memory Allocation Failed\n");
        return -1;
    }
    FA_LOG(FA_LOG_D2BG, "Connection object created successfully\n");
    c->sock = sock;
    c->ifname = ifname;
    c->cfg_req_id = req_id;
    c->cfg_resp_id = resp_id;
    c->tx_id = with_format_flag(req_id);
    c->rx_id = with_format_flag(resp_id);
    c->ll.mtu = CAN_MTU;
    c->ll.tx_dl = CAN_MAX_DLEN;
    c->rx_state = ISOTP_IDLE;
    std::lock_guard<std::mutex> lock(list_lock);
    // Checked again under the lock: another thread may have registered the pair while the port opened.
    for (isotp_connection *o = isotp_handler_list ? isotp_handler_list->first : nullptr; o; o = o->next) {
        if (o->cfg_req_id == req_id && o->cfg_resp_id == resp_id) {
            FA_LOG(FA_LOG_ERR, "Req ID and Response ID already Registered\n");
            free(c);
            return -1;
        }
    }
    if (isotp_handler_append(c) != 0) {
        free(c);
        return -1;
    }
    if (ifindex > 0) {
        Binding &b = bindings[sock];
        b.ifindex = ifindex;
        memset(b.ifname, 0, sizeof b.ifname);
        memcpy(b.ifname, ifname, strnlen(ifname, IFNAMSIZ - 1));
    }
    return sock;
}
}  // namespace

int isotp_attach_socket(int sock, const char *ifname, uint32_t req_id, uint32_t resp_id) {
    return register_connection(sock, ifname, req_id, resp_id, 0);
}

extern "C" int q7isotp_open(const char *ifname, uint32_t req_id, uint32_t resp_id) {
    if (!ifname) {
        FA_LOG(FA_LOG_ERR, "CAN Device name is NULL\n");
        return -1;
    }
    if (find_handler(req_id, resp_id)) {
        FA_LOG(FA_LOG_ERR, "Req ID and Response ID already Registered\n");
        return -1;
    }
    int ifindex = 0;
    int sock = keep_idle.load() ? take_idle_socket(ifname, resp_id, &ifindex) : -1;
    if (sock < 0) {
        sock = open_can_port(ifname, resp_id);
        if (sock < 0) {
            FA_LOG(FA_LOG_ERR, "Unable to open CAN Device\n");
            return -1;
        }
        if (keep_idle.load())
            ifindex = interface_index(sock, ifname);
    }
    int conn = register_connection(sock, ifname, req_id, resp_id, ifindex);
    if (conn < 0)
        close(sock);
    return conn;
}

extern "C" int q7isotp_set_option(int conn, int option, const void *value) {
    isotp_connection *c = find_handler_from_fd(conn);
    if (!c) {
        FA_LOG(FA_LOG_ERR, "Connection not established\n");
        return -1;
    }
    if (!value) {
        FA_LOG(FA_LOG_ERR, "Operation not valid\n");
        return -1;
    }
    switch (option) {
    case ISOTP_OPT_GENERAL:
        memcpy(&c->opts, value, sizeof c->opts);
        return 0;
    case ISOTP_OPT_FLOW_CONTROL:
        memcpy(&c->fc, value, sizeof c->fc);
        return 0;
    case ISOTP_OPT_LINK_LAYER: {
        isotp_ll_opts ll;
        memcpy(&ll, value, sizeof ll);
        // A frame data length outside the CAN FD lengths would make the segmentation arithmetic wrap.
        if ((ll.mtu != CAN_MTU && ll.mtu != CANFD_MTU) || !valid_tx_dl(ll.tx_dl) ||
            (ll.mtu == CAN_MTU && ll.tx_dl != CAN_MAX_DLEN)) {
            FA_LOG(FA_LOG_ERR, "Invalid link layer option: mtu %u tx_dl %u\n", ll.mtu, ll.tx_dl);
            return -1;
        }
        c->ll = ll;
        set_canfd(c->sock);
        return 0;
    }
    default:
        FA_LOG(FA_LOG_ERR, "Operation not valid\n");
        return -1;
    }
}

extern "C" int q7isotp_send(int conn, const uint8_t *msg, uint32_t len) {
    isotp_connection *c = find_handler_from_fd(conn);
    if (!c) {
        FA_LOG(FA_LOG_ERR, "Connection not established\n");
        return -1;
    }
    if (len > ISOTP_MAX_MSG) {
        // The first frame's 12-bit length would wrap.
        FA_LOG(FA_LOG_ERR, "Message too long: %u bytes, at most %d\n", len, ISOTP_MAX_MSG);
        return -1;
    }
    if (len > 0 && !msg)
        return -1;
    uint8_t frame[CANFD_MAX_DLEN];
    const uint32_t tx_dl = c->ll.tx_dl;

    if (len <= 7) {
        frame[0] = static_cast<uint8_t>(len);
        if (len)
            memcpy(frame + 1, msg, len);
        return send_frame(c, frame, len + 1, 8) == 0 ? static_cast<int>(len) : -1;
    }
    if (tx_dl >= len + 2) {
        frame[0] = 0x00;
        frame[1] = static_cast<uint8_t>(len);
        memcpy(frame + 2, msg, len);
        return send_frame(c, frame, len + 2, rounded_frame_len(len + 2)) == 0 ? static_cast<int>(len) : -1;
    }

    frame[0] = static_cast<uint8_t>(0x10 | ((len >> 8) & 0x0F));
    frame[1] = static_cast<uint8_t>(len & 0xFF);
    uint32_t sent = tx_dl - 2;
    memcpy(frame + 2, msg, sent);
    if (send_to_can(c, static_cast<uint8_t>(tx_dl), frame) != 0)
        return -1;
    if (wait_flow_control(c) != 0)
        return -1;

    uint32_t block = 0;
    uint8_t seq = 1;
    while (sent < len) {
        uint32_t chunk = len - sent < tx_dl - 1 ? len - sent : tx_dl - 1;
        frame[0] = static_cast<uint8_t>(0x20 | (seq & 0x0F));
        memcpy(frame + 1, msg + sent, chunk);
        if (c->peer_stmin != 0)
            sleep_for(c->stmin_delay);
        if (send_frame(c, frame, chunk + 1, static_cast<uint8_t>(tx_dl)) != 0)
            return -1;
        sent += chunk;
        ++seq;
        ++block;
        if (sent < len && c->peer_bs != 0 && block >= c->peer_bs) {
            if (wait_flow_control(c) != 0)
                return -1;
            block = 0;
        }
    }
    return static_cast<int>(len);
}

extern "C" int q7isotp_recv(int conn, uint8_t *buf, uint32_t *len, uint32_t timeout_ms) {
    isotp_connection *c = find_handler_from_fd(conn);
    if (!c) {
        FA_LOG(FA_LOG_ERR, "Connection not established\n");
        return -1;
    }
    if (!buf || !len) {
        FA_LOG(FA_LOG_ERR, "Invalid parameter\n");
        return -1;
    }
    const uint64_t start = mono_ns();
    const uint64_t timeout_ns = static_cast<uint64_t>(timeout_ms) * 1000000ULL;
    FA_LOG(FA_LOG_D2BG, "Rx State: %s\n", state_name(c->rx_state));
    uint32_t total = 0, received = 0, block = 0;
    uint8_t expected_seq = 1;
    canfd_frame frame;

    while (c->rx_state != ISOTP_DONE) {
        // Waits in steps of at most 500 microseconds, the last one ending at the deadline itself.
        const uint64_t elapsed = mono_ns() - start;
        const uint64_t left = elapsed < timeout_ns ? timeout_ns - elapsed : 0;
        int r = q7_can_ll_rx_within(c, reinterpret_cast<uint8_t *>(&frame), left < 500000 ? left : 500000);
        if (r < 0) {
            FA_LOG(FA_LOG_ERR, "Read error\n");
            return fail_receive(c);
        }
        if (r == 1) {
            if (mono_ns() - start < timeout_ns)
                continue;
            FA_LOG(FA_LOG_D2BG, "Unable to read tiemout\n");
            return fail_receive(c);
        }
        const uint32_t flen = frame.len > CANFD_MAX_DLEN ? CANFD_MAX_DLEN : frame.len;
        const uint8_t *d = frame.data;
        switch (d[0] >> 4) {
        case 0: {
            uint32_t n, off;
            if (flen > 8) {
                n = (static_cast<uint32_t>(d[0] & 0x0F) << 8) | d[1];
                off = 2;
            } else {
                n = d[0];
                off = 1;
            }
            if (flen < off || n > flen - off) {
                FA_LOG(FA_LOG_ERR, "Invalid single frame length %u in a frame of %u bytes\n", n, flen);
                return fail_receive(c);
            }
            if (n)
                memcpy(buf, d + off, n);
            *len = n;
            total = received = n;
            c->ff_flag = 0;
            c->rx_state = ISOTP_DONE;
            break;
        }
        case 1: {
            total = (static_cast<uint32_t>(d[0] & 0x0F) << 8) | d[1];
            // A length of 0 announces an escaped 32-bit length, which a message here never has.
            if (flen < 2 || total == 0 || total < flen - 2) {
                FA_LOG(FA_LOG_ERR, "Invalid first frame length %u in a frame of %u bytes\n", total, flen);
                return fail_receive(c);
            }
            *len = total;
            received = flen - 2;
            memcpy(buf, d + 2, received);
            c->ff_flag = 1;
            c->rx_state = ISOTP_ONGOING;
            expected_seq = 1;
            if (isotp_ff_fc_delay_ns > 0)
                sleep_for({0, isotp_ff_fc_delay_ns});
            (void)send_flow_control(c);
            block = 0;
            if (received == total)
                c->rx_state = ISOTP_DONE;
            break;
        }
        case 2: {
            if (!c->ff_flag) {
                FA_LOG(FA_LOG_ERR, "Wrong frame received\n");
                return fail_receive(c);
            }
            uint8_t seq = d[0] & 0x0F;
            if (seq != (expected_seq & 0x0F)) {
                FA_LOG(FA_LOG_ERR, "Wrong Sequence received %d %d\n", seq, expected_seq & 0x0F);
                c->ff_flag = 0;
                c->rx_state = ISOTP_IDLE;
                FA_LOG(FA_LOG_ERR, "Unable to read\n");
                return -1;
            }
            ++expected_seq;
            uint32_t avail = flen > 0 ? flen - 1 : 0;
            uint32_t missing = total - received;
            uint32_t n = avail < missing ? avail : missing;
            if (n)
                memcpy(buf + received, d + 1, n);
            received += n;
            ++block;
            if (received == total) {
                c->rx_state = ISOTP_DONE;
            } else if (c->fc.bs != 0 && block >= c->fc.bs) {
                (void)send_flow_control(c);
                block = 0;
            }
            break;
        }
        default: {
            FA_LOG(FA_LOG_ERR, "Non-ISOTP Frame received\n");
            char hex[1025];
            size_t pos = 0;
            for (uint32_t i = 0; i < flen && pos + 2 < sizeof hex; ++i, pos += 2)
                snprintf(hex + pos, sizeof hex - pos, "%02X", d[i]);
            hex[pos] = '\0';
            FA_LOG(FA_LOG_INFO, "Non-ISOTP Frame: canid %X %s", frame.can_id, hex);
            return fail_receive(c);
        }
        }
        // The deadline bounds the whole message, also while frames keep coming without completing one.
        if (c->rx_state != ISOTP_DONE && mono_ns() - start > timeout_ns) {
            FA_LOG(FA_LOG_D2BG, "Unable to read tiemout\n");
            return fail_receive(c);
        }
    }
    FA_LOG(FA_LOG_D2BG, "Rx State: %s to %s\n", state_name(c->rx_state), "IDLE");
    c->rx_state = ISOTP_IDLE;
    c->ff_flag = 0;
    return 0;
}
