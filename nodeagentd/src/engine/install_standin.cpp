// The stand-ins of install_standin.h. One function per block; a function leaves this file when the
// engine builds it.
#include <mutex>
#include <utility>

#include "engine/fake_record.h"
#include "engine/install_standin.h"

using namespace fake_engine;

namespace install_standin {
namespace {
// Guards current_answers while reset() replaces it and while get() copies a handler out of it.
std::mutex lock;
answers current_answers;
// Copies one handler out under the lock and returns the copy, so the handler then runs without the
// lock held, and a reset() during the call cannot destroy the function being run.
template <class F> F get(F answers::*member) {
    std::lock_guard<std::mutex> g(lock);
    return current_answers.*member;
}
}  // namespace
// Returns the live answers without taking the lock; tests assign handlers through this reference,
// and get() reads them.
answers &answer() { return current_answers; }
void reset() {
    std::lock_guard<std::mutex> g(lock);
    current_answers = answers{};
}
}  // namespace install_standin

using install_standin::get;

extern "C" {

void check_in(nodeagent_tree_t *tree) { record(named("check_in", tree)); }

// The outputs are zeroed before the handler runs, so the handler sees them cleared. The handler is
// given only info and wake_at, which leaves *window_present at 0. With no handler the answer is 0.
int check_time_window_policy(update_info *info, uint32_t *wake_at, int *window_present, int confirmation_not_needed,
                             int check_only) {
    call c = about("check_time_window_policy", info);
    c.ints = {confirmation_not_needed, check_only};
    record(std::move(c));
    if (wake_at)
        *wake_at = 0;
    if (window_present)
        *window_present = 0;
    auto h = get(&install_standin::answers::check_time_window_policy);
    return h ? h(info, wake_at) : 0;
}

int check_update_window_sequence(update_info *info) {
    record(about("check_update_window_sequence", info));
    auto h = get(&install_standin::answers::check_update_window_sequence);
    // With no handler set, the answer is 2.
    return h ? h(info) : 2;
}

void check_update_window_closure(nodeagent_tree_t *tree, int close_now_allowed) {
    call c = named("check_update_window_closure", tree);
    c.ints = {close_now_allowed};
    record(std::move(c));
}

}  // extern "C"
