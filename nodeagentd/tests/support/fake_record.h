// The recording behind the engine's stand-in: each stand-in function records its call here and reads
// the answer a test set (fake_engine.h).
#ifndef NODEAGENTD_ENGINE_FAKE_RECORD_H
#define NODEAGENTD_ENGINE_FAKE_RECORD_H

#include <mutex>
#include <string>

#include "support/fake_engine.h"

namespace fake_engine {

void record(call c);

extern std::mutex mutex;
extern answers current;

// The hook a call answers with (a copy, so that it runs outside the lock).
template <class F> F hook(F answers::*member) {
    std::lock_guard<std::mutex> g(mutex);
    return current.*member;
}

std::string text(const char *s);
call named(const char *name, nodeagent_tree_t *tree = nullptr);
call about(const char *name, const update_info *info);
call about(const char *name, const package_context *package);
call about(const char *name, const download_binary *binary);
call about(const char *name, const campaign_context *campaign);
// The status recorders take over the update message.
void take_message(call &c, update_message_t *message);

}  // namespace fake_engine

#endif
