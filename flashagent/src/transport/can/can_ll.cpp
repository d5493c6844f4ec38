// CAN link layer: raw SocketCAN sockets, one frame per read or write, interface queries.
#include "can_transport.h"
#include "isotp.h"
#include "isotp_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The kernel's interface-name field holds 15 characters and a NUL; longer names are never copied.
bool ifname_fits(const char *ifname) { return ifname && strnlen(ifname, IFNAMSIZ) < IFNAMSIZ && *ifname; }

// Waits for input on sock for at most timeout: 1 readable, 0 time-out, -1 error. ppoll has no
// descriptor limit, unlike an fd_set.
int wait_readable(int sock, long sec, long nsec) {
    struct pollfd p {sock, POLLIN, 0};
    struct timespec ts {sec, nsec};
    for (;;) {
        int r = ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
}

// Reads one frame into a cleared 72-byte buffer; the length byte is held to what the frame's size
// allows. The buffer is the caller's and may have any alignment.
ssize_t read_frame(int sock, uint8_t *frame) {
    memset(frame, 0, CANFD_MTU);
    ssize_t n;
    do {
        n = read(sock, frame, CANFD_MTU);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    uint8_t max = n >= static_cast<ssize_t>(CANFD_MTU) ? CANFD_MAX_DLEN : CAN_MAX_DLEN;
    uint8_t &len = frame[offsetof(canfd_frame, len)];
    if (len > max)
        len = max;
    return n;
}
}  // namespace

extern "C" int open_can_port(const char *ifname, uint32_t filter_id) {
    if (!ifname_fits(ifname)) {
        FA_LOG(FA_LOG_ERR, "%.32s not available you may have to configure CAN device\n", ifname ? ifname : "(null)");
        return -1;
    }
    int sock = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (sock < 0) {
        perror("socket");
        return -1;
    }
    struct ifreq ifr {};
    memcpy(ifr.ifr_name, ifname, strlen(ifname) + 1);
    if (ioctl(sock, SIOCGIFINDEX, &ifr) < 0) {
        FA_LOG(FA_LOG_ERR, "%s not available you may have to configure CAN device\n", ifname);
        close(sock);
        return -1;
    }
    // The filter is set before the bind: a bound socket receives every frame until its filter is set,
    // and a stray frame of another identifier would reach the ISO-TP receiver.
    if (filter_id != 0) {
        // The mask leaves the frame-format flag out: standard and extended frames both pass.
        struct can_filter filter {filter_id, CAN_EFF_MASK};
        if (setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter) < 0) {
            perror("setsockopt");
            close(sock);
            return -1;
        }
    }
    struct sockaddr_can addr {};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        FA_LOG(FA_LOG_ERR, "%s: Bind failed\n", "open_can_port");
        perror("bind");
        close(sock);
        return -1;
    }
    return sock;
}

extern "C" int q7_can_ll_rx(isotp_connection *conn, uint8_t *frame) { return q7_can_ll_rx_within(conn, frame, 500000); }

int q7_can_ll_rx_within(isotp_connection *conn, uint8_t *frame, uint64_t wait_ns) {
    // Waiting first costs nothing when a frame is queued, and on a real bus the reader is nearly always
    // ahead of the frames. The frame is read straight into the caller's buffer.
    int r = wait_readable(conn->sock, static_cast<long>(wait_ns / 1000000000ULL),
                          static_cast<long>(wait_ns % 1000000000ULL));
    if (r == 0)
        return 1;
    if (r < 0) {
        perror("select");
        return -1;
    }
    if (read_frame(conn->sock, frame) < 0) {
        FA_LOG(FA_LOG_ERR, "read from CAN failed\n");
        return -1;
    }
    return 0;
}

extern "C" int send_to_can(isotp_connection *conn, uint8_t len, const uint8_t *payload) {
    if (len > CANFD_MAX_DLEN) {
        FA_LOG(FA_LOG_ERR, "Unable to send: %s\n", strerror(EINVAL));
        return -1;
    }
    canfd_frame frame {};
    frame.can_id = conn->tx_id;
    frame.len = len;
    if (len)
        memcpy(frame.data, payload, len);
    size_t size = conn->ll.mtu == CANFD_MTU ? CANFD_MTU : CAN_MTU;
    ssize_t n;
    do {
        n = write(conn->sock, &frame, size);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(size)) {
        FA_LOG(FA_LOG_ERR, "Unable to send: %s\n", strerror(n < 0 ? errno : EIO));
        return -1;
    }
    return 0;
}

extern "C" int set_canfd(int sock) {
    int on = 1;
    (void)setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    return 0;
}

extern "C" int rx_canll(int sock, uint8_t *buf, uint8_t *len) {
    int r = wait_readable(sock, 5, 0);
    if (r == 0)
        return -1;
    if (r < 0) {
        perror("select");
        return -1;
    }
    canfd_frame f;
    if (read_frame(sock, reinterpret_cast<uint8_t *>(&f)) < 0) {
        FA_LOG(FA_LOG_ERR, "read from CAN failed\n");
        return -1;
    }
    memcpy(buf, f.data, f.len);
    *len = f.len;
    FA_LOG(FA_LOG_INFO, "CANID: %X\n", f.can_id);
    return 0;
}

namespace {
// Interface queries go through one IPv4 datagram socket per thread, opened at the thread's first query
// and closed when the thread ends: a query then costs one ioctl instead of a socket, an ioctl and a
// close. It is no CAN connection (nothing is bound, sent or received on it). A socket answers for the
// network namespace it was made in, so a thread that moves to another namespace after its first query
// keeps seeing the first one.
class QuerySocket {
public:
    QuerySocket() = default;
    QuerySocket(const QuerySocket &) = delete;
    QuerySocket &operator=(const QuerySocket &) = delete;
    ~QuerySocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() {
        if (fd_ < 0)
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return fd_;
    }

private:
    int fd_ = -1;
};

int query_interface(const char *ifname, unsigned long request, struct ifreq *ifr) {
    if (!ifname_fits(ifname))
        return -1;
    thread_local QuerySocket query_socket;
    int sock = query_socket.get();
    if (sock < 0)
        return -1;
    memset(ifr, 0, sizeof *ifr);
    memcpy(ifr->ifr_name, ifname, strlen(ifname) + 1);
    return ioctl(sock, request, ifr);
}
}  // namespace

extern "C" int check_interface_availibility(const char *ifname) {
    struct ifreq ifr;
    return query_interface(ifname, SIOCGIFINDEX, &ifr) == 0 ? 1 : 0;
}

extern "C" int check_interface_status(const char *ifname) {
    struct ifreq ifr;
    if (query_interface(ifname, SIOCGIFFLAGS, &ifr) != 0)
        return 0;
    return (ifr.ifr_flags & IFF_UP) ? 1 : 0;
}
