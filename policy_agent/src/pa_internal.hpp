// Inside librulecheck: the support functions, the field readers, the bus glue, the private state of a
// handle and the module-wide state shared by the handlers. Not exported.
#pragma once

#include <json-c/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "policy_agent.h"
#include "qm7bus.h"

// ---- support: log, allocation, clocks, comparison ----

enum { PA_FATAL = 1, PA_ERR = 2, PA_WARN = 3, PA_INFO = 4, PA_DBG = 5, PA_DBGV = 6 };

// Prints "[TAG]text" when the threshold is at least level (levels 1 to 6), one write plus flush.
void pa_log(int level, const char *text);
void pa_set_log_level(int level);
bool pa_log_enabled(int level);
// The full line: tag, UTC time with milliseconds, file, line, message.
void pa_logf(int level, const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
#define PA_LOG(level, ...)                                                                             \
    do {                                                                                               \
        if (pa_log_enabled(level))                                                                     \
            pa_logf((level), __FILE_NAME__, __LINE__, __VA_ARGS__);                                    \
    } while (0)

void *pa_malloc(size_t size);           // zeroed; aborts when memory runs out
char *pa_strdup(const char *text);      // NULL stays NULL; aborts when memory runs out
char *pa_asprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // NULL on failure
int64_t pa_currentms();                 // CLOCK_MONOTONIC_RAW milliseconds (or the test clock)
int64_t pa_wallms();                    // wall-clock milliseconds since the epoch
extern std::atomic<int64_t (*)()> pa_test_clock;  // tests: replaces pa_currentms' clock when set
int pa_compare(const char *op, double left, double right);
// snprintf for texts that are cut on purpose at the buffer's size.
int pa_format(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// n random characters from the reply-id alphabet (the system's random source); owned, or NULL.
char *make_random_id(int n);
// A random decimal number of at most 15 digits, as text.
std::string pa_random_decimal();

struct json_deleter {
    void operator()(json_object *o) const noexcept { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

// ---- field readers (borrowed results) ----

int pa_json_get_bool(json_object *root, int type, int *out, ...);
int pa_json_get_int(json_object *root, int type, int *out, ...);
int pa_json_get_string(json_object *root, int type, const char **out, ...);
int pa_json_get_array(json_object *root, int type, json_object **out, ...);
int pa_json_get_property(json_object *root, int type, void *out, ...);

int pa_get_type(json_object *m, const char **out);
int pa_get_package_name(json_object *m, const char **out);
int pa_get_package_version(json_object *m, const char **out);
int pa_get_reference(json_object *m, const char **out);
int pa_get_scope(json_object *m, const char **out);
int pa_get_stage(json_object *m, const char **out);
int pa_get_satisfied(json_object *m, int *out);
int pa_get_campaign_id(json_object *m, const char **out);
int pa_get_package_status(json_object *m, const char **out);
int pa_get_package_type(json_object *m, const char **out);
json_object *pa_get_campaign_targets(json_object *m);

struct passed_package {
    unsigned campaign_id = 0;
    unsigned reference = 0;
    std::string name, type, version;
    bool failed = false;
};
using passed_table = std::unordered_map<std::string, passed_package>;

int pa_campaign_executing(json_object *m, int campaign_id, int *out);
int pa_campaign_failed(json_object *m, int campaign_id, const passed_table *table);

// ---- bus glue ----

struct pabus_client;
pabus_client *pabus_init(const char *node, const char *cert_dir, const char *url, void *user_data);
// Stops the client and waits for its release: nothing is received any more and sends fail, but the
// record stays valid for threads that may still send, until pabus_free.
void pabus_stop(pabus_client *client);
void pabus_free(pabus_client *client);
// To the address and the groups update-listener, policy-agent, nodeagent-ui.
int pabus_send_to_target(pabus_client *client, const char *text, int kind, const char *name);
// To the address alone.
int pabus_send(pabus_client *client, const char *text, int kind, const char *name);
// To the DM client with the three group copies.
void pabus_send_to_nodeagent(pabus_client *client, const char *text);
// Tests and fuzzing: sees every message the library sends (kind, name, whether the groups were added,
// text) before it goes to the bus; a NULL client then sends nothing.
extern std::atomic<void (*)(int kind, const char *name, int with_groups, const char *text)> pabus_send_observer;

// ---- requests and private state ----

struct policy_check_request {
    const char *name = nullptr;
    const char *version = nullptr;
    const char *scope = nullptr;
    const char *reference = nullptr;
    const char *type = nullptr;
    int satisfied = 0;
    int kind = 0;  // 0 the DM client asked, 1 the HMI
    const char *stage = nullptr;
    void *request_buffer = nullptr;
    void *response_buffer = nullptr;
    int spare = 0;
    const char *campaign_id = nullptr;
};

// The stored copy of the last download-stage campaign-scope (or HMI) query.
struct stored_request {
    std::string name, version, scope, reference, type, stage;
};

struct queued_message {
    std::string text;
    uint32_t length = 0;
    int64_t enqueued = 0;
    bus_address *sender = nullptr;  // a copy, owned
};

struct runner_queue {
    std::mutex lock;
    std::condition_variable cond;
    std::deque<queued_message *> items;
    std::thread thread;
};

struct policy_agent_private {
    pabus_client *bus = nullptr;
    vehicle_lock_callback lock_cb = nullptr;
    wakeup_callback wakeup_cb = nullptr;
    mode_callback mode_cb = nullptr;
    connection_notifier notifier = nullptr;
    policy_check_hook after_hook = nullptr;
    policy_check_hook before_hook = nullptr;
    void *lock_arg = nullptr, *wakeup_arg = nullptr, *mode_arg = nullptr, *notifier_arg = nullptr;

    std::atomic<bool> vehicle_locked{false};
    std::atomic<int> query_updates_interval{0};

    int64_t update_pass_time_ms = 0;
    bool campaign_pass_cached = false;
    bool campaign_vehicle_control = false;
    int current_campaign_id = 0;
    bool campaign_ended = false;
    int64_t package_cache_until_ms = 0;
    bool package_cached_result = false;
    bool package_cached_vehicle_control = false;
    int precondition_retry_count = 0;
    bool terminal_failure_sent = false;
    passed_table passed_packages;
    std::atomic<bool> update_in_progress{false};
    std::mutex executor_lock;
    std::mutex bypass_lock;
    std::vector<std::string> version_check_bypass;
    bool accept_undefined_policies = false;
    std::mutex last_request_lock;  // guards last_download_request against host-thread readers
    std::unique_ptr<stored_request> last_download_request;

    // runners
    std::atomic<bool> running{false};
    bool second_started = false;
    runner_queue first, second;

    // query-updates poll
    std::mutex poll_lock;
    std::condition_variable poll_cond;
    std::thread poll_thread;
    bool stopping = false;
    std::string last_poll_reply_id;  // the "reply-id" of the last orvix.query-updates sent (under poll_lock)
};

// The handle's private state (NULL before init and after deinit); read from any thread.
policy_agent_private *pa_priv(const policy_agent_handle *h);

// ---- intake and handlers ----

using message_handler_fn = void (*)(json_object *message, policy_agent_handle *handle, const bus_address *sender);
struct message_handler {
    const char *type;
    message_handler_fn handler;
};
extern const message_handler message_handlers[];
extern const size_t message_handler_count;

void policy_agent_on_message(policy_agent_handle *handle, const char *text, uint32_t length, const bus_address *sender);
void process_bus_message(const char *text, uint32_t length, policy_agent_handle *handle, const bus_address *sender);
void notify_connection(const char *name, policy_agent_handle *handle);
// Age at which a queued message is dropped unhandled.
constexpr int64_t PA_QUEUE_MAX_AGE_MS = 30000000;

void on_policy_check_query(json_object *m, policy_agent_handle *h, const bus_address *sender);
void on_hmi_policy_check_query(json_object *m, policy_agent_handle *h, const bus_address *sender);
void on_policy_version_check_update(json_object *m, policy_agent_handle *h, const bus_address *sender);
void on_query_updates(json_object *m, policy_agent_handle *h, const bus_address *sender);
void on_update_status(json_object *m, policy_agent_handle *h, const bus_address *sender);
void on_time_window(json_object *m, policy_agent_handle *h, const bus_address *sender);
void on_ready_download(json_object *m, policy_agent_handle *h, const bus_address *sender);
void on_diagmode_query(json_object *m, policy_agent_handle *h, const bus_address *sender);

// Whether the sender's chain holds the address (kind 1 with a NULL name: the DM client).
bool pa_sender_is(const bus_address *sender, int kind, const char *name);
// Whether the sender's chain holds an update-agent path.
bool pa_sender_is_update_agent(const bus_address *sender);

// ---- policy sources and answers ----

struct policy_source;
using source_evaluator = int (*)(json_object *entry, const char *stage, json_object *answer, policy_source *row);
using package_evaluator = int (*)(json_object *entry, json_object *answer, policy_source *row);
struct policy_source {
    const char *name;
    source_evaluator evaluate;
    package_evaluator package_evaluate;
    void *argument;
    policy_callback callback;
    policy_exit_callback exit_callback;
    int no_blob;
    double initial_value;
    double last_value;
    uint32_t invalid_flag;
    uint32_t invalid_raw;
};
constexpr int PA_SOURCE_COUNT = 7;
extern policy_source policy_sources[PA_SOURCE_COUNT];
policy_source *pa_find_source(const char *name);
void pa_sources_reset();  // tests: forget every registration and working word

int stage_code(const char *stage);
// The block walk shared by the QM7, KRCAN and CAN_DBC evaluators.
// The entry's "blocks" array, or NULL (logged) when it is missing or not an array.
json_object *policy_blocks(json_object *entry);
// Whether the block's stage ("update" when absent) is the query's; logged when not.
bool block_stage_applies(const char *stage, json_object *block, const char **block_stage);
// The block's "signal" (present set when the member exists; the text may be NULL for a non-text).
const char *block_signal(json_object *block, bool *present);
// A cleared request of the source for the signal, with the block stage's code and the row's argument.
policy_request make_policy_request(const char *source, const char *signal, const char *block_stage,
                                   const policy_source *row);
// Walks the blocks of the query's stage in order, calling per_block(block, block_stage, signal) for each
// block that has a "signal"; it returns 0 to fail the entry (the walk goes on). A block without a
// signal fails the entry when missing_signal_fails. 0 also when there are no blocks.
template <class F> int walk_blocks(json_object *entry, const char *stage, bool missing_signal_fails, F per_block) {
    json_object *blocks = policy_blocks(entry);
    if (!blocks)
        return 0;
    int result = 1;
    size_t n = json_object_array_length(blocks);
    for (size_t i = 0; i < n; ++i) {
        json_object *block = json_object_array_get_idx(blocks, i);
        const char *bstage;
        if (!block_stage_applies(stage, block, &bstage))
            continue;
        bool present;
        const char *signal = block_signal(block, &present);
        if (!present) {
            if (missing_signal_fails)
                result = 0;
            continue;
        }
        if (!per_block(block, bstage, signal))
            result = 0;
    }
    return result;
}
int has_sota_policy(json_object *m);
void check_sota_policies(json_object *m, policy_agent_handle *h);
int evaluate_source_policies(json_object *m, policy_agent_handle *h, json_object **answer);
void send_policy_check_answer(const policy_check_request *req, int satisfied, int vehicle_control,
                              json_object *policies, policy_agent_handle *h);
void add_policy_state(json_object *answer, const char *type, const char *hmi_code, const char *error, double value);

int evaluate_qm7_policy(json_object *entry, const char *stage, json_object *answer, policy_source *row);
int check_krcan_policy(json_object *entry, const char *stage, json_object *answer, policy_source *row);
int check_can_dbc_policy(json_object *entry, const char *stage, json_object *answer, policy_source *row);
int check_pkg_ad_hoc_policy(json_object *entry, json_object *answer, policy_source *row);

// The host's one-shot error text (copy, or empty optional).
bool pa_take_custom_error(std::string *out);
void pa_clear_custom_error();

// ---- executor, update start, version check ----

void execute_policy_check(json_object *m, int kind, policy_agent_handle *h);
bool ota_start_update(policy_agent_handle *h);
void pa_poll_stop(policy_agent_private *p);  // ends the query-updates poll thread and joins it
void send_terminal_failure_status(json_object *m, policy_agent_handle *h);
void set_last_failure_message(const char *text);
std::string pa_last_failure_message();
std::string pa_updating_path(const policy_agent_handle *h);
// The pause after the update-in-progress file is removed at a campaign's end (10 s; tests shorten it).
extern std::atomic<int> pa_unlock_pause_ms;
// The local time of an RFC 3339 date-time's date and clock fields (any zone suffix ignored): false
// when the text is not one.
bool pa_rfc3339_local(const char *text, time_t *out);
// Forgets the first diagnostic-mode requester (deinit).
void free_diag_requester();

// Module-wide update state (one per process).
extern std::atomic<int> update_state;        // 1 idle, 2 an update holds the vehicle
extern std::atomic<int> update_campaign_id;

// Version availability check of a download-stage query: 1 every target confirmed (or exempt), 0 not.
int check_version_availability(json_object *m, json_object *answer, policy_agent_handle *h);
// For a campaign-scope answer, under version_check_lock: the refill time in seconds when
// download_check is set, no version was confirmed and one is due (else 0); then clears it.
int pa_consume_version_refill_time(bool download_check);
void pa_set_version_refill_time(int seconds);
void pa_version_wake_all();  // ends a waiting version check (deinit)

// Tests: back to the state of a fresh process.
void pa_module_reset();
