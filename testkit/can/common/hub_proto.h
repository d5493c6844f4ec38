// Messages between the CAN preload library and the hub, over AF_UNIX SOCK_SEQPACKET connections.
//
// Data connection, one per emulated CAN socket: the client sends HELLO(kind DATA), the hub answers
// WELCOME with the socket's id; from then on the client sends DataHeader + one frame (16 or 72 bytes)
// per message and the hub sends bare frames, so the application reads frames from it untouched.
// Control connection, one per process: HELLO(kind CONTROL), then SocketState requests, each answered
// with a Reply once the hub has applied it.
#ifndef CANHUB_PROTO_H
#define CANHUB_PROTO_H

#include <cstdint>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>

namespace canhub {

constexpr uint32_t kMagic = 0x43414E48;  // "CANH"
constexpr const char *kSocketEnv = "CANHUB_SOCKET";
constexpr const char *kControlEnv = "CANHUB_CONTROL";
constexpr const char *kTraceEnv = "CANHUB_TRACE";

enum class Kind : uint32_t { Data = 1, Control = 2 };

struct Hello {
    uint32_t magic;
    Kind kind;
    int32_t pid;
    int32_t fd;
    char name[16];
};

struct Welcome {
    uint32_t magic;
    uint32_t id;
};

struct DataHeader {
    uint64_t sent_ns;  // CLOCK_MONOTONIC at the write
};

struct SocketState {
    uint32_t magic;
    uint32_t id;
    int32_t ifindex;  // 0: not bound, or bound to every interface
    uint8_t bound;
    uint8_t fd_frames;
    uint8_t loopback;
    uint8_t recv_own;
    uint8_t join_filters;
    uint8_t pad[3];
    uint32_t err_mask;
    char ifname[IFNAMSIZ];
    uint32_t nfilters;
    struct can_filter filters[CAN_RAW_FILTER_MAX];
};

struct Reply {
    uint32_t magic;
    int32_t err;  // errno, 0 on success
};

}  // namespace canhub

#endif
