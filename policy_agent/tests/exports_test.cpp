// The shared library exports exactly the calls of its header, nothing of its inside.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The test compares every global symbol the shared library exports against the calls of its
// header.
TEST(Exports, OnlyTheHeadersCalls) {
    const std::set<std::string> expected = {
        "bypass_version_check_send_dl_stage", "clear_custom_error_message_pa", "disable_failure_if_policy_not_defined",
        "policy_agent_deinit", "policy_agent_init", "policy_agent_start", "print_pa_version",
        "register_before_after_policy_check", "register_connection_noitifier", "register_mode_callback",
        "register_policy_callback", "register_vehicle_lock_callback", "register_wakeup_callback",
        "send_policy_query_response", "send_policy_reset_request", "send_pre_condition_message",
        "set_custom_error_message_pa",
    };
    // nm -D --defined-only lists only the dynamic symbols the library itself defines; the macro
    // RULECHECK_SO gives the library's path.
    std::string cmd = std::string("nm -D --defined-only ") + RULECHECK_SO;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> found;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char type[8], name[400];
        // Each line reads "address type name", and the address is skipped. Names starting with an
        // underscore are dropped, and so is any type other than global text, data or BSS. The
        // widths 7 and 399 keep sscanf inside the buffers.
        if (sscanf(line, "%*s %7s %399s", type, name) == 2 && name[0] != '_' && (type[0] == 'T' || type[0] == 'D' || type[0] == 'B'))
            found.insert(name);
    }
    // A nonzero status means nm failed, which would otherwise look like an empty export list.
    ASSERT_EQ(pclose(p), 0);
    // Set equality fails both on a missing header call and on any extra exported name.
    EXPECT_EQ(found, expected);
}

} // namespace
