// Feeds arbitrary frame sequences to the ISO-TP receiver through a socket pair in place of a CAN socket.
//
// Input: byte 0 = own block size, byte 1 bit 0 = CAN FD; then frames, each [size class][length byte]
// [data...]: size class bit 7 set = a 72-byte frame, else 16 bytes; the low 6 bits, when not 0, cut the
// frame short to that many bytes (a malformed read). Data bytes fill the frame's data area in order.
#include "can_transport.h"
#include "isotp.h"
#include "isotp_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dbg_level = -1;           // nothing to log
    isotp_ff_fc_delay_ns = 0;  // no pause before flow control
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    // Flow-control writes must never block the receiver: the peer end is never read. Nor may the
    // frames block the fuzzer before the receiver runs: a full socket ends the input there.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    int conn = isotp_attach_socket(sv[0], "fuzz0", 0x7E0, 0x7E8);
    isotp_fc_opts fc{data[0], 0, 0};
    q7isotp_set_option(conn, ISOTP_OPT_FLOW_CONTROL, &fc);
    if (data[1] & 1) {
        isotp_ll_opts ll{CANFD_MTU, 64, 0};
        q7isotp_set_option(conn, ISOTP_OPT_LINK_LAYER, &ll);
    }
    size_t pos = 2;
    int frames = 0;
    while (pos + 2 <= size && frames < 4096) {
        uint8_t cls = data[pos], len = data[pos + 1];
        pos += 2;
        canfd_frame f{};
        f.can_id = 0x7E8;
        f.len = len;
        size_t avail = std::min<size_t>(size - pos, sizeof f.data);
        size_t take = std::min<size_t>(avail, len);
        memcpy(f.data, data + pos, take);
        pos += take;
        size_t wire = (cls & 0x80) ? CANFD_MTU : CAN_MTU;
        if (cls & 0x3F)
            wire = std::min<size_t>(wire, cls & 0x3F);
        if (write(sv[1], &f, wire) < 0)
            break;
        ++frames;
    }
    // The end of the queued frames reads as an empty frame, which ends a receive at once; flow
    // control still goes out to the peer end.
    shutdown(sv[1], SHUT_WR);
    // Receive until the queued frames are used up: every call ends in a message or an error.
    uint8_t *buf = new uint8_t[ISOTP_BUF_SIZE];
    for (int i = 0; i <= frames; ++i) {
        uint32_t len = 0;
        if (q7isotp_recv(conn, buf, &len, 1000) == 0 && len > ISOTP_MAX_MSG)
            __builtin_trap();
    }
    delete[] buf;
    isotp_close(conn);
    close(sv[1]);
    return 0;
}
