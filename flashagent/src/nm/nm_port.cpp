// Network-management port: one raw CAN socket and one periodic timer per ECU operation.
#include "nm_port.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kTimerName[] = "abcd";

void nm_send(void *arg) {
    const auto *nm = static_cast<const nm_settings *>(arg);
    can_frame frame{};
    frame.can_id = nm->can_id > CAN_SFF_MASK ? (nm->can_id | CAN_EFF_FLAG) : nm->can_id;
    frame.len = NM_FRAME_BYTES;
    memcpy(frame.data, nm->frame, NM_FRAME_BYTES);
    if (write(nm->sock, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame))
        FA_LOG(FA_LOG_ERR, "Error while NM Send\n");
}

}  // namespace

extern "C" int open_nm_port(const char *ifname, nm_settings *nm, diag_timer_ctx *timer) {
    if (!nm || !nm->frame)
        return -1;
    nm->sock = open_can_port(ifname, 0);
    if (nm->sock < 0) {
        nm->sock = -1;
        FA_LOG(FA_LOG_ERR, "CAN Port Failed\n");
        return -1;
    }
    // The port only sends: an empty receive filter keeps the bus traffic out of its queue.
    setsockopt(nm->sock, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0);
    nm->timer.name = kTimerName;
    nm->timer.period = static_cast<double>(nm->period);
    nm->timer.arg = nm;
    nm->timer.run_count = -1;
    nm->timer.callback = nm_send;
    diag_timer_add(timer, &nm->timer);
    return 0;
}

extern "C" int close_nm_port(diag_timer_ctx *timer, nm_settings *nm) {
    if (!nm)
        return 0;
    // The timer goes first: its callback reads the socket and the frame bytes.
    if (nm->timer.fd >= 0)
        diag_timer_delete(timer, nm->timer.fd);
    nm->timer.fd = -1;
    if (nm->sock >= 0)
        close(nm->sock);
    nm->sock = -1;
    free(nm->frame);
    nm->frame = nullptr;
    return 0;
}
