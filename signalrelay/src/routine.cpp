// Routine commands: UDS requests sent one after the other to one ECU, SecurityAccess keys from the
// security-access plug-in, and TesterPresent while a command's timer runs.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "relay.h"

namespace {

void utc_now(char *out, size_t size) {
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &tm);
}

// Closes a loaded plug-in when it goes out of scope.
struct plugin_handle {
    void *handle;
    ~plugin_handle() {
        if (handle)
            dlclose(handle);
    }
};

using esr_fn = uint32_t (*)(uint32_t, const char *, uint8_t);

// Runs one command's exchange; false ends the routine. The answer lands in one work area and is kept
// at its own length. A stop of the agent ends the wait for an ECU that keeps answering "pending".
bool exchange(fleet_agent *agent, diag_request *req, ecu_channel *ch, routine_command &cmd) {
    if (dtn_dbg_level >= 0)
        dump_bytes("UDS Data: ", cmd.request.data(), cmd.request.size(), __FILE_NAME__, __LINE__);
    utc_now(cmd.requested_time, sizeof cmd.requested_time);
    if (send_diag_command(ch->connection, cmd.request.data(), static_cast<uint32_t>(cmd.request.size()),
                          ch->protocol_id) < 0) {
        DTN_LOG(0, "send_diag_command failed");
        cmd.error = "send_diag_command failed";
        return false;
    }
    std::vector<uint8_t> answer(kAnswerBufferSize);
    while (true) {
        uint32_t len = 0;
        if (await_answer(ch->connection, ch->protocol_id, cmd.request[0], kRoutineAnswerMs, answer.data(), &len) < 0) {
            DTN_LOG(0, "recv_diag_command failed");
            cmd.error = "recv_diag_command failed";
            return false;
        }
        cmd.response.assign(answer.begin(), answer.begin() + len);
        utc_now(cmd.responded_time, sizeof cmd.responded_time);
        const uint8_t *a = cmd.response.data();
        if (a[0] == static_cast<uint8_t>(cmd.request[0] + 0x40)) {
            if (a[0] == 0x67 && len >= 6 && (a[1] & 1) && cmd.request.size() >= 2) {
                uint32_t seed = static_cast<uint32_t>(a[2]) << 24 | static_cast<uint32_t>(a[3]) << 16 |
                                static_cast<uint32_t>(a[4]) << 8 | a[5];
                if (send_security_key(agent, req, ch, seed, cmd.request[1]) == 0)
                    continue;  // the answer to the key replaces the seed answer
            }
            cmd.error = "none";
            return true;
        }
        // A negative answer to this command's service (await_answer drained everything else).
        uint8_t b1 = a[1], b2 = len > 2 ? a[2] : 0;
        if (b2 != 0x78) {
            DTN_LOG(0, "Negative Response %x\n", b1);
            cmd.error = "Negative response";
            return false;
        }
        DTN_LOG(2, "NRC: 0x%x: requestCorrectlyReceived-ResponsePending\n", b2);
        if (agent->stopping.load()) {
            set_last_error(req, "%s", kAbandoned);
            cmd.error = "recv_diag_command failed";
            return false;
        }
    }
}

// Closes what a routine holds: its TesterPresent, then its channel.
void routine_close(fleet_agent *agent, diag_request *req) {
    if (req->channels.empty())
        return;
    ecu_channel *ch = req->channels.front().get();
    if (req->tester_present) {
        stop_tester_present(agent, ch);
        req->tester_present = false;
    }
    if (ch->opened) {
        transport_deinit(ch->connection, ch->protocol_id);
        ch->opened = false;
        ch->connection = -1;
    }
}

// The routine's end: the channel closed, the routine reply, and the error reply when the channel could
// not be used or the stop cut the routine short.
void routine_finish(fleet_agent *agent, diag_request *req, bool failed) {
    routine_close(agent, req);
    send_routine_response(agent, req);
    if (failed) {
        DTN_LOG(0, "send_message_and_wait failed");
        send_error_response(agent, req, req->last_error.c_str(), "UDS_NO_RESPONSE");
    }
}

}  // namespace

int send_security_key(fleet_agent *agent, diag_request *req, ecu_channel *ch, uint32_t seed, uint8_t seed_sub) {
    if (!req->security) {
        set_last_error(req, "No Security Algorithm information found");
        return -1;
    }
    if (agent->secalgo_dir.empty()) {
        set_last_error(req, "No Security Algorithm location found");
        return -1;
    }
    std::string path = agent->secalgo_dir + "/libecusecalgo.so";
    if (path.size() > 1023) {
        set_last_error(req, "Security Algorithm path too long");
        return -1;
    }
    plugin_handle plugin{dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)};
    if (!plugin.handle) {
        const char *e = dlerror();
        set_last_error(req, "%s", e ? e : "dlopen failed");
        return -1;
    }
    dlerror();
    auto fn = reinterpret_cast<esr_fn>(dlsym(plugin.handle, "esr_calculate_key"));
    if (!fn) {
        const char *e = dlerror();
        set_last_error(req, "%s", e ? e : "esr_calculate_key not found");
        return -1;
    }
    uint32_t key = fn(seed, req->security->script.c_str(), req->security->level);
    uint8_t msg[6] = {0x27, static_cast<uint8_t>(seed_sub + 1), static_cast<uint8_t>(key >> 24),
                      static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    key = 0;
    int r = send_diag_command(ch->connection, msg, sizeof msg, ch->protocol_id);
    memset(msg, 0, sizeof msg);
    if (r < 0) {
        set_last_error(req, "Security key could not sent to ECU!!");
        return -1;
    }
    return 0;
}

void tester_present_cb(void *arg) {
    auto *ch = static_cast<ecu_channel *>(arg);
    static const uint8_t msg[2] = {0x3E, 0x00};
    if (send_diag_command(ch->connection, msg, sizeof msg, ch->protocol_id) < 0)
        DTN_LOG(1, "Unable to send testr presnet message\n");
    // Only its own answer ends the wait: an answer that came too late for the previous TesterPresent, or
    // one of another exchange, is drained here rather than left for the routine's next command.
    uint8_t answer[kAnswerBufferSize];
    uint32_t len = 0;
    if (await_answer(ch->connection, ch->protocol_id, 0x3E, kTesterPresentAnswerMs, answer, &len) < 0)
        DTN_LOG(1, "Unable to received message\n");
}

void start_tester_present(fleet_agent *agent, ecu_channel *ch) {
    ch->tp_timer_id = tester_timer_add(agent->timer, ch);
}

void stop_tester_present(fleet_agent *agent, ecu_channel *ch) {
    if (ch->tp_timer_id >= 0)
        tester_timer_delete(agent->timer, ch->tp_timer_id);
    ch->tp_timer_id = -1;
}

bool routine_step(fleet_agent *agent, diag_request *req) {
    ecu_channel *ch = req->channels.empty() ? nullptr : req->channels.front().get();
    if (req->next_command == 0 && !(ch && ch->opened)) {
        if (!ch) {
            set_last_error(req, "No ECU channel in request");
        } else if (!interface_usable(req, ch->comm.ifname, ch->protocol_id)) {
            // the last error names what is wrong with the interface
        } else if (int conn = transport_init(ch->protocol_id, &ch->comm); conn < 0) {
            set_last_error(req, "Unable open can port");
        } else {
            ch->connection = conn;
            ch->opened = true;
        }
        if (!ch || !ch->opened) {
            routine_finish(agent, req, true);
            return false;
        }
    }
    if (req->tester_present) {
        stop_tester_present(agent, ch);
        req->tester_present = false;
    }
    while (req->next_command < req->commands.size()) {
        if (agent->stopping.load()) {
            set_last_error(req, "%s", kAbandoned);
            routine_finish(agent, req, true);
            return false;
        }
        routine_command &cmd = *req->commands[req->next_command++];
        if (!exchange(agent, req, ch, cmd))
            break;
        if (cmd.timer > 0) {
            // The wait is the request's, not the worker's: it parks here and the worker serves other
            // askers until the timer runs out (or the agent stops).
            if (cmd.timer > 2) {
                start_tester_present(agent, ch);
                req->tester_present = true;
            }
            req->resume_at = std::chrono::steady_clock::now() + std::chrono::seconds(cmd.timer);
            return true;
        }
    }
    routine_finish(agent, req, agent->stopping.load() && req->last_error == kAbandoned);
    return false;
}

void routine_abandon(fleet_agent *agent, diag_request *req) {
    set_last_error(req, "%s", kAbandoned);
    routine_finish(agent, req, true);
}
