// canhub: the user-space CAN bus behind the preload library. Routes each frame to every other socket
// bound to the same interface whose filters match, writes a frame trace, and takes fault commands
// (drop, delay, corrupt) on a text control socket. One thread, one epoll loop.
//
// The kernel delivers a CAN frame in the writer's own system call; here every frame takes one more hop
// through this process. To keep that hop from adding a thread wake-up per frame, the loop keeps polling
// without sleeping for a short while after each frame (--spin, yielding the processor between polls)
// while the machine has a processor to spare; it reads the frames a socket has queued in one call and
// hands each receiver its frames in one call.
//
// With --bitrate NOMINAL[:DATA] each interface is a shared bus of that speed: a frame reaches its
// receivers only once its time on the wire has passed, and the frames of one interface follow one
// another (see frame_bits). Without it frames are forwarded as fast as the machine allows.
#include "hub_proto.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

uint64_t mono_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// One frame as written: 16 or 72 bytes.
struct Frame {
    uint8_t bytes[CANFD_MTU];
    uint8_t n = 0;
    Frame() = default;
    Frame(const uint8_t *p, size_t size) : n(static_cast<uint8_t>(size)) { memcpy(bytes, p, size); }
    const uint8_t *data() const { return bytes; }
    size_t size() const { return n; }
    uint8_t &operator[](size_t i) { return bytes[i]; }
};
constexpr size_t kMaxQueued = 65536;
constexpr int kBatch = 64;  // frames per receive or send call

// Default of --spin: how long the loop keeps polling after the last frame before it sleeps.
constexpr long kDefaultSpinUs = 200;

enum class ConnKind { Listener, ControlListener, New, Data, Control, Text };

struct Conn {
    Conn(ConnKind k, int f) : kind(k), fd(f) {}
    ConnKind kind;
    int fd;
    uint32_t id = 0;
    int32_t pid = 0;
    int32_t client_fd = -1;
    std::string name;
    canhub::SocketState state{};
    std::deque<Frame> out;
    bool want_out = false;
    bool pending = false;  // frames queued since the last flush
    bool closing = false;
    std::string label;     // process[pid]#descriptor
};

struct Sender {
    uint32_t id;
    int32_t pid;
    int32_t ifindex;
    bool loopback, recv_own;
    char ifname[IFNAMSIZ];
    const std::string *label;  // the sending connection's; only read before the next reap
};

struct Fault {
    enum Kind { Drop, Delay, Corrupt } kind;
    uint32_t id;
    long remaining;  // < 0: every frame
    uint64_t delay_us = 0;
    size_t byte = 0;
    uint8_t mask = 0;
};

struct Delayed {
    Sender sender;
    Frame frame;
    uint64_t sent_ns;
    std::string label;
    bool to_bus = false;  // held by a delay fault: goes on the bus when released (timed mode)
};

// A frame read from its writer's connection, waiting for its turn on the bus.
struct Incoming {
    Sender sender;
    std::string label;
    Frame frame;
    uint64_t sent_ns;
};

// Bit rates of the timed mode; nominal 0 = off.
struct BitRate {
    uint64_t nominal = 0, data = 0;
};

// Bits a frame occupies on the wire, split into those sent at the nominal rate and those sent at the
// data rate (only CAN FD frames with bit rate switch have any). Stuff bits are counted at their
// worst case, one per four bits of the stuffed fields.
//   classic: SOF + identifier/RTR/IDE/r0 (or the extended arbitration field) + DLC + data + CRC 15,
//            i.e. 34 + 8n bits (54 + 8n extended), plus their stuff bits, plus CRC delimiter, ACK,
//            EOF and interframe space (13 bits).
//   CAN FD:  arbitration up to BRS, 17 bits (36 extended) plus stuff bits, at the nominal rate; then
//            ESI + DLC + data (5 + 8n) plus stuff bits, stuff count 4 and CRC 17 (n <= 16) or 21
//            with their fixed stuff bits (one per four), at the data rate when BRS is set; CRC
//            delimiter, ACK, EOF and interframe space (13 bits) at the nominal rate.
//            n is the length rounded up to the next CAN FD frame size.
struct FrameBits {
    uint64_t nominal = 0, data = 0;
};
FrameBits frame_bits(const Frame &frame) {
    canfd_frame f{};
    memcpy(&f, frame.data(), std::min(frame.size(), sizeof f));
    bool ext = f.can_id & CAN_EFF_FLAG;
    constexpr uint64_t kTail = 13;  // CRC delimiter, ACK slot and delimiter, EOF, interframe space
    if (frame.size() != CANFD_MTU) {
        uint64_t n = (f.can_id & CAN_RTR_FLAG) ? 0 : std::min<uint64_t>(f.len, CAN_MAX_DLEN);
        uint64_t stuffed = (ext ? 54 : 34) + 8 * n;
        return {stuffed + (stuffed - 1) / 4 + kTail, 0};
    }
    static const uint8_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    uint64_t n = 64;
    for (uint8_t sz : sizes)
        if (sz >= f.len) {
            n = sz;
            break;
        }
    uint64_t arb = ext ? 36 : 17;
    uint64_t payload = 5 + 8 * n;
    uint64_t crc = 4 + (n <= 16 ? 17 : 21);  // with the stuff count
    uint64_t arb_bits = arb + arb / 4 + kTail;
    uint64_t data_bits = payload + payload / 4 + crc + (crc + 3) / 4;
    if (f.flags & CANFD_BRS)
        return {arb_bits, data_bits};
    return {arb_bits + data_bits, 0};
}

class Hub {
  public:
    Hub(std::string sock_path, std::string ctl_path, FILE *trace, long spin_us, BitRate rate)
        : sock_path_(std::move(sock_path)), ctl_path_(std::move(ctl_path)), trace_(trace), start_ns_(mono_ns()),
          spin_ns_(static_cast<uint64_t>(spin_us) * 1000ULL), rate_(rate) {}

    ~Hub() {
        if (timer_ >= 0)
            close(timer_);
    }

    // Whether polling without sleeping is worth a processor: on average at least one was idle over the
    // last quarter second (from /proc/stat, looked at no more often than that). On a machine without one,
    // a polling hub would only keep the very threads it waits for from running.
    bool spare_processor() {
        uint64_t now = mono_ns();
        if (now - load_checked_ns_ < 250000000ULL)
            return spare_;
        load_checked_ns_ = now;
        FILE *f = fopen("/proc/stat", "re");
        unsigned long long v[8] = {};
        int n = f ? fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                           &v[5], &v[6], &v[7])
                  : 0;
        if (f)
            fclose(f);
        if (n != 8) {
            spare_ = false;
            return spare_;
        }
        unsigned long long idle = v[3] + v[4], total = 0;
        for (unsigned long long x : v)
            total += x;
        if (prev_total_ && total > prev_total_) {
            long cpus = sysconf(_SC_NPROCESSORS_ONLN);
            double idle_cpus = static_cast<double>(idle - prev_idle_) / static_cast<double>(total - prev_total_) *
                               static_cast<double>(cpus > 0 ? cpus : 1);
            spare_ = idle_cpus >= 1.0;
        }
        prev_idle_ = idle;
        prev_total_ = total;
        return spare_;
    }

    int run() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0 || !listen_on(sock_path_, ConnKind::Listener) || !listen_on(ctl_path_, ConnKind::ControlListener))
            return 1;
        if (rate_.nominal) {
            // Frames on a timed bus are due every few hundred microseconds: epoll's milliseconds are
            // too coarse, a timer wakes the loop when the next one is due.
            timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = timer_;
            if (timer_ < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &ev) < 0) {
                perror("canhub: timerfd");
                return 1;
            }
        }
        trace_line("# canhub trace: time_us iface sender id CC|FD len data [fault]\n");
        epoll_event events[64];
        uint64_t spin_until = 0;
        while (!stop_requested) {
            // Every frame written before this moment is readable by now, unless its writer is still
            // inside the write that stamped it; frames stamped later wait for the next round.
            round_ns_ = mono_ns();
            cap_ns_ = UINT64_MAX;
            arm_timer();
            int timeout = incoming_.empty() ? next_timeout_ms() : 0;
            bool spinning = spin_ns_ && mono_ns() < spin_until && spare_processor();
            if (spinning)
                timeout = 0;
            else if (timeout != 0)
                flush_trace();
            int n = epoll_wait(ep_, events, 64, timeout);
            if (n < 0 && errno != EINTR) {
                perror("canhub: epoll_wait");
                return 1;
            }
            for (int i = 0; i < n; ++i)
                handle(events[i]);
            put_on_bus(std::min(round_ns_, cap_ns_));
            release_delayed();
            flush_out();
            reap();
            if (n > 0)
                spin_until = mono_ns() + spin_ns_;
            else if (spinning)
                sched_yield();  // whoever shares this processor runs first
        }
        put_on_bus(UINT64_MAX);  // in the trace, every frame read
        flush_trace();
        unlink(sock_path_.c_str());
        unlink(ctl_path_.c_str());
        return 0;
    }

  private:
    bool listen_on(const std::string &path, ConnKind kind) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string tmp = path + ".new";
        if (fd < 0 || tmp.size() >= sizeof addr.sun_path) {
            fprintf(stderr, "canhub: socket path too long: %s\n", path.c_str());
            return false;
        }
        memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
        unlink(tmp.c_str());
        // Bound and listening under a temporary name, then renamed: a client that sees the path can connect.
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 128) < 0 ||
            rename(tmp.c_str(), path.c_str()) < 0) {
            fprintf(stderr, "canhub: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
        add(std::make_unique<Conn>(kind, fd), EPOLLIN);
        return true;
    }

    void add(std::unique_ptr<Conn> c, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = c->fd;
        epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
        conns_[c->fd] = std::move(c);
    }

    void handle(const epoll_event &ev) {
        if (ev.data.fd == timer_ && timer_ >= 0) {
            uint64_t ticks;  // the loop releases whatever is due after the round
            if (read(timer_, &ticks, sizeof ticks) < 0 && errno != EAGAIN)
                perror("canhub: timerfd read");
            return;
        }
        auto it = conns_.find(ev.data.fd);
        if (it == conns_.end())
            return;
        Conn &c = *it->second;
        switch (c.kind) {
        case ConnKind::Listener:
        case ConnKind::ControlListener: accept_on(c); return;
        default: break;
        }
        if (ev.events & EPOLLOUT)
            drain(c);
        if (ev.events & EPOLLIN) {
            if (c.kind == ConnKind::Data)
                read_frames(c);
            else
                for (int i = 0; i < 64 && !c.closing; ++i)
                    if (!read_one(c))
                        break;
        }
        if ((ev.events & (EPOLLHUP | EPOLLERR)) && !(ev.events & EPOLLIN))
            close_later(c);
    }

    void close_later(Conn &c) {
        if (!c.closing) {
            c.closing = true;
            closing_.push_back(c.fd);
        }
    }

    void accept_on(Conn &l) {
        for (;;) {
            int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            int big = 4 << 20;
            if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) < 0)
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            add(std::make_unique<Conn>(l.kind == ConnKind::Listener ? ConnKind::New : ConnKind::Text, fd),
                EPOLLIN);
        }
    }

    // Reads the frames a data connection has queued, a batch per call, at most a few batches so that
    // one busy writer does not hold up the others: false when nothing more is to be read now.
    bool read_frames(Conn &c) {
        constexpr size_t kMsgSize = sizeof(canhub::DataHeader) + CANFD_MTU;
        uint8_t buf[kBatch][kMsgSize + 1];  // one byte more: a longer message shows as too long
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        for (int round = 0; round < 4 && !c.closing; ++round) {
            memset(msgs, 0, sizeof msgs);
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {buf[i], sizeof buf[i]};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(c.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    close_later(c);
                return false;
            }
            for (int i = 0; i < n; ++i) {
                if (msgs[i].msg_len == 0) {  // the writer closed its end
                    close_later(c);
                    return false;
                }
                on_frame(c, buf[i], msgs[i].msg_len);
            }
            if (n < kBatch)
                return false;
        }
        // Its later frames were written after this one: none of another writer's frames written
        // after it may go first.
        if (!c.closing && last_sent_ns_ < cap_ns_)
            cap_ns_ = last_sent_ns_;
        return true;
    }

    // Reads one message of a connection: false when nothing more is to be read now.
    bool read_one(Conn &c) {
        if (c.kind == ConnKind::Data)
            return read_frames(c);
        uint8_t buf[sizeof(canhub::SocketState) + 64];
        ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return false;
        if (n == 0) {
            close_later(c);
            return false;
        }
        switch (c.kind) {
        case ConnKind::New: greet(c, buf, static_cast<size_t>(n)); break;
        case ConnKind::Data: on_frame(c, buf, static_cast<size_t>(n)); break;
        case ConnKind::Control: on_state(c, buf, static_cast<size_t>(n)); break;
        case ConnKind::Text: on_command(c, std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n))); break;
        default: break;
        }
        return true;
    }

    void greet(Conn &c, const uint8_t *buf, size_t n) {
        canhub::Hello hello{};
        if (n != sizeof hello) {
            close_later(c);
            return;
        }
        memcpy(&hello, buf, sizeof hello);
        if (hello.magic != canhub::kMagic ||
            (hello.kind != canhub::Kind::Data && hello.kind != canhub::Kind::Control)) {
            close_later(c);
            return;
        }
        c.kind = hello.kind == canhub::Kind::Data ? ConnKind::Data : ConnKind::Control;
        c.pid = hello.pid;
        c.client_fd = hello.fd;
        c.name.assign(hello.name, strnlen(hello.name, sizeof hello.name));
        c.label = c.name + "[" + std::to_string(c.pid) + "]#" + std::to_string(c.client_fd);
        if (c.kind == ConnKind::Data) {
            c.id = next_id_++;
            by_id_[c.id] = c.fd;
            c.state.loopback = 1;
            c.state.nfilters = 1;  // a fresh socket receives everything
        }
        canhub::Welcome w{canhub::kMagic, c.id};
        send(c.fd, &w, sizeof w, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void on_state(Conn &c, const uint8_t *buf, size_t n) {
        canhub::Reply reply{canhub::kMagic, 0};
        canhub::SocketState st{};
        const size_t head = offsetof(canhub::SocketState, filters);
        if (n < head) {
            reply.err = EPROTO;
        } else {
            memcpy(&st, buf, std::min(n, sizeof st));
            auto it = by_id_.find(st.id);
            if (st.magic != canhub::kMagic || st.nfilters > CAN_RAW_FILTER_MAX ||
                n != head + st.nfilters * sizeof(can_filter) || it == by_id_.end()) {
                reply.err = EPROTO;
            } else {
                Conn &data = *conns_[it->second];
                data.state = st;
                if (st.bound)
                    trace_socket(data);
            }
        }
        send(c.fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void trace_socket(const Conn &c) {
        std::ostringstream o;
        o << "# " << stamp() << " socket " << c.label << " on " << c.state.ifname << " fd_frames=" << int(c.state.fd_frames)
          << " filters=";
        char f[40];
        for (uint32_t i = 0; i < c.state.nfilters && i < 8; ++i) {
            snprintf(f, sizeof f, "%s%X/%X", i ? "," : "", c.state.filters[i].can_id, c.state.filters[i].can_mask);
            o << f;
        }
        if (c.state.nfilters == 0)
            o << "none";
        o << "\n";
        trace_line(o.str());
    }

    // Takes a frame as its writer's socket stood; the kernel delivers frames in the order they were
    // written, whichever socket wrote them, so put_on_bus sends them on by their write time.
    void on_frame(Conn &c, const uint8_t *buf, size_t n) {
        canhub::DataHeader h{};
        if (n != sizeof h + CAN_MTU && n != sizeof h + CANFD_MTU)
            return;
        memcpy(&h, buf, sizeof h);
        Incoming in{{c.id, c.pid, c.state.ifindex, c.state.loopback != 0, c.state.recv_own != 0, {}, nullptr},
                    c.label, Frame(buf + sizeof h, n - sizeof h), h.sent_ns};
        memcpy(in.sender.ifname, c.state.ifname, sizeof in.sender.ifname);
        in.sender.ifname[IFNAMSIZ - 1] = '\0';
        incoming_.push_back(std::move(in));
        last_sent_ns_ = h.sent_ns;
    }

    // Sends on, in write order, the frames written before the given time (all of them with UINT64_MAX).
    void put_on_bus(uint64_t before) {
        if (incoming_.empty())
            return;
        std::stable_sort(incoming_.begin(), incoming_.end(),
                         [](const Incoming &a, const Incoming &b) { return a.sent_ns < b.sent_ns; });
        size_t i = 0;
        for (; i < incoming_.size() && (before == UINT64_MAX || incoming_[i].sent_ns < before); ++i) {
            incoming_[i].sender.label = &incoming_[i].label;
            on_wire(incoming_[i].sender, incoming_[i].frame, incoming_[i].sent_ns);
        }
        incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<long>(i));
    }

    void on_wire(const Sender &s, Frame frame, uint64_t sent_ns) {
        canhub::DataHeader h{sent_ns};
        ++frames_;
        canid_t id;
        memcpy(&id, frame.data(), sizeof id);
        std::string mark;
        for (auto f = faults_.begin(); f != faults_.end(); ++f) {
            if ((f->id & CAN_EFF_MASK) != (id & CAN_EFF_MASK))
                continue;
            bool once = f->remaining > 0;
            if (f->kind == Fault::Drop) {
                trace_frame(s, frame, h.sent_ns, " ! dropped");
                ++dropped_;
                consume(f, once);
                return;
            }
            if (f->kind == Fault::Corrupt) {
                size_t at = offsetof(canfd_frame, data) + f->byte;
                if (at < frame.size())
                    frame[at] ^= f->mask;
                mark += " ! corrupted";
                consume(f, once);
                break;
            }
        }
        for (auto f = faults_.begin(); f != faults_.end(); ++f) {
            if (f->kind != Fault::Delay || (f->id & CAN_EFF_MASK) != (id & CAN_EFF_MASK))
                continue;
            uint64_t due = mono_ns() + f->delay_us * 1000ULL;
            trace_frame(s, frame, h.sent_ns, mark + " ! delayed " + std::to_string(f->delay_us) + "us");
            Delayed d{s, frame, h.sent_ns, *s.label, rate_.nominal != 0};
            d.sender.label = nullptr;  // the sender may be gone when the frame is released
            delayed_.emplace(due, std::move(d));
            consume(f, f->remaining > 0);
            return;
        }
        trace_frame(s, frame, h.sent_ns, mark);
        if (rate_.nominal)
            put_on_bus(s, frame, std::min(h.sent_ns, mono_ns()), *s.label);
        else
            route(s, frame);
    }

    // Timed mode: the frame starts when the writer wrote it or when the interface's previous frame
    // ends, whichever is later, and reaches its receivers when its last bit has been sent.
    void put_on_bus(const Sender &s, const Frame &frame, uint64_t start_ns, const std::string &label) {
        FrameBits bits = frame_bits(frame);
        uint64_t &free_ns = bus_free_ns_[s.ifindex];
        uint64_t start = std::max(start_ns, free_ns);
        uint64_t end = start + bits.nominal * 1000000000ULL / rate_.nominal +
                       (bits.data ? bits.data * 1000000000ULL / rate_.data : 0);
        free_ns = end;
        Delayed d{s, frame, start_ns, label, false};
        d.sender.label = nullptr;
        delayed_.emplace(end, std::move(d));  // equal times keep their order
    }

    void arm_timer() {
        if (timer_ < 0)
            return;
        uint64_t due = delayed_.empty() ? 0 : delayed_.begin()->first;
        if (due == armed_ns_)
            return;
        armed_ns_ = due;
        itimerspec its{};  // zero disarms
        if (due) {
            its.it_value.tv_sec = static_cast<time_t>(due / 1000000000ULL);
            its.it_value.tv_nsec = static_cast<long>(due % 1000000000ULL);
        }
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &its, nullptr);
    }

    void consume(std::vector<Fault>::iterator f, bool counted) {
        if (counted && --f->remaining == 0)
            faults_.erase(f);
    }

    static bool filters_match(const canhub::SocketState &st, canid_t id) {
        // As the kernel does: a filter whose mask holds the error flag selects error frames, by the
        // mask's other bits, and never a data frame.
        if (id & CAN_ERR_FLAG) {
            if (id & CAN_ERR_MASK & st.err_mask)
                return true;
            for (uint32_t i = 0; i < st.nfilters; ++i)
                if ((st.filters[i].can_mask & CAN_ERR_FLAG) && (id & st.filters[i].can_mask & CAN_ERR_MASK))
                    return true;
            return false;
        }
        if (st.nfilters == 0)
            return false;
        bool join = st.join_filters && st.nfilters > 1;
        for (uint32_t i = 0; i < st.nfilters; ++i) {
            canid_t fid = st.filters[i].can_id;
            canid_t mask = st.filters[i].can_mask;
            bool err_filter = mask & CAN_ERR_FLAG;
            bool inv = fid & CAN_INV_FILTER;
            fid &= ~CAN_INV_FILTER;
            // As the kernel does: an extended-only mask on a standard identifier looks at 11 bits.
            if ((mask & CAN_EFF_FLAG) && !(fid & CAN_EFF_FLAG))
                mask &= (CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG);
            bool hit = !err_filter && ((id & mask) == (fid & mask)) != inv;
            if (join && !hit)
                return false;
            if (!join && hit)
                return true;
        }
        return join;
    }

    void route(const Sender &s, const Frame &frame) {
        canid_t id;
        memcpy(&id, frame.data(), sizeof id);
        bool fd_frame = frame.size() == CANFD_MTU;
        for (auto &[fd, cp] : conns_) {
            Conn &r = *cp;
            if (r.kind != ConnKind::Data || !r.state.bound || r.closing)
                continue;
            if (r.state.ifindex != 0 && r.state.ifindex != s.ifindex)
                continue;
            if (r.id == s.id && !(s.loopback && s.recv_own))
                continue;
            if (r.id != s.id && r.pid == s.pid && !s.loopback)
                continue;  // loopback off: other sockets of the same process do not see it
            if (fd_frame && !r.state.fd_frames)
                continue;
            if (!filters_match(r.state, id))
                continue;
            deliver(r, frame);
        }
    }

    // Queues a frame for a receiver; flush_out sends what the loop's round queued.
    void deliver(Conn &r, const Frame &frame) {
        if (r.out.size() >= kMaxQueued) {
            ++overflows_;
            trace_line("# " + stamp() + " overflow: " + r.label + " does not read; frame dropped\n");
            return;
        }
        r.out.push_back(frame);
        if (!r.pending && !r.want_out) {
            r.pending = true;
            pending_.push_back(r.fd);
        }
    }

    void flush_out() {
        for (int fd : pending_) {
            auto it = conns_.find(fd);
            if (it == conns_.end())
                continue;
            it->second->pending = false;
            drain(*it->second);
        }
        pending_.clear();
    }

    // Sends a receiver's queued frames, a batch per call, until its socket is full.
    void drain(Conn &r) {
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        while (!r.out.empty() && !r.closing) {
            int count = 0;
            for (auto f = r.out.begin(); f != r.out.end() && count < kBatch; ++f, ++count) {
                iov[count] = {f->bytes, f->size()};
                msgs[count] = {};
                msgs[count].msg_hdr.msg_iov = &iov[count];
                msgs[count].msg_hdr.msg_iovlen = 1;
            }
            int n = sendmmsg(r.fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    close_later(r);
                break;
            }
            r.out.erase(r.out.begin(), r.out.begin() + n);
            if (n < count)
                break;
        }
        want_out(r, !r.out.empty() && !r.closing);
    }

    void want_out(Conn &r, bool on) {
        if (r.want_out == on)
            return;
        r.want_out = on;
        epoll_event ev{};
        ev.events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
        ev.data.fd = r.fd;
        epoll_ctl(ep_, EPOLL_CTL_MOD, r.fd, &ev);
    }

    int next_timeout_ms() const {
        if (delayed_.empty())
            return 1000;
        uint64_t now = mono_ns(), due = delayed_.begin()->first;
        if (due <= now)
            return 0;
        return static_cast<int>((due - now + 999999) / 1000000);
    }

    void release_delayed() {
        uint64_t now = mono_ns();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            Delayed d = std::move(delayed_.begin()->second);
            delayed_.erase(delayed_.begin());
            d.sender.label = &d.label;
            if (d.to_bus)
                put_on_bus(d.sender, d.frame, now, d.label);
            else
                route(d.sender, d.frame);
        }
    }

    void reap() {
        for (int fd : closing_) {
            auto it = conns_.find(fd);
            if (it == conns_.end())
                continue;
            if (it->second->kind == ConnKind::Data) {
                by_id_.erase(it->second->id);
                if (it->second->state.bound)
                    trace_line("# " + stamp() + " close " + it->second->label + "\n");
            }
            epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            conns_.erase(it);
        }
        closing_.clear();
    }

    // Fault and query commands, one per message; the answer is "ok ..." or "error: ...".
    void on_command(Conn &c, const std::string &line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string reply = "ok";
        auto parse_id = [](const std::string &t, uint32_t &id) {
            char *end = nullptr;
            unsigned long v = strtoul(t.c_str(), &end, 16);
            if (t.empty() || *end)
                return false;
            id = static_cast<uint32_t>(v);
            return true;
        };
        std::string tid;
        uint32_t id = 0;
        if (cmd == "drop" || cmd == "delay" || cmd == "corrupt") {
            Fault f{};
            f.remaining = 1;
            in >> tid;
            bool ok = parse_id(tid, id);
            f.id = id;
            if (cmd == "drop") {
                f.kind = Fault::Drop;
            } else if (cmd == "delay") {
                f.kind = Fault::Delay;
                ok = ok && static_cast<bool>(in >> f.delay_us);
            } else {
                f.kind = Fault::Corrupt;
                unsigned mask = 0;
                ok = ok && static_cast<bool>(in >> f.byte >> std::hex >> mask >> std::dec) && f.byte < 64 &&
                     mask <= 0xFF;
                f.mask = static_cast<uint8_t>(mask);
            }
            long count;
            if (in >> count)
                f.remaining = count == 0 ? -1 : count;
            if (!ok) {
                reply = "error: usage: drop ID [N] | delay ID MICROSECONDS [N] | corrupt ID BYTE XORMASK [N]";
            } else {
                faults_.push_back(f);
                trace_line("# " + stamp() + " fault " + line + "\n");
            }
        } else if (cmd == "clear") {
            faults_.clear();
        } else if (cmd == "sync") {
            // Whatever was written before the command is in the trace once it is answered.
            for (auto &[fd, cp] : conns_)
                if (cp->kind == ConnKind::Data)
                    while (!cp->closing && read_frames(*cp)) {
                    }
            put_on_bus(UINT64_MAX);
            release_delayed();
            flush_out();
            flush_trace();
        } else if (cmd == "stats") {
            reply = "ok frames " + std::to_string(frames_) + " dropped " + std::to_string(dropped_) + " overflows " +
                    std::to_string(overflows_);
        } else if (cmd == "mark") {
            std::string rest;
            std::getline(in, rest);
            trace_line("# " + stamp() + " mark" + rest + "\n");
        } else {
            reply = "error: unknown command '" + cmd + "'";
        }
        send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void trace_frame(const Sender &s, const Frame &frame, uint64_t sent_ns, const std::string &mark) {
        if (!trace_)
            return;
        canfd_frame f{};
        memcpy(&f, frame.data(), std::min(frame.size(), sizeof f));
        char idtext[16];
        if (f.can_id & CAN_EFF_FLAG)
            snprintf(idtext, sizeof idtext, "%08X", f.can_id);
        else
            snprintf(idtext, sizeof idtext, "%03X", f.can_id);
        uint64_t us = sent_ns > start_ns_ ? (sent_ns - start_ns_) / 1000 : 0;
        char data[64 * 3 + 1];
        size_t pos = 0;
        unsigned len = std::min<unsigned>(f.len, frame.size() == CANFD_MTU ? CANFD_MAX_DLEN : CAN_MAX_DLEN);
        static const char digits[] = "0123456789ABCDEF";
        for (unsigned i = 0; i < len; ++i) {
            if (i)
                data[pos++] = ' ';
            data[pos++] = digits[f.data[i] >> 4];
            data[pos++] = digits[f.data[i] & 0x0F];
        }
        data[pos] = '\0';
        fprintf(trace_, "%012llu %s %s %s %s %u %s%s\n", static_cast<unsigned long long>(us), s.ifname,
                s.label->c_str(), idtext, frame.size() == CANFD_MTU ? "FD" : "CC", f.len, data, mark.c_str());
    }

    // The hub's own time for comment lines, in the frame lines' unit.
    std::string stamp() const {
        char t[24];
        snprintf(t, sizeof t, "%012llu", static_cast<unsigned long long>((mono_ns() - start_ns_) / 1000));
        return t;
    }

    void trace_line(const std::string &line) {
        if (trace_)
            fputs(line.c_str(), trace_);
    }

    void flush_trace() {
        if (trace_)
            fflush(trace_);
    }

    std::string sock_path_, ctl_path_;
    FILE *trace_;
    uint64_t start_ns_;
    uint64_t spin_ns_;
    BitRate rate_;
    int timer_ = -1;
    uint64_t armed_ns_ = 0;
    std::map<int32_t, uint64_t> bus_free_ns_;  // per interface index: when its current frame ends
    uint64_t load_checked_ns_ = 0;
    unsigned long long prev_idle_ = 0, prev_total_ = 0;
    bool spare_ = false;
    int ep_ = -1;
    uint32_t next_id_ = 1;
    std::map<int, std::unique_ptr<Conn>> conns_;
    std::map<uint32_t, int> by_id_;
    std::vector<int> closing_;  // connections to close at the end of the loop's round
    std::vector<int> pending_;  // receivers with queued frames
    std::vector<Fault> faults_;
    std::multimap<uint64_t, Delayed> delayed_;
    std::vector<Incoming> incoming_;  // read, not yet on the bus
    uint64_t round_ns_ = 0;           // when the loop's round began
    uint64_t cap_ns_ = UINT64_MAX;    // write time of the last frame read from a writer not read to its end
    uint64_t last_sent_ns_ = 0;
    unsigned long long frames_ = 0, dropped_ = 0, overflows_ = 0;
};

int usage() {
    fprintf(stderr, "usage: canhub --socket PATH --control PATH [--trace FILE] [--spin MICROSECONDS]\n"
                    "              [--bitrate NOMINAL[:DATA]]   (bits per second; a timed bus, default off)\n");
    return 2;
}

// NOMINAL[:DATA] in bits per second; DATA defaults to NOMINAL.
bool parse_bitrate(const char *text, BitRate &rate) {
    auto number = [](const char *p, const char **end, uint64_t &v) {
        if (*p < '0' || *p > '9')
            return false;
        char *e = nullptr;
        errno = 0;
        unsigned long long x = strtoull(p, &e, 10);
        if (errno || x < 1000 || x > 100000000)
            return false;
        v = x;
        *end = e;
        return true;
    };
    const char *p = text;
    if (!number(p, &p, rate.nominal))
        return false;
    rate.data = rate.nominal;
    if (*p == ':' && !number(p + 1, &p, rate.data))
        return false;
    return *p == '\0';
}

}  // namespace

int main(int argc, char **argv) {
    std::string sock, ctl, trace;
    long spin_us = kDefaultSpinUs;
    BitRate rate;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (a == "--socket")
            sock = argv[++i];
        else if (a == "--control")
            ctl = argv[++i];
        else if (a == "--trace")
            trace = argv[++i];
        else if (a == "--spin") {
            char *end = nullptr;
            errno = 0;
            spin_us = strtol(argv[++i], &end, 10);
            if (errno || !*argv[i] || *end || spin_us < 0 || spin_us > 1000000)
                return usage();
        }
        else if (a == "--bitrate") {
            if (!parse_bitrate(argv[++i], rate))
                return usage();
        }
        else
            return usage();
    }
    if (sock.empty() || ctl.empty())
        return usage();
    FILE *tf = nullptr;
    if (!trace.empty()) {
        tf = fopen(trace.c_str(), "we");
        if (!tf) {
            fprintf(stderr, "canhub: cannot write %s: %s\n", trace.c_str(), strerror(errno));
            return 1;
        }
        setvbuf(tf, nullptr, _IOFBF, 1 << 20);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the wrapper that started it
    int rc = Hub(sock, ctl, tf, spin_us, rate).run();
    if (tf)
        fclose(tf);
    return rc;
}
