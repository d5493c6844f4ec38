// The recording behind the engine's stand-ins: the calls in order, and the answers tests set.
#include "support/fake_record.h"

#include <utility>
#include <vector>

namespace fake_engine {

// This one mutex guards both the recorded calls and the current answers; hook() in the header
// locks it too.
std::mutex mutex;
answers current;

namespace {
// The anonymous namespace keeps the vector local to this file, which still lets the C entry points
// below reach it.
std::vector<call> recorded;
}

void record(call c) {
    std::lock_guard<std::mutex> g(mutex);
    recorded.push_back(std::move(c));
}

// A null pointer records as an empty string, so tests compare fields without checking for null
// first.
std::string text(const char *s) { return s ? s : ""; }

call named(const char *name, nodeagent_tree_t *tree) {
    call c;
    c.name = name;
    c.tree = tree;
    return c;
}

call about(const char *name, const update_info *info) {
    call c = named(name, info ? info->tree : nullptr);
    if (info)
        c.package = text(info->package);
    return c;
}

call about(const char *name, const package_context *package) {
    // A package record takes its tree and package name from its update info; package->name is used
    // only when the info gave no name.
    call c = package ? about(name, &package->info) : named(name);
    if (package && c.package.empty())
        c.package = text(package->name);
    return c;
}

call about(const char *name, const download_binary *binary) {
    // A download record takes the tree and package from the info it points at, then adds its own
    // version.
    call c = binary ? about(name, binary->info) : named(name);
    if (binary)
        c.version = text(binary->version);
    return c;
}

call about(const char *name, const campaign_context *campaign) {
    call c = named(name, campaign ? campaign->tree : nullptr);
    if (campaign)
        c.package = text(campaign->campaign);
    return c;
}

void take_message(call &c, update_message_t *message) {
    if (!message)
        return;
    c.message = message->code;
    c.message_text = text(message->text);
    // The message is freed once it has been copied, matching the status calls, which take
    // ownership of it.
    free_update_message(message);
}

std::vector<call> calls() {
    std::lock_guard<std::mutex> g(mutex);
    // The copy is taken under the lock, so a test can walk it while task workers keep recording.
    return recorded;
}

std::vector<call> calls(const std::string &name) {
    std::vector<call> out;
    for (auto &c : calls())
        if (c.name == name)
            out.push_back(c);
    return out;
}

// The reference is handed out without the lock, so answers have to be set before the code under
// test starts calling in.
answers &answer() { return current; }

}  // namespace fake_engine

extern "C" {

unsigned fake_engine_call_count(void) {
    std::lock_guard<std::mutex> g(fake_engine::mutex);
    return static_cast<unsigned>(fake_engine::recorded.size());
}

const char *fake_engine_call(unsigned i) {
    std::lock_guard<std::mutex> g(fake_engine::mutex);
    return i < fake_engine::recorded.size() ? fake_engine::recorded[i].name.c_str() : nullptr;
}

void fake_engine_reset(void) {
    std::lock_guard<std::mutex> g(fake_engine::mutex);
    fake_engine::recorded.clear();
    // A reset forgets every answer as well as every recorded call, so each test starts from the
    // defaults.
    fake_engine::current = fake_engine::answers{};
}

}  // extern "C"
