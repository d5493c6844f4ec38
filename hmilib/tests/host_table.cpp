// The host side of the tests: the get_routine the library resolves.
#include "support.h"

namespace pbtest {
std::atomic<hmi_routines *> g_host_table{nullptr};
std::atomic<int> g_get_routine_calls{0};
} // namespace pbtest

extern "C" hmi_routines *get_routine(hmi_agent_config *) {
    ++pbtest::g_get_routine_calls;
    return pbtest::g_host_table.load();
}
