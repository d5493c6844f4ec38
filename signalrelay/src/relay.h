// Internal records and operations of the fleet diagnostics agent: the agent, its pending requests and
// their ECU channels, the request parser, the worker's operations and the replies.
#pragma once

#include <json-c/json.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "can_parser.h"
#include "diagkit.h"
#include "diagtunnel.h"
#include "dtn_log.h"
#include "ovbus.h"
#include "threadpool.h"

template <auto Fn> struct sr_deleter {
    template <class T> void operator()(T *p) const noexcept {
        if (p)
            Fn(p);
    }
};
using sr_json = std::unique_ptr<json_object, sr_deleter<json_object_put>>;

// Limits.
constexpr size_t kMaxCommandBytes = 1024;      // one routine command: service, sub-function, data
constexpr size_t kAnswerBufferSize = 8192;     // every answer buffer; the transport writes at most 4096
constexpr size_t kMaxVersionHexDigits = 4096;  // one UDS version request text
constexpr size_t kMaxPending = 64;             // requests waiting for the worker
// What one message may make the agent hold: any peer with an update-agent address can send one, and
// up to kMaxPending of them wait at once. A request over a bound gets the error reply.
constexpr size_t kMaxCommands = 256;                   // routine commands of one request
constexpr size_t kMaxChannels = 64;                    // ECU channels of one request: a DTC read starts a thread per channel
constexpr size_t kMaxRequestBytes = 2 * 1024 * 1024;   // what one request holds and may come to hold (request_footprint)
constexpr size_t kMaxRequestValues = 8192;  // JSON values of one message text (request_scan), counted before it is parsed
constexpr size_t kMaxPendingBytes = 8 * 1024 * 1024;   // what all pending requests hold together
constexpr size_t kLastErrorMax = 255;
// The last error of a request that the agent's stop cut short.
constexpr char kAbandoned[] = "Request abandoned: the agent stops";

// Answer time-outs in milliseconds.
constexpr uint32_t kDtcAnswerMs = 3000;
constexpr uint32_t kRoutineAnswerMs = 2000;
constexpr uint32_t kVersionAnswerMs = 1000;
constexpr uint32_t kTesterPresentAnswerMs = 500;

// One ECU reached over its physical CAN identifiers.
struct ecu_channel {
    int32_t protocol_id = 0;
    can_comm_config comm{};
    int32_t connection = 0;  // valid while opened
    bool opened = false;
    std::string req_id_text;  // "phy-req-id" as the request gave it
    std::vector<uint8_t> response;  // answer to a DTC read; empty: none stored
    std::thread response_thread;
    const std::atomic<bool> *stopping = nullptr;  // the agent's, for the response thread
    int tp_timer_id = -1;  // TesterPresent timer while one runs
};

// One functional request address (target "-1" only).
struct functional_channel {
    int32_t protocol_id = 0;
    can_comm_config comm{};
    int32_t connection = -1;
    bool opened = false;
    uint32_t func_addr = 0;
};

// One UDS request of a routine.
struct routine_command {
    std::vector<uint8_t> request;
    std::vector<uint8_t> response;  // the answer that ended the exchange, as long as it is
    char requested_time[32] = "";
    char responded_time[32] = "";
    std::optional<std::string> error;  // none: never sent
    unsigned timer = 0;  // seconds to wait after the command
};

struct security_info {
    std::string location;
    std::string script;
    uint8_t level = 0;
};

enum { VERSION_NONE = 0, VERSION_UDS = 1, VERSION_J1939 = 2 };

struct diag_request {
    uint8_t service_id = 0;
    unsigned report_type = 0;
    std::vector<uint8_t> record;
    std::string reply_id;
    std::string requester;  // the asker's update-agent path; every reply goes there
    std::string target_address;
    int version_kind = VERSION_NONE;
    sr_json version_request;
    std::vector<std::unique_ptr<ecu_channel>> channels;
    int transport_type = 0;
    std::vector<functional_channel> functional;
    std::vector<std::unique_ptr<routine_command>> commands;
    std::unique_ptr<security_info> security;
    std::string last_error;
    size_t footprint = 0;  // request_footprint, counted in the agent's pending bytes
    // The worker's progress through a routine: a command's timer is waited without the worker, which
    // serves other requests meanwhile (see process_request).
    bool running = false;     // on the worker now
    bool parked = false;      // waiting for a command's timer; its channel stays open
    size_t next_command = 0;  // the first command not yet sent
    bool tester_present = false;
    std::chrono::steady_clock::time_point resume_at{};
};

struct fleet_agent;

// Where replies go: the bus by default; tests may catch them instead.
using reply_sink = int (*)(fleet_agent *agent, const char *json_text, const char *requester);

struct fleet_agent {
    ovbus_client *bus = nullptr;
    threadpool *pool = nullptr;
    void *timer = nullptr;  // TesterPresent timer service, or nothing
    std::list<std::unique_ptr<diag_request>> pending;  // oldest first
    std::mutex list_lock;
    // Under list_lock: the bytes the pending requests hold, whether a worker job is serving the list
    // (requests that come meanwhile need no job of their own), and the worker's wake-up for them, for
    // a parked routine's timer and for the stop.
    size_t pending_bytes = 0;
    bool serving = false;
    std::condition_variable wake;
    std::atomic<bool> stopping{false};  // set once by fleet_agent_deinit: exchanges under way end early
    std::string secalgo_dir;  // directory of the security-access plug-in; empty: none set
    reply_sink sink = nullptr;
};

// --- JSON key-path helpers (end every key list with SR_END) ---
#define SR_END static_cast<const char *>(nullptr)
extern "C" {
int json_get_value(json_object *obj, int type, void *out, ...);
int json_has_path(json_object *obj, int type, ...);
int json_set_value(json_object *root, const char *file, int type, const char *value, ...);
char *utils_asprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}

// --- the frame ---
fleet_agent *fleet_agent_init(const dtn_broker_config *config);
void fleet_agent_deinit(fleet_agent *agent);
int on_bus_message(const char *data, uint32_t length, const bus_address *source, void *user_data);

// --- request parsing and dispatch ---
// The request of one parsed message from source, or nothing (logged) when it cannot be served. When
// the request is refused for a size bound and refused is given, its reply-id, requester and last error
// text (the reason) are filled, so that the dispatcher can answer it.
std::unique_ptr<diag_request> parse_request(json_object *message, const bus_address *source,
                                            diag_request *refused = nullptr);
// The memory a parsed request holds, and the answers its execution may store, in bytes (an estimate
// from its commands, channels, texts and copied JSON).
size_t request_footprint(const diag_request &req);
int dispatch_request(json_object *message, const bus_address *source, fleet_agent *agent);
// What one walk over a message text finds without building its JSON tree (nothing is allocated but the
// reply-id's value). Every message goes through it before it is parsed, so that the reply-id a refusal
// answers and the one the parsed request carries follow one rule.
struct request_scan {
    // Read to its end as JSON: false at a comment or a single-quoted text outside texts, which json-c
    // would take and the walk does not; the walk stops there and such a text is not parsed.
    bool plain = false;
    // One per '[', '{' and ',' outside texts, up to the end of the top-level value: with the top-level
    // value itself, at least as many values as json-c builds of the text, however far it gets.
    size_t values = 0;
    // The top-level members named "reply-id" once their escapes are decoded.
    size_t reply_ids = 0;
    // Only when there is exactly one and its value is a text of at most kMaxReplyIdBytes as written:
    // that text, decoded, up to its first NUL (as the parsed request's reply-id).
    bool has_reply_id = false;
    std::string reply_id;
};
constexpr size_t kMaxReplyIdBytes = 1024;
request_scan scan_request(const char *text, size_t length);
// A message refused before it is parsed, with reason (logged): the asker gets the error reply when
// the walk found its reply-id; otherwise the message is only logged. Returns -1.
int refuse_unparsed(const request_scan &scan, const std::string &reason, const bus_address *source,
                    fleet_agent *agent);
// The report-type number of a name (1..25), or 0.
unsigned report_type_of(const char *name);
const char *report_type_name(unsigned number);
// Hex text helpers: the value of "0x1F"/"1F" texts, and the bytes of an even count of hex digits.
bool hex_value(const char *text, uint32_t *out);
bool hex_bytes(const char *text, size_t digits, std::vector<uint8_t> &out);

// --- execution (worker thread) ---
// The pool job: serves the pending list until nothing is left to run (see execute.cpp).
void process_request(void *agent);
// Runs a routine's commands from the first one not yet sent, up to a command with a timer (which parks
// the request: true, nothing sent yet to the asker) or the end (false: the replies are sent).
bool routine_step(fleet_agent *agent, diag_request *req);
// Ends a parked routine at the stop: its TesterPresent and channel are closed, and the asker gets the
// routine reply and the error reply.
void routine_abandon(fleet_agent *agent, diag_request *req);
int send_message_and_wait(fleet_agent *agent, diag_request *req);
// Waits at most timeout_ms for the answer to a request of service sid on a connection: 0 with it in
// buf (kAnswerBufferSize bytes) and *len, or -1 on a failed or timed-out receive. An answer is one when
// it is positive for sid or 7F sid; any other (a late answer to an earlier request, the answer of an
// ECU that a functional request reached) is drained and logged, and does not extend the wait.
int await_answer(int32_t connection, int32_t protocol, uint8_t sid, uint32_t timeout_ms, uint8_t *buf, uint32_t *len);
int check_uds_info(const diag_request *req);
int read_dtc_info(fleet_agent *agent, diag_request *req);
int read_version(fleet_agent *agent, diag_request *req);
int check_utf8(const uint8_t *bytes, size_t length);
int send_security_key(fleet_agent *agent, diag_request *req, ecu_channel *channel, uint32_t seed, uint8_t seed_sub);
// Whether the channel's interface exists and is up; false with "%s is not available" or "%s is not UP"
// as the request's last error text.
bool interface_usable(diag_request *req, const char *ifname, int32_t protocol);
// Stores the formatted message as the request's last error text and logs it at level 0.
void set_last_error(diag_request *req, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// One J1939 version request: the signals of one raw frame.
struct j1939_signal_cfg {
    std::string name;
    can_signal signal;
};

struct j1939_version_config {
    std::string ifname;
    uint32_t id = 0;
    unsigned long timeout = 0;  // read and kept; the frame wait is the library's
    std::vector<j1939_signal_cfg> signals;
};

// Parses the J1939 version object; false (logged) when a required key is missing.
bool parse_j1939_config(json_object *obj, j1939_version_config &out);
// The version text of a frame's data: the signals' values joined with "." until one cannot be decoded.
std::string j1939_version_text(j1939_version_config &cfg, const uint8_t frame[8]);

// --- TesterPresent (timer seam) ---
void *tester_timer_start();
void tester_timer_stop(void *service);
// Adds the channel's TesterPresent timer (every 2 s, tester_present_cb): its id, or -1.
int tester_timer_add(void *service, ecu_channel *channel);
// Deletes it; returns once no TesterPresent exchange of it runs.
void tester_timer_delete(void *service, int id);
void start_tester_present(fleet_agent *agent, ecu_channel *channel);
void stop_tester_present(fleet_agent *agent, ecu_channel *channel);
void tester_present_cb(void *channel);

// --- replies ---
char *bytes_to_hex(const uint8_t *bytes, size_t length);
void dump_bytes(const char *label, const uint8_t *bytes, size_t length, const char *file, int line);
int send_dtc_response_to_bridge(fleet_agent *agent, diag_request *req);
int send_version_response(fleet_agent *agent, diag_request *req, const char *version);
int send_routine_response(fleet_agent *agent, diag_request *req);
void send_error_response(fleet_agent *agent, diag_request *req, const char *error_text, const char *error_type);
