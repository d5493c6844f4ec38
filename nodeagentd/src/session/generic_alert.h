// Pushing a package's status to the server (generic_alert.cpp); called by the update campaign
// engine's status recorders.
#ifndef NODEAGENTD_SESSION_GENERIC_ALERT_H
#define NODEAGENTD_SESSION_GENERIC_ALERT_H

#include "runtime/update_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

// with_message asks for the alert's Message, progress_only marks a status that differs from the last
// only in its progress; cause is shown in the log line.
void send_update_alert(update_info *info, int with_message, int progress_only, const char *cause);

#ifdef __cplusplus
}
#endif

#endif
