/*
 * Implements the test host. SetUp resets the module and installs an observer that records and
 * parses each message the library sends. It also registers table-driven policy, exit and
 * vehicle-lock callbacks on a handle with fresh private state and a temporary data directory.
 * Tests fill the static tables, then push messages through deliver, from_dm or from_hmi, which
 * call process_bus_message directly as a bus sender would. The record list is guarded by a mutex
 * because messages may be sent from other threads. TearDown stops polling before freeing the
 * private state, removes the directory and resets the module again.
 */
#include "host_fixture.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "scratch_watch.h"

namespace patest {

namespace {

// Guards sent_list, because the observer may run on a library thread while a test reads or clears
// the list.
std::mutex sent_lock;
std::vector<sent> sent_list;

// Each record keeps the raw text and its json-c parse, which clear_sent releases. A null name is
// stored as "" and groups is reduced to a bool. Text that does not parse leaves json null, and
// then the readers below return nothing.
void observe(int kind, const char *name, int groups, const char *text) {
    std::lock_guard<std::mutex> lk(sent_lock);
    sent_list.push_back({kind, name ? name : "", groups != 0, text, json_tokener_parse(text)});
}

// The request and its signal are recorded before answering, so tests see calls that return 0 too.
// The copy in requests shares the library's string pointers, which is why signals keeps its own
// string.
int policy_cb(policy_request *r) {
    host::requests.push_back(*r);
    host::signals.push_back(r->signal ? r->signal : "");
    if (host::on_request)
        host::on_request(*r);
    std::string signal = r->signal ? r->signal : "";
    // A nonzero invalid_raw flags the reading as invalid, but the callback still answers from the
    // tables below.
    if (host::invalid_raw) {
        r->invalid = 1;
        r->invalid_raw = host::invalid_raw;
    }
    // CAN_DBC signals are answered with raw bytes from frames. memcpy copies exactly 8, so each
    // stored vector must hold at least 8 bytes.
    if (strcmp(r->source, "CAN_DBC") == 0) {
        auto it = host::frames.find(signal);
        if (it == host::frames.end())
            return 0;
        memcpy(r->value.frame, it->second.data(), 8);
        return 1;
    }
    auto it = host::values.find(signal);
    // A missing value returns 0. If custom_error is set, it is first handed to the library, so
    // tests can check how a failed read carries a message.
    if (it == host::values.end()) {
        if (!host::custom_error.empty())
            set_custom_error_message_pa(host::custom_error.c_str());
        return 0;
    }
    r->value.number = it->second;
    return 1;
}

// Refuses when exit_result is 0, and then copies exit_reason with strdup if one is set. For
// example, exit_result 0 with exit_reason "busy" gives *reason "busy" and a return of 0.
int exit_cb(int pass, char **reason) {
    host::exit_calls.push_back(pass);
    if (!host::exit_result && host::exit_reason)
        *reason = strdup(host::exit_reason);
    return host::exit_result;
}

// Every call records its action and writes lock_interval; only action 0 returns lock_result, and
// any other action returns 0.
int lock_cb(int action, void *, int *interval) {
    host::lock_calls.push_back(action);
    *interval = host::lock_interval;
    return action == 0 ? host::lock_result : 0;
}

} // namespace

std::map<std::string, double> host::values;
std::map<std::string, std::vector<unsigned char>> host::frames;
std::vector<policy_request> host::requests;
std::vector<std::string> host::signals;
std::vector<int> host::exit_calls;
int host::exit_result = 1;
const char *host::exit_reason = nullptr;
std::vector<int> host::lock_calls;
int host::lock_result = 0;
int host::lock_interval = 1;
std::string host::custom_error;
uint32_t host::invalid_raw = 0;
std::function<void(const policy_request &)> host::on_request;

// Returns a copy taken under the lock, so library threads can keep appending while the caller
// iterates. The json pointers in the copy still belong to the list and are invalid after
// clear_sent.
std::vector<sent> sent_messages() {
    std::lock_guard<std::mutex> lk(sent_lock);
    return sent_list;
}

// Drops each parsed message's reference before clearing; json_object_put accepts null, so unparsed
// records need no special case.
void clear_sent() {
    std::lock_guard<std::mutex> lk(sent_lock);
    for (auto &s : sent_list)
        json_object_put(s.json);
    sent_list.clear();
}

// Walks the keys in order from o. A null start, a missing key or a non-object along the way gives
// null. For example, {"body","package","name"} on a query yields the package name.
json_object *at(json_object *o, std::initializer_list<const char *> keys) {
    for (const char *k : keys) {
        json_object *next = nullptr;
        if (!o || !json_object_object_get_ex(o, k, &next))
            return nullptr;
        o = next;
    }
    return o;
}

std::string text_at(json_object *o, std::initializer_list<const char *> keys) {
    json_object *v = at(o, keys);
    // json_object_get_string renders non-string values as JSON text, so a number 3 becomes "3"; a
    // missing path gives "".
    return v ? json_object_get_string(v) : "";
}

std::string type_of(const sent &s) { return text_at(s.json, {"type"}); }

// The tables are static and shared by all tests of the fixture, so each one is reset to its
// default here.
void host::SetUp() {
    pa_module_reset();
    pa_set_log_level(2);
    clear_sent();
    pabus_send_observer.store(observe);
    values.clear();
    frames.clear();
    requests.clear();
    signals.clear();
    exit_calls.clear();
    exit_result = 1;
    exit_reason = nullptr;
    lock_calls.clear();
    lock_result = 0;
    lock_interval = 1;
    custom_error.clear();
    invalid_raw = 0;
    on_request = nullptr;

    // mkdtemp fills in the template in place, giving each test its own directory.
    char tmpl[] = "/tmp/pa-host-XXXXXX";
    data_dir = mkdtemp(tmpl);
    data_dir_watch = scratch::watch(data_dir);
    // The handle points into data_dir's buffer, so data_dir must stay unchanged while the handle
    // is in use.
    handle.data_dir = data_dir.c_str();
    handle.campaign_retry_time = 60000;
    handle.precondition_retry_limit = 10;
    priv = new policy_agent_private;
    priv->running.store(true);  // as after init (the runners themselves are not started here)
    handle.priv = priv;
    // The same callbacks serve all three sources with the handle as argument; policy_cb tells
    // sources apart only by r->source.
    for (const char *src : {"QM7", "KRCAN", "CAN_DBC"})
        ASSERT_EQ(register_policy_callback(&handle, policy_cb, exit_cb, &handle, src), 0);
    ASSERT_EQ(register_vehicle_lock_callback(&handle, lock_cb, nullptr), 0);
}

void host::TearDown() {
    // Polling is stopped before the private state is deleted, and handle.priv is cleared so
    // nothing reaches freed memory through the handle.
    pa_poll_stop(priv);
    handle.priv = nullptr;
    delete priv;
    pabus_send_observer.store(nullptr);
    clear_sent();
    std::filesystem::remove_all(data_dir);
    scratch::release(data_dir_watch);
    data_dir_watch = -1;
    // A second reset keeps state left by this test from reaching the next.
    pa_module_reset();
}

void host::deliver(const std::string &json, const bus_address *sender) {
    // The size counts the terminating null byte.
    process_bus_message(json.c_str(), static_cast<uint32_t>(json.size() + 1), &handle, sender);
}

void host::from_dm(const std::string &json) {
    // A DM sender is a one-address chain of the special kind with no name. The chain frees its
    // address when it leaves scope, after deliver returns.
    chain dm(QM7BUS_ADDR_SPECIAL, nullptr);
    deliver(json, dm.head);
}

void host::from_hmi(const std::string &json) {
    chain ui(QM7BUS_ADDR_GROUP, "nodeagent-ui");
    deliver(json, ui.head);
}

// Filters one snapshot, so messages sent during the loop are not included.
std::vector<sent> host::of_type(const std::string &type) {
    std::vector<sent> out;
    for (auto &s : sent_messages())
        if (type_of(s) == type)
            out.push_back(s);
    return out;
}

// campaign is spliced in verbatim before the package, so a non-empty value must end with a comma;
// "" gives a query with no campaign. policies is raw JSON such as "[]".
std::string query(const std::string &scope, const std::string &stage, const std::string &policies,
                  const std::string &campaign, const std::string &type) {
    return "{\"type\":\"" + type + "\",\"body\":{" + campaign +
           "\"package\":{\"name\":\"pkg-a\",\"version\":\"2.0\",\"type\":\"/ECU/A\"},\"reference\":\"41\",\"scope\":\"" +
           scope + "\",\"stage\":\"" + stage + "\",\"satisfied\":false,\"policies\":" + policies + "}}";
}

} // namespace patest
