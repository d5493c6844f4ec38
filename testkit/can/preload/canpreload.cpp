// Preload library: raw CAN sockets without a kernel CAN stack. socket(PF_CAN, SOCK_RAW, CAN_RAW)
// returns an AF_UNIX SOCK_SEQPACKET connection to the hub; bind, the SOL_CAN_RAW options and the
// writes are checked here as the kernel checks them and passed to the hub; reads, select, poll and
// epoll run on the real descriptor untouched, since the hub sends bare frames.
#include "hub_proto.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <class F> F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using socket_fn = int (*)(int, int, int);
using bind_fn = int (*)(int, const struct sockaddr *, socklen_t);
using setsockopt_fn = int (*)(int, int, int, const void *, socklen_t);
using getsockopt_fn = int (*)(int, int, int, void *, socklen_t *);
using write_fn = ssize_t (*)(int, const void *, size_t);
using send_fn = ssize_t (*)(int, const void *, size_t, int);
using sendto_fn = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
using sendmsg_fn = ssize_t (*)(int, const struct msghdr *, int);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);

struct Real {
    socket_fn socket = real<socket_fn>("socket");
    bind_fn bind = real<bind_fn>("bind");
    setsockopt_fn setsockopt = real<setsockopt_fn>("setsockopt");
    getsockopt_fn getsockopt = real<getsockopt_fn>("getsockopt");
    write_fn write = real<write_fn>("write");
    send_fn send = real<send_fn>("send");
    sendto_fn sendto = real<sendto_fn>("sendto");
    sendmsg_fn sendmsg = real<sendmsg_fn>("sendmsg");
    close_fn close = real<close_fn>("close");
    ioctl_fn ioctl = real<ioctl_fn>("ioctl");
};

const Real &sys() {
    static const Real r;
    return r;
}

struct CanSocket {
    canhub::SocketState state{};
    // The interface's state as the last write found it: the link generation it was taken at (upper
    // bits) and 0, ENETDOWN or ENODEV (lower 16 bits). One word, so that two writing threads cannot
    // pair one's generation with the other's state.
    std::atomic<uint64_t> link{0};
};

constexpr int kMaxFd = 65536;
std::atomic<CanSocket *> sockets[kMaxFd];
std::mutex state_lock;  // guards option changes and the control connection

int control_fd = -1;
pid_t control_pid = 0;

CanSocket *lookup(int fd) {
    if (fd < 0 || fd >= kMaxFd)
        return nullptr;
    return sockets[fd].load(std::memory_order_acquire);
}

uint64_t mono_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Reads one message with a deadline: its size, or -1.
ssize_t recv_deadline(int fd, void *buf, size_t size, int timeout_ms) {
    struct pollfd p {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
        errno = r == 0 ? ETIMEDOUT : errno;
        return -1;
    }
    ssize_t n;
    do {
        n = recv(fd, buf, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Connects to the hub and introduces the connection; the descriptor, or -1 with errno set.
int connect_hub(canhub::Kind kind, int type_flags, uint32_t *id) {
    const char *path = getenv(canhub::kSocketEnv);
    if (!path || !*path || strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        errno = EAFNOSUPPORT;  // what a kernel without CAN says
        return -1;
    }
    int fd = sys().socket(AF_UNIX, SOCK_SEQPACKET | (type_flags & SOCK_CLOEXEC), 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    canhub::Hello hello{};
    hello.magic = canhub::kMagic;
    hello.kind = kind;
    hello.pid = getpid();
    hello.fd = fd;
    char comm[32] = "";
    int cf = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (cf >= 0) {
        ssize_t n = read(cf, comm, sizeof comm - 1);
        sys().close(cf);
        if (n > 0) {
            comm[n] = '\0';
            if (comm[n - 1] == '\n')
                comm[n - 1] = '\0';
        }
    }
    memcpy(hello.name, comm, strnlen(comm, sizeof hello.name - 1));
    canhub::Welcome welcome{};
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        sys().send(fd, &hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello) ||
        recv_deadline(fd, &welcome, sizeof welcome, 5000) != static_cast<ssize_t>(sizeof welcome) ||
        welcome.magic != canhub::kMagic) {
        err = errno ? errno : EPROTO;
        sys().close(fd);
        errno = err == ENOENT || err == ECONNREFUSED ? ENETDOWN : err;
        return -1;
    }
    if (id)
        *id = welcome.id;
    return fd;
}

// Hands a socket's state to the hub and waits until it is applied. Caller holds state_lock.
int push_state(const CanSocket &s) {
    if (control_fd < 0 || control_pid != getpid()) {
        if (control_fd >= 0 && control_pid != getpid())
            sys().close(control_fd);  // inherited across fork: the hub would mix two processes
        control_fd = connect_hub(canhub::Kind::Control, SOCK_CLOEXEC, nullptr);
        control_pid = getpid();
        if (control_fd < 0)
            return -1;
    }
    size_t size = offsetof(canhub::SocketState, filters) + s.state.nfilters * sizeof(can_filter);
    canhub::Reply reply{};
    if (sys().send(control_fd, &s.state, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size) ||
        recv_deadline(control_fd, &reply, sizeof reply, 5000) != static_cast<ssize_t>(sizeof reply)) {
        sys().close(control_fd);
        control_fd = -1;
        errno = ENETDOWN;
        return -1;
    }
    if (reply.err) {
        errno = reply.err;
        return -1;
    }
    return 0;
}

// The kernel's own view of an interface: 0, ENODEV when it is gone, ENETDOWN when it is down.
int interface_state(int fd, int ifindex, char *name_out) {
    struct ifreq ifr {};
    ifr.ifr_ifindex = ifindex;
    if (sys().ioctl(fd, SIOCGIFNAME, &ifr) < 0)
        return ENODEV;
    if (name_out)
        memcpy(name_out, ifr.ifr_name, IFNAMSIZ);
    if (sys().ioctl(fd, SIOCGIFFLAGS, &ifr) < 0)
        return ENODEV;
    return (ifr.ifr_flags & IFF_UP) ? 0 : ENETDOWN;
}

// Link changes, as the kernel announces them. Every write must see the interface's state as it is
// at that moment; asking the kernel costs two system calls per frame. The kernel queues a link
// notification on this socket before the change that caused it returns, so one non-blocking read
// per write tells whether anything changed since the cached state was taken.
//
// The watch is taken with try_lock: a writer that finds it busy (another thread draining it, or a
// lock left held by a thread that did not survive a fork) asks the kernel itself, which is always right.
std::mutex link_lock;
std::atomic<int> link_fd{-1};
std::atomic<bool> link_forked{false};  // set in a forked child: the inherited watch is the parent's
bool link_unavailable = false;
uint64_t link_generation = 1;

void link_after_fork() { link_forked.store(true); }

// Caller holds link_lock. Opens the watch for this process; false when it cannot be had.
bool open_link_watch() {
    static const bool registered = pthread_atfork(nullptr, nullptr, link_after_fork) == 0;
    (void)registered;
    bool forked = link_forked.exchange(false);
    if (!forked && (link_fd.load() >= 0 || link_unavailable))
        return link_fd.load() >= 0;
    int old = link_fd.exchange(-1);
    if (old >= 0 && forked)
        sys().close(old);  // the parent reads its own copy
    int fd = sys().socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    struct sockaddr_nl addr {};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK;
    if (fd >= 0 && sys().bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        sys().close(fd);
        fd = -1;
    }
    link_unavailable = fd < 0;
    link_fd.store(fd);
    ++link_generation;  // nothing was watched until now
    return fd >= 0;
}

// The current link generation, 0 when it cannot be known now (then the write asks the kernel).
uint64_t current_link_generation() {
    std::unique_lock<std::mutex> lock(link_lock, std::try_to_lock);
    if (!lock.owns_lock() || !open_link_watch())
        return 0;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(link_fd.load(), buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 0 || errno == ENOBUFS) {  // a notification, or some were lost
            ++link_generation;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int fd = link_fd.exchange(-1);
            if (fd >= 0)
                sys().close(fd);
            return 0;
        }
        return link_generation;
    }
}

// The application closed the watch's descriptor (a daemon closing every descriptor): open a new one.
void forget_link_watch(int fd) {
    int expected = fd;
    if (fd >= 0 && link_fd.load() == fd)
        link_fd.compare_exchange_strong(expected, -1);
}

// interface_state for a write, from the cache while no link changed.
int write_interface_state(int fd, CanSocket *s) {
    uint64_t gen = current_link_generation();
    uint64_t cached = s->link.load(std::memory_order_acquire);
    if (gen != 0 && (cached >> 16) == gen)
        return static_cast<int>(cached & 0xFFFF);
    int st = interface_state(fd, s->state.ifindex, nullptr);
    if (gen != 0)
        s->link.store(gen << 16 | static_cast<uint64_t>(st & 0xFFFF), std::memory_order_release);
    return st;
}

ssize_t can_write(int fd, CanSocket *s, const void *buf, size_t len, int flags) {
    bool fd_on = s->state.fd_frames;
    if (!(len == CAN_MTU || (fd_on && len == CANFD_MTU)) || !buf) {
        errno = EINVAL;
        return -1;
    }
    const auto *frame = static_cast<const canfd_frame *>(buf);
    if (frame->len > (len == CAN_MTU ? CAN_MAX_DLEN : CANFD_MAX_DLEN)) {
        errno = EINVAL;
        return -1;
    }
    if (!s->state.bound || s->state.ifindex == 0) {
        errno = ENXIO;
        return -1;
    }
    int st = write_interface_state(fd, s);
    if (st) {
        errno = st;
        return -1;
    }
    unsigned char msg[sizeof(canhub::DataHeader) + CANFD_MTU];
    canhub::DataHeader h{mono_ns()};
    memcpy(msg, &h, sizeof h);
    memcpy(msg + sizeof h, buf, len);
    ssize_t n = sys().send(fd, msg, sizeof h + len, flags | MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EPIPE || errno == ECONNRESET)
            errno = ENETDOWN;
        return -1;
    }
    return static_cast<ssize_t>(len);
}

int set_int_option(uint8_t *field, const void *optval, socklen_t optlen) {
    if (optlen != sizeof(int)) {
        errno = EINVAL;
        return -1;
    }
    if (!optval) {
        errno = EFAULT;
        return -1;
    }
    int v;
    memcpy(&v, optval, sizeof v);
    *field = v ? 1 : 0;
    return 0;
}

int can_setsockopt(CanSocket *s, int optname, const void *optval, socklen_t optlen) {
    std::lock_guard<std::mutex> lock(state_lock);
    canhub::SocketState next = s->state;
    int r = 0;
    switch (optname) {
    case CAN_RAW_FILTER:
        if (optlen % sizeof(can_filter) != 0 || optlen / sizeof(can_filter) > CAN_RAW_FILTER_MAX) {
            errno = EINVAL;
            return -1;
        }
        if (optlen && !optval) {
            errno = EFAULT;
            return -1;
        }
        next.nfilters = optlen / sizeof(can_filter);
        if (optlen)
            memcpy(next.filters, optval, optlen);
        break;
    case CAN_RAW_ERR_FILTER:
        if (optlen != sizeof(can_err_mask_t)) {
            errno = EINVAL;
            return -1;
        }
        if (!optval) {
            errno = EFAULT;
            return -1;
        }
        memcpy(&next.err_mask, optval, sizeof next.err_mask);
        break;
    case CAN_RAW_LOOPBACK: r = set_int_option(&next.loopback, optval, optlen); break;
    case CAN_RAW_RECV_OWN_MSGS: r = set_int_option(&next.recv_own, optval, optlen); break;
    case CAN_RAW_FD_FRAMES: r = set_int_option(&next.fd_frames, optval, optlen); break;
    case CAN_RAW_JOIN_FILTERS: r = set_int_option(&next.join_filters, optval, optlen); break;
    default: errno = ENOPROTOOPT; return -1;
    }
    if (r)
        return r;
    CanSocket trial{next};
    if (push_state(trial) != 0)
        return -1;
    s->state = next;
    return 0;
}

int copy_int_option(uint8_t v, void *optval, socklen_t *optlen) {
    int value = v;
    socklen_t n = *optlen < static_cast<socklen_t>(sizeof value) ? *optlen : sizeof value;
    memcpy(optval, &value, n);
    *optlen = n;
    return 0;
}

int can_getsockopt(CanSocket *s, int optname, void *optval, socklen_t *optlen) {
    if (!optlen || static_cast<int>(*optlen) < 0 || (!optval && *optlen > 0)) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(state_lock);
    const canhub::SocketState &st = s->state;
    switch (optname) {
    case CAN_RAW_FILTER: {
        socklen_t need = st.nfilters * sizeof(can_filter);
        if (*optlen < need) {
            *optlen = need;
            errno = ERANGE;
            return -1;
        }
        if (need)
            memcpy(optval, st.filters, need);
        *optlen = need;
        return 0;
    }
    case CAN_RAW_ERR_FILTER: {
        socklen_t n = *optlen < sizeof st.err_mask ? *optlen : sizeof st.err_mask;
        memcpy(optval, &st.err_mask, n);
        *optlen = n;
        return 0;
    }
    case CAN_RAW_LOOPBACK: return copy_int_option(st.loopback, optval, optlen);
    case CAN_RAW_RECV_OWN_MSGS: return copy_int_option(st.recv_own, optval, optlen);
    case CAN_RAW_FD_FRAMES: return copy_int_option(st.fd_frames, optval, optlen);
    case CAN_RAW_JOIN_FILTERS: return copy_int_option(st.join_filters, optval, optlen);
    default: errno = ENOPROTOOPT; return -1;
    }
}

}  // namespace

EXPORT int socket(int domain, int type, int protocol) {
    if (domain != PF_CAN || (type & 0xF) != SOCK_RAW || protocol != CAN_RAW)
        return sys().socket(domain, type, protocol);
    uint32_t id = 0;
    int fd = connect_hub(canhub::Kind::Data, type, &id);
    if (fd < 0)
        return -1;
    if (fd >= kMaxFd) {
        sys().close(fd);
        errno = EMFILE;
        return -1;
    }
    if (type & SOCK_NONBLOCK)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto *s = new CanSocket;
    s->state.magic = canhub::kMagic;
    s->state.id = id;
    s->state.loopback = 1;
    // A fresh raw socket receives every frame: one filter with mask 0.
    s->state.nfilters = 1;
    s->state.filters[0] = {0, 0};
    delete sockets[fd].exchange(s, std::memory_order_acq_rel);
    return fd;
}

EXPORT int bind(int fd, const struct sockaddr *addr, socklen_t len) {
    CanSocket *s = lookup(fd);
    if (!s)
        return sys().bind(fd, addr, len);
    if (!addr || len < static_cast<socklen_t>(offsetof(sockaddr_can, can_ifindex) + sizeof(int))) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_can can{};
    memcpy(&can, addr, len < sizeof can ? len : sizeof can);
    if (can.can_family != AF_CAN) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(state_lock);
    canhub::SocketState next = s->state;
    memset(next.ifname, 0, sizeof next.ifname);
    if (can.can_ifindex != 0) {
        int st = interface_state(fd, can.can_ifindex, next.ifname);
        if (st == ENODEV) {
            errno = ENODEV;
            return -1;
        }
    } else {
        memcpy(next.ifname, "any", 4);
    }
    next.ifindex = can.can_ifindex;
    next.bound = 1;
    CanSocket trial{next};
    if (push_state(trial) != 0)
        return -1;
    s->state = next;
    s->link.store(0, std::memory_order_release);  // another interface: ask the kernel at the next write
    return 0;
}

EXPORT int setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen) {
    CanSocket *s = lookup(fd);
    if (!s || level != SOL_CAN_RAW)
        return sys().setsockopt(fd, level, optname, optval, optlen);
    return can_setsockopt(s, optname, optval, optlen);
}

EXPORT int getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen) {
    CanSocket *s = lookup(fd);
    if (!s || level != SOL_CAN_RAW)
        return sys().getsockopt(fd, level, optname, optval, optlen);
    return can_getsockopt(s, optname, optval, optlen);
}

EXPORT ssize_t write(int fd, const void *buf, size_t len) {
    CanSocket *s = lookup(fd);
    if (!s)
        return sys().write(fd, buf, len);
    return can_write(fd, s, buf, len, 0);
}

EXPORT ssize_t send(int fd, const void *buf, size_t len, int flags) {
    CanSocket *s = lookup(fd);
    if (!s)
        return sys().send(fd, buf, len, flags);
    return can_write(fd, s, buf, len, flags & MSG_DONTWAIT);
}

EXPORT ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr,
                      socklen_t alen) {
    CanSocket *s = lookup(fd);
    if (!s)
        return sys().sendto(fd, buf, len, flags, addr, alen);
    if (addr) {
        sockaddr_can can{};
        memcpy(&can, addr, alen < sizeof can ? alen : sizeof can);
        if (can.can_family != AF_CAN || (can.can_ifindex != 0 && can.can_ifindex != s->state.ifindex)) {
            errno = EOPNOTSUPP;  // one interface per emulated socket
            return -1;
        }
    }
    return can_write(fd, s, buf, len, flags & MSG_DONTWAIT);
}

EXPORT ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
    CanSocket *s = lookup(fd);
    if (!s)
        return sys().sendmsg(fd, msg, flags);
    if (!msg || msg->msg_iovlen != 1 || msg->msg_name) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return can_write(fd, s, msg->msg_iov[0].iov_base, msg->msg_iov[0].iov_len, flags & MSG_DONTWAIT);
}

EXPORT int close(int fd) {
    if (fd >= 0 && fd < kMaxFd) {
        CanSocket *s = sockets[fd].exchange(nullptr, std::memory_order_acq_rel);
        delete s;  // the hub forgets the socket when its connection closes
    }
    forget_link_watch(fd);
    return sys().close(fd);
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (lookup(fd) && (request == SIOCGSTAMP || request == SIOCGSTAMPNS)) {
        errno = ENOENT;  // no time stamp kept
        return -1;
    }
    // Interface requests work on any socket: the kernel answers them for the AF_UNIX descriptor as it
    // would for a CAN one.
    return sys().ioctl(fd, request, arg);
}
