// A test host of the policy agent library: a handle with private state but no bus client, policy
// callbacks answering from tables, recording lock and exit callbacks, and every message the library
// sends, parsed.
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pa_internal.hpp"

namespace patest {

struct sent {
    int kind;
    std::string name;
    bool groups;
    std::string text;
    json_object *json;  // owned by the record list
};

// Messages the library sent since the last clear (any thread).
std::vector<sent> sent_messages();
void clear_sent();
// Type of a parsed message, "" when none.
std::string type_of(const sent &s);
// The value at a path of keys in a parsed message, or NULL.
json_object *at(json_object *o, std::initializer_list<const char *> keys);
std::string text_at(json_object *o, std::initializer_list<const char *> keys);

// A chain with one address (kind 1 node 0 when name is NULL).
struct chain {
    bus_address *head = nullptr;
    chain(int kind, const char *name) { qm7bus_chain_address(&head, kind, name, 1); }
    ~chain() { qm7bus_free_address(head, 1); }
};

struct host : ::testing::Test {
    policy_agent_handle handle{};
    policy_agent_private *priv = nullptr;
    std::string data_dir;
    int data_dir_watch = -1;  // removes data_dir when the test process ends before TearDown

    // What the callbacks answer.
    static std::map<std::string, double> values;          // per signal; missing: callback returns 0
    static std::map<std::string, std::vector<unsigned char>> frames;  // CAN_DBC, per signal
    static std::vector<policy_request> requests;          // every policy callback call (texts not kept)
    static std::vector<std::string> signals;              // the signal of each call
    static std::vector<int> exit_calls;                   // pass values
    static int exit_result;
    static const char *exit_reason;                       // copied into *reason when refusing
    static std::vector<int> lock_calls;                   // actions
    static int lock_result;
    static int lock_interval;                             // stored into *interval
    static std::string custom_error;                      // set from inside the callback when not empty
    static uint32_t invalid_raw;                          // non-zero: reading flagged invalid
    static std::function<void(const policy_request &)> on_request;  // runs inside every policy callback

    void SetUp() override;
    void TearDown() override;

    // Runs one message through the intake as the DM client (or another sender) would.
    void deliver(const std::string &json, const bus_address *sender);
    void from_dm(const std::string &json);
    void from_hmi(const std::string &json);
    // The answers of that type sent so far.
    std::vector<sent> of_type(const std::string &type);
};

// A policy-check query body.
std::string query(const std::string &scope, const std::string &stage, const std::string &policies,
                  const std::string &campaign = "\"campaign\":{\"id\":\"7\"},",
                  const std::string &type = "orvix.policy-check-query");

} // namespace patest
