// The recovery exchange of orvix.auth-reset: a GET of the recovery address (the device id and a fresh
// one-time password); the server's answer is applied to the tree as SyncML commands and nothing is
// sent back. The server uses it to write new credentials.
#include "core/alloc.h"
#include "core/log.h"
#include "runtime/ctl_msg.h"
#include "runtime/msg_body.h"
#include "runtime/session_port.h"
#include "runtime/task.h"
#include "session/oma_session.h"

extern "C" void task_reset_auth(task *t) {
    nodeagent_tree_t *tree = t->tree;
    if (debug)
        NA_LOG(LOG_INFO, tree, "system op");
    ctl_msg m;
    init_ctl_msg(tree, &m, CTL_SOTA_REPORT);
    m.report_stage = f_strdup("DCS_AUTH2");
    send_ctl_msg_nowait(&m);
    xmlDocPtr answer = nullptr;
    if (perform_oma_http(tree, nullptr, &answer, 1, nullptr) == 0 && answer) {
        if (debug)
            NA_LOG(LOG_INFO, tree, "[TASK] server-talk started");
        oma_respond(tree, nullptr, answer);
        return;
    }
    if (debug)
        NA_LOG(LOG_INFO, tree, "Nothing to receive?");
}
