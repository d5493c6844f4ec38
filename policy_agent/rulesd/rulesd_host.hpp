// rulesd's side of the policy agent: the sample callbacks a policy host registers, and the reader of its
// KEY=VALUE value file. Kept apart from main() so tests call them directly.
#pragma once

#include <cstddef>

#include "policy_agent.h"

namespace rulesd {

// Longest CAN interface name the kernel takes (IFNAMSIZ less the terminator).
constexpr size_t max_ifname = 15;

// Settings of the callbacks, fixed before the library starts.
struct options {
    bool v_prefix = false;  // -m: the CAN_DBC callback opens "v" followed by the configured name
};
void configure(const options &o);

// The value of key in the KEY=VALUE file: true and *value filled when a line names it.
bool read_value_file(const char *path, const char *key, double *value);
// The same over a text in memory (one line per '\n'); the file reader's core.
bool find_value(const char *text, size_t length, const char *key, double *value);

// The CAN_DBC source: the first 8 data bytes of the next frame with the request's identifier on its
// interface, waited for up to wait_ms. The handle's can_socket is the socket while it is open (-1 after).
int read_can_frame(policy_request *r, policy_agent_handle *h, int wait_ms);

int sample_policy_callback(policy_request *r);
int on_pol_exit(int pass, char **reason);
int vehicle_lock(int action, void *argument, int *interval);
int wakeup(time_t start, void *argument);
int mode(const char *type, const char *request_type, char **value, void *argument, int timeout, char **error);
void connection(const char *name, void *argument);
int before_check(policy_check_hooks_data *d);
int after_check(policy_check_hooks_data *d);
int buffer_size();

} // namespace rulesd
