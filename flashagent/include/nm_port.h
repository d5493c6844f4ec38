/* Network-management port: a raw CAN socket and a periodic timer that sends one fixed 8-byte classic
 * frame per period while the agent works on an ECU that needs it. */
#ifndef FLASHAGENT_NM_PORT_H
#define FLASHAGENT_NM_PORT_H

#include "diag_timer.h"
#include "ecu_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -1 when the socket cannot be opened (then no timer is added). The first frame goes out at once. */
FLASHECU_API int open_nm_port(const char *ifname, nm_settings *nm, diag_timer_ctx *timer);
/* Stops the timer, closes the socket, frees the frame bytes. 0, also for NULL. */
FLASHECU_API int close_nm_port(diag_timer_ctx *timer, nm_settings *nm);

#ifdef __cplusplus
}
#endif

#endif
