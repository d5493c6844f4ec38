// The recovery exchange of orvix.auth-reset. It applies the server's answer through the OMA-DM
// session's command processing; until that is built, the task logs that it cannot run.
#include "core/log.h"
#include "runtime/session_port.h"
#include "runtime/task.h"

extern "C" void task_reset_auth(task *t) { NA_LOG(LOG_INFO, t->tree, "reset-auth: no OMA-DM session available yet"); }
