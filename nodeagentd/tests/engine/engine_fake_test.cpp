// The recording stand-in of the update engine: its task bodies record the call and, like the real
// ones, release what the task's payload owns (the sanitizers' leak check sees any left).
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "core/alloc.h"
#include "engine/fake_engine.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/update_engine.h"

namespace {

// Links the messaging module in, as the daemon has it.
void (*volatile messaging_release)(task *) = release_message_task_payload;

TEST(FakeEngine, TaskBodiesRecordAndReleaseTheirPayload) {
    ASSERT_NE(messaging_release, nullptr);
    fake_engine_reset();
    task *t = new_task(task_set_vin, nullptr, "set-vin-task", sizeof(set_vin_payload));
    auto *p = TASK_PAYLOAD(t, set_vin_payload);
    p->vin = f_strdup("WVW000TEST0000001");
    p->id = f_strdup("unit-1");
    t->function(t);
    EXPECT_EQ(p->vin, nullptr);
    EXPECT_EQ(p->id, nullptr);
    free(t);
    ASSERT_EQ(fake_engine_call_count(), 1u);
    EXPECT_STREQ(fake_engine_call(0), "task_set_vin");
}

}  // namespace
