// The daemon's stand-in for the engine functions that are not built yet: each records its call (and
// answers as a test set it, engine/fake_engine.h) as the whole stand-in of the core's tests does.
// One function per block; a function leaves this file when the engine builds it.
#include <stdlib.h>

#include <utility>

#include <json-c/json.h>

#include "engine/engine.h"
#include "engine/fake_record.h"
#include "engine/windows.h"
#include "engine/update_task.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"

using namespace fake_engine;

extern "C" {

// A task body owns its payload, as the real engine's do.
#define RECORD_TASK(name)                           \
    void name(struct task *t) {                     \
        record(named(#name, t ? t->tree : nullptr)); \
        release_message_task_payload(t);            \
    }

}  // extern "C"
