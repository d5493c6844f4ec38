// The interface monitor: follows CAN interfaces through rtnetlink link messages and keeps each ECU's
// connection flags in step with its interface.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flashecu_internal.h"
#include "isotp.h"
#include "nm_port.h"

namespace {

// Runs a thread that listens for rtnetlink link notifications and updates the connection flags of
// the first ECU configured on each interface. interface_monitor receives the datagrams,
// walk_link_messages checks them and pulls out each interface name, and handle_link_event clears
// or probes the ECU's connection. The ECU mutex is only tried, never waited for, so the monitor
// never blocks behind a version read.
constexpr size_t kDatagram = 8192;

// Only the first ECU on an interface is returned, so other ECUs sharing that interface get no flag
// changes from the monitor.
ecu_config *first_on(uds_agent_handle *h, const char *ifname) {
    for (ecu_config *e = h->ecus; e; e = e->next)
        if (strcmp(e->can.ifname, ifname) == 0)
            return e;
    return nullptr;
}

void on_link(void *arg, const char *ifname, int type, unsigned flags) {
    handle_link_event(static_cast<uds_agent_handle *>(arg), ifname, type, flags);
}

}  // namespace

int walk_link_messages(const uint8_t *buf, size_t len, link_event_fn cb, void *arg) {
    int links = 0;
    size_t off = 0;
    // A message whose length is shorter than a header or runs past what is left rejects the whole
    // datagram, including any link events already reported from it.
    while (len - off >= sizeof(nlmsghdr)) {
        nlmsghdr nh;
        memcpy(&nh, buf + off, sizeof nh);
        size_t left = len - off;
        if (nh.nlmsg_len < sizeof(nlmsghdr) || nh.nlmsg_len > left) {
            printf("Invalid message length: %i\n", static_cast<int>(nh.nlmsg_len));
            fflush(stdout);
            return -1;
        }
        const uint8_t *msg = buf + off;
        size_t msg_len = nh.nlmsg_len;
        if ((nh.nlmsg_type == RTM_NEWLINK || nh.nlmsg_type == RTM_DELLINK) &&
            msg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            ++links;
            ifinfomsg ifi;
            memcpy(&ifi, msg + NLMSG_HDRLEN, sizeof ifi);
            char name[IFNAMSIZ] = {0};
            bool found = false;
            // Attributes start after the aligned ifinfomsg. The walk stops at the first attribute
            // whose length is too small or runs past the message.
            size_t a = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifinfomsg)));
            while (a + sizeof(rtattr) <= msg_len) {
                rtattr rta;
                memcpy(&rta, msg + a, sizeof rta);
                if (rta.rta_len < sizeof(rtattr) || rta.rta_len > msg_len - a)
                    break;
                if (rta.rta_type == IFLA_IFNAME) {
                    size_t n = rta.rta_len - RTA_LENGTH(0);
                    const char *p = reinterpret_cast<const char *>(msg + a + RTA_LENGTH(0));
                    size_t k = 0;
                    // The name is cut at its NUL, at the attribute's end or at IFNAMSIZ-1 bytes,
                    // and stays NUL-terminated thanks to the zero fill.
                    while (k < n && k < IFNAMSIZ - 1 && p[k])
                        ++k;
                    memcpy(name, p, k);
                    found = true;
                    break;
                }
                a += RTA_ALIGN(rta.rta_len);
            }
            if (found && cb)
                cb(arg, name, nh.nlmsg_type, ifi.ifi_flags);
        }
        size_t step = NLMSG_ALIGN(nh.nlmsg_len);
        // The aligned step can exceed what is left when the last message is unpadded; the walk
        // then ends normally.
        if (step > left)
            break;
        off += step;
    }
    return links;
}

void handle_link_event(uds_agent_handle *h, const char *ifname, int, unsigned flags) {
    bool up = (flags & IFF_UP) != 0;
    // An interface the transport no longer finds is treated as removed. Removed and down
    // interfaces both go through isotp_close_idle_sockets.
    bool gone = !transport_interface_availibility(ifname, PROTOCOL_CAN);
    if (gone || !up)
        isotp_close_idle_sockets(ifname);
    if (gone) {
        ecu_config *e = first_on(h, ifname);
        if (!e) {
            FA_LOG(FA_LOG_DBG, "Ignoring %s device changes\n", ifname);
            return;
        }
        if (!flag_get(e->established))
            return;
        if (state_get(e->state) == UPDATE_IN_PROGRESS)
            return;  // the install ends its own connection
        FA_LOG(FA_LOG_INFO, "Connection going to delete from the list for the %s\n", e->name);
        // A version read in progress holds the mutex and ends its own connection; then only the
        // flags are cleared here.
        if (pthread_mutex_trylock(&e->lock) == 0) {
            release_connection(e, h->timer);
            pthread_mutex_unlock(&e->lock);
        }
        flag_set(e->established, 0);
        flag_set(e->link_up, 0);
        return;
    }
    FA_LOG(FA_LOG_INFO, up ? "%s UP\n" : "%s DOWN\n", ifname);
    ecu_config *e = first_on(h, ifname);
    if (!e)
        return;
    // A probe is tried only when the link is up, no connection is recorded, no install is running
    // and no version read holds the mutex. Otherwise established is left as it is.
    if (up && !flag_get(e->established) && state_get(e->state) != UPDATE_IN_PROGRESS &&
        pthread_mutex_trylock(&e->lock) == 0) {
        // A probe: it opens and closes a connection to learn whether the ECU's settings work on
        // this interface; no NM port, nothing left open.
        int conn = transport_init(e->protocol, &e->can);
        if (conn >= 0) {
            flag_set(e->established, 1);
            transport_deinit(conn, e->protocol);
        }
        pthread_mutex_unlock(&e->lock);
    }
    // link_up follows IFF_UP on every event for an interface that still exists, whether or not a
    // probe ran.
    flag_set(e->link_up, up ? 1 : 0);
}

void *interface_monitor(void *arg) {
    auto *h = static_cast<uds_agent_handle *>(arg);
    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) {
        printf("Failed to create netlink socket: %s\n", strerror(errno));
        return nullptr;
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;  // the kernel picks a unique port id
    addr.nl_groups = RTMGRP_LINK;
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        printf("Failed to bind netlink socket: %s\n", strerror(errno));
        close(sock);
        return nullptr;
    }
    FA_LOG(FA_LOG_DBG, "Monitor thread spawned successfully\n");
    alignas(nlmsghdr) static thread_local uint8_t buf[kDatagram];
    // The 1 s poll timeout makes the loop check monitor_run at least once a second. Readiness of
    // monitor_wake alone only loops back to that check.
    while (h->monitor_run.load() == 1) {
        pollfd pfd[2] = {{sock, POLLIN, 0}, {h->monitor_wake, POLLIN, 0}};
        int n = poll(pfd, h->monitor_wake >= 0 ? 2 : 1, 1000);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            FA_LOG(FA_LOG_ERR, "select error");
            break;
        }
        if (n == 0 || !(pfd[0].revents & POLLIN))
            continue;
        // A failed or empty receive just returns to the loop.
        ssize_t got = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0)
            continue;
        walk_link_messages(buf, static_cast<size_t>(got), on_link, h);
    }
    close(sock);
    FA_LOG(FA_LOG_INFO, "Interface monitor got terminated\n");
    return nullptr;
}
