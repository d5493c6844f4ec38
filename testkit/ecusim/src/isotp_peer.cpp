/*
 * Runs the simulator's side of ISO-TP on a raw SocketCAN socket. CanLink opens, filters and binds
 * the socket and moves single classic or FD frames, and IsoTpPeer works on top of it. Received
 * frames go one at a time through feed, which either completes a request from a single frame or
 * collects a first frame and its consecutive frames in rx_, sending flow control as the settings
 * ask. Answers go through send, which picks a single frame, an FD single frame with an escaped
 * length, or a first frame followed by consecutive frames paced by the tester's flow control.
 * Reassembly state lives in the rx_ fields between feed calls.
 */
#include "isotp_peer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ecusim {

// Rounds n up to the next valid CAN FD data length; for example, n = 13 gives 16. Values above 64
// also give 64, so callers must keep n within one frame.
uint8_t can_dl_for(size_t n) {
    static const uint8_t dls[] = {8, 12, 16, 20, 24, 32, 48, 64};
    for (uint8_t dl : dls)
        if (n <= dl)
            return dl;
    return 64;
}

// Identifiers that do not fit 11 bits get CAN_EFF_FLAG so that they go out as 29-bit frames; for
// example, 0x18DA10F1 gets the flag and 0x7E8 stays standard.
uint32_t wire_id(uint32_t configured) { return configured >= 0x800 ? (configured | CAN_EFF_FLAG) : configured; }

CanLink::~CanLink() {
    if (fd_ >= 0)
        close(fd_);
}

// If a later step fails, fd_ stays open, and the destructor closes it.
bool CanLink::open(const std::string &iface, const std::vector<uint32_t> &ids, bool fd_frames, std::string &error) {
    fd_ = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd_ < 0) {
        error = std::string("CAN socket: ") + strerror(errno);
        return false;
    }
    std::vector<can_filter> filters;
    // The mask covers the 29 identifier bits but not the EFF flag bit, so each filter matches its
    // identifier in both standard and extended format.
    for (uint32_t id : ids)
        filters.push_back({id, CAN_EFF_MASK});
    int on = 1;
    // CAN_RAW_FD_FRAMES is requested only when FD is configured; without it the socket carries
    // only 16-byte classic frames.
    if (setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(),
                   static_cast<socklen_t>(filters.size() * sizeof(can_filter))) < 0 ||
        (fd_frames && setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) < 0)) {
        error = std::string("CAN socket options: ") + strerror(errno);
        return false;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    // if_nametoindex returns 0 for an unknown name, which the check below catches before bind.
    addr.can_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
    if (addr.can_ifindex == 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        error = "CAN interface " + iface + ": " + strerror(errno);
        return false;
    }
    return true;
}

// The frame is always built in the canfd_frame layout, whose first 16 bytes match a classic
// can_frame, so writing CAN_MTU bytes sends a classic frame with len as its DLC. len must be at
// most 64.
bool CanLink::send(uint32_t id, const uint8_t *data, uint8_t len, bool fd) {
    canfd_frame f{};
    f.can_id = id;
    f.len = len;
    memcpy(f.data, data, len);
    size_t size = fd ? CANFD_MTU : CAN_MTU;
    return ::write(fd_, &f, size) == static_cast<ssize_t>(size);
}

int CanLink::read(canfd_frame &frame, size_t &size, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    // An interrupted poll or read counts as "no frame", so the caller just loops and can check its
    // stop flag.
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (r == 0)
        return 0;
    memset(&frame, 0, sizeof frame);
    ssize_t n = ::read(fd_, &frame, sizeof frame);
    if (n < 0 && errno == EINTR)
        return 0;
    // Only complete 16- or 72-byte reads are frames. errno is set so that the caller's strerror
    // gives a meaning: ENETDOWN for end of file, EPROTO for a short read.
    if (n != CAN_MTU && n != CANFD_MTU) {
        errno = n == 0 ? ENETDOWN : (n < 0 ? errno : EPROTO);  // 0: the bus went away
        return -1;
    }
    size = static_cast<size_t>(n);
    // Clamping len to the frame type's maximum keeps feed from reading past the data it was given.
    uint8_t max = n == CANFD_MTU ? CANFD_MAX_DLEN : CAN_MAX_DLEN;
    if (frame.len > max)
        frame.len = max;
    return 1;
}

// The whole buffer is filled with the pad byte first, so the bytes from used up to dl go out as
// padding. For example, used 4 with dl 8 sends 4 data bytes and 4 pad bytes. used must not exceed
// dl.
bool IsoTpPeer::send_padded(const uint8_t *data, size_t used, uint8_t dl) {
    uint8_t buf[CANFD_MAX_DLEN];
    memset(buf, s_.pad, sizeof buf);
    memcpy(buf, data, used);
    return link_.send(wire_id(s_.tx_id), buf, dl, s_.fd);
}

// PCI 0x3N carries the status in the low nibble (0 continue, 1 wait, 2 overflow), followed by the
// configured block size and STmin, always in an 8-byte frame.
void IsoTpPeer::send_flow_status(uint8_t status) {
    uint8_t fc[3] = {static_cast<uint8_t>(0x30 | status), s_.bs, s_.stmin};
    send_padded(fc, sizeof fc, 8);
}

// Sends fc_waits WAIT frames with a sleep after each one, then continue-to-send. For example, 2
// waits with a 10 ms gap give WAIT, 10 ms, WAIT, 10 ms, CTS. An interrupted sleep resumes with the
// time that remains.
void IsoTpPeer::send_flow_control() {
    for (int i = 0; i < s_.fc_waits; ++i) {
        send_flow_status(1);
        timespec ts{s_.fc_wait_gap_ms / 1000, (s_.fc_wait_gap_ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }
    send_flow_status(0);
}

bool IsoTpPeer::feed(const canfd_frame &frame, size_t size, Bytes &msg, bool &functional, std::string &problem) {
    uint32_t id = frame.can_id & CAN_EFF_MASK;
    // A frame counts as functional only when a functional identifier is configured and differs
    // from rx_id; frames on any other identifier are dropped without a problem text.
    functional = s_.functional_id && id == s_.functional_id && id != s_.rx_id;
    if (id != s_.rx_id && !functional)
        return false;
    const uint8_t *d = frame.data;
    size_t n = frame.len;
    if (n == 0) {
        problem = "empty frame";
        return false;
    }
    switch (d[0] & 0xF0) {
    // A single frame keeps its length in the low nibble. On a 72-byte read with more than 8 bytes,
    // a nibble of 0 means the length is in d[1]; for example, 00 0A gives 10 bytes from offset 2.
    case 0x00: {
        size_t len = d[0] & 0x0F, off = 1;
        if (len == 0 && size == CANFD_MTU && n > 8) {
            len = d[1];
            off = 2;
        }
        if (len == 0 || off + len > n) {
            problem = "single frame with a bad length";
            return false;
        }
        // A valid single frame abandons any segmented message that was half received.
        rx_active_ = false;
        msg.assign(d + off, d + off + len);
        return true;
    }
    case 0x10: {
        if (functional) {
            problem = "first frame on the functional identifier";
            return false;
        }
        // The 12-bit total must exceed what the first frame itself carries, or the message would
        // have fit a single frame. For example, an 8-byte first frame holds 6 bytes, so a total of
        // 6 is refused and 20 is accepted.
        size_t total = (static_cast<size_t>(d[0] & 0x0F) << 8) | d[1];
        if (n < 8 || total <= n - 2) {
            problem = "first frame with a bad length";
            return false;
        }
        // With fc_overflow set, every first frame is answered with OVERFLOW and nothing is
        // collected.
        if (s_.fc_overflow) {
            rx_active_ = false;
            send_flow_status(2);
            problem = "first frame answered with OVERFLOW";
            return false;
        }
        // All payload bytes of the first frame are kept, and the first consecutive frame must
        // carry sequence number 1.
        rx_.assign(d + 2, d + n);
        rx_total_ = total;
        rx_sn_ = 1;
        rx_block_ = 0;
        rx_active_ = true;
        send_flow_control();
        return false;
    }
    case 0x20: {
        if (!rx_active_) {
            problem = "consecutive frame without a first frame";
            return false;
        }
        // A sequence mismatch drops the whole message, so the frames that follow are refused as
        // lacking a first frame.
        if ((d[0] & 0x0F) != rx_sn_) {
            problem = "consecutive frame out of sequence";
            rx_active_ = false;
            return false;
        }
        // Sequence numbers wrap from 15 to 0.
        rx_sn_ = static_cast<uint8_t>((rx_sn_ + 1) & 0x0F);
        // take stops at the bytes still missing, so the last frame's padding is not added. For
        // example, with a total of 18 and 8-byte frames: 6 bytes, then 13, then min(7, 5) = 5.
        size_t take = std::min(n - 1, rx_total_ - rx_.size());
        rx_.insert(rx_.end(), d + 1, d + 1 + take);
        if (rx_.size() == rx_total_) {
            rx_active_ = false;
            msg.swap(rx_);
            rx_.clear();
            return true;
        }
        // After every bs consecutive frames, a fresh flow control is sent, including any WAIT
        // frames. A bs of 0 means the first flow control covers the whole message.
        if (s_.bs && ++rx_block_ == s_.bs) {
            rx_block_ = 0;
            send_flow_control();
        }
        return false;
    }
    default:
        return false;  // a stray flow control: nothing to do
    }
}

// Waits up to 1000 ms for a flow control on rx_id. Other frames are skipped without resetting the
// clock, while each WAIT restarts the full second, with no limit on the number of WAITs. Statuses
// 2 to 15 all end the send.
bool IsoTpPeer::await_flow_control(uint8_t &bs, uint8_t &stmin, std::string &problem) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= 1000) {
            problem = "no flow control from the tester";
            return false;
        }
        canfd_frame f;
        size_t size;
        int r = link_.read(f, size, static_cast<int>(1000 - waited));
        if (r < 0) {
            problem = "read error while waiting for flow control";
            return false;
        }
        if (r == 0 || (f.can_id & CAN_EFF_MASK) != s_.rx_id || f.len < 3 || (f.data[0] & 0xF0) != 0x30)
            continue;
        switch (f.data[0] & 0x0F) {
        case 0: bs = f.data[1]; stmin = f.data[2]; return true;
        case 1: clock_gettime(CLOCK_MONOTONIC, &start); continue;  // wait: the timer starts again
        default: problem = "tester refused the message (overflow)"; return false;
        }
    }
}

namespace {
// Decodes STmin: 0x00 to 0x7F are milliseconds and 0xF1 to 0xF9 are 100 to 900 µs; every other
// value waits the longest time, 127 ms. For example, 0xF3 gives 300 µs and 0x80 gives 127 ms.
void pause_for_stmin(uint8_t stmin) {
    long ns;
    if (stmin <= 0x7F)
        ns = stmin * 1000000L;
    else if (stmin >= 0xF1 && stmin <= 0xF9)
        ns = (stmin - 0xF0) * 100000L;
    else
        ns = 127000000L;
    if (ns == 0)
        return;
    timespec ts{0, ns};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}
}  // namespace

bool IsoTpPeer::send(const Bytes &msg, std::string &problem) {
    const size_t dl = s_.fd ? s_.tx_dl : 8;
    // The first frame has only a 12-bit length, with no escaped form here, so 4095 bytes is the
    // most that can be sent.
    if (msg.size() > 4095) {
        problem = "answer longer than 4095 bytes";
        return false;
    }
    uint8_t buf[CANFD_MAX_DLEN];
    // Answers of up to 7 bytes always go as an 8-byte single frame, even on FD.
    if (msg.size() <= 7) {
        buf[0] = static_cast<uint8_t>(msg.size());
        memcpy(buf + 1, msg.data(), msg.size());
        return send_padded(buf, msg.size() + 1, 8) || (problem = "write failed", false);
    }
    // An FD single frame with an escaped length: a 20-byte answer with tx_dl 64 needs 22 bytes and
    // goes in a 24-byte frame.
    if (s_.fd && msg.size() + 2 <= dl) {
        buf[0] = 0;
        buf[1] = static_cast<uint8_t>(msg.size());
        memcpy(buf + 2, msg.data(), msg.size());
        return send_padded(buf, msg.size() + 2, can_dl_for(msg.size() + 2)) || (problem = "write failed", false);
    }
    // The first frame carries dl - 2 bytes. For example, a classic 100-byte answer sends 10 64 and
    // 6 bytes, then 94 bytes in 14 consecutive frames, the last one holding 3.
    buf[0] = static_cast<uint8_t>(0x10 | (msg.size() >> 8));
    buf[1] = static_cast<uint8_t>(msg.size());
    size_t pos = dl - 2;
    memcpy(buf + 2, msg.data(), pos);
    if (!send_padded(buf, dl, static_cast<uint8_t>(dl))) {
        problem = "write failed";
        return false;
    }
    uint8_t bs = 0, stmin = 0;
    if (!await_flow_control(bs, stmin, problem))
        return false;
    uint8_t sn = 1;
    unsigned in_block = 0;
    while (pos < msg.size()) {
        size_t take = std::min(dl - 1, msg.size() - pos);
        buf[0] = static_cast<uint8_t>(0x20 | sn);
        memcpy(buf + 1, msg.data() + pos, take);
        // The STmin pause comes before every consecutive frame, including the first one after each
        // flow control.
        pause_for_stmin(stmin);
        // On FD, a shorter last frame uses the smallest length that fits; classic frames are
        // always padded to 8.
        uint8_t frame_dl = s_.fd ? can_dl_for(take + 1) : 8;
        if (!send_padded(buf, take + 1, frame_dl)) {
            problem = "write failed";
            return false;
        }
        pos += take;
        sn = static_cast<uint8_t>((sn + 1) & 0x0F);
        // Waits for the next flow control only when data remains. The new flow control may change
        // bs and stmin for the following block.
        if (pos < msg.size() && bs && ++in_block == bs) {
            in_block = 0;
            if (!await_flow_control(bs, stmin, problem))
                return false;
        }
    }
    return true;
}

}  // namespace ecusim
