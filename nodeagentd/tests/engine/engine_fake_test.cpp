// The recording stand-in of the update engine: its task bodies record the call and, like the real
// ones, release what the task's payload owns (the sanitizers' leak check sees any left).
#include <stdlib.h>

#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/alloc.h"
#include "support/fake_engine.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/update_engine.h"

namespace {

// Links the messaging module in, as the daemon has it.
void (*volatile messaging_release)(task *) = release_message_task_payload;

// Runs a task body directly, without a queue, to show that it records the call and frees what its
// payload owns.
TEST(FakeEngine, TaskBodiesRecordAndReleaseTheirPayload) {
    // Reading the volatile pointer keeps the reference to release_message_task_payload, and with
    // it the messaging module, in the link.
    ASSERT_NE(messaging_release, nullptr);
    fake_engine_reset();
    // new_task reserves room for a set_vin_payload after the task; TASK_PAYLOAD gives typed access
    // to that space.
    task *t = new_task(task_set_vin, nullptr, "set-vin-task", sizeof(set_vin_payload));
    auto *p = TASK_PAYLOAD(t, set_vin_payload);
    // Both strings come from f_strdup, so the body can release them the same way.
    p->vin = f_strdup("WVW000TEST0000001");
    p->id = f_strdup("unit-1");
    t->function(t);
    // Both fields are null after the body has run, which shows it freed and cleared each one; a
    // leftover allocation would show up in the leak check.
    EXPECT_EQ(p->vin, nullptr);
    EXPECT_EQ(p->id, nullptr);
    // The task itself stays the caller's to free.
    free(t);
    // Exactly one call is recorded, named after the task function.
    ASSERT_EQ(fake_engine_call_count(), 1u);
    EXPECT_STREQ(fake_engine_call(0), "task_set_vin");
}

}  // namespace

namespace {

// One package with one version, as the package set-up of the engine makes them.
struct one_version {
    // The binary's info points at the package's info, and info.pkg_ctx points back at the package,
    // so a recorder reaches the name "ecu-a" from either argument.
    package_context package{};
    download_binary binary{};
    one_version() {
        package.name = const_cast<char *>("ecu-a");
        package.info.package = package.name;
        package.info.pkg_ctx = &package;
        binary.refs = 1;
        binary.info = &package.info;
        binary.version = const_cast<char *>("2.0");
        binary.full.length = 4096;
        binary.full.flags = DI_USABLE;
    }
};

TEST(FakeEngine, RecordsTheArgumentsOfTheStatusRecordersAndTakesTheirMessage) {
    fake_engine_reset();
    one_version v;
    // Each recorder is called once, in the order the table below expects.
    pui_status("download completed", &v.package.info, 252, 40, nullptr);
    pui_status_progress("downloading", &v.package.info, 252, 30, 55, nullptr);
    pui_failure("download status", &v.package.info, make_update_message(44));
    pui_download_failure("zip error", &v.binary, make_update_message(17, "bad signature"));
    pui_full_status("need UA download", &v.package.info, 252, 10, 0, 6, -1, nullptr, make_update_message(44));
    declare_finished_update(&v.package, 0, 1, "Download prohibited");
    reset_download(&v.binary, "expired");
    // In the table, -1 marks an argument the recorder does not take, 0 a call that passed no
    // message, and the version is filled only for calls given the binary.
    struct expected {
        const char *name, *reason;
        int alert, state, progress, user_state, message;
        const char *version;
    } table[] = {
        {"pui_status", "download completed", 252, 40, -1, -1, 0, ""},
        {"pui_status_progress", "downloading", 252, 30, 55, -1, 0, ""},
        {"pui_failure", "download status", -1, -1, -1, -1, 44, ""},
        {"pui_download_failure", "zip error", -1, -1, -1, -1, 17, "2.0"},
        {"pui_full_status", "need UA download", 252, 10, 0, 6, 44, ""},
        {"declare_finished_update", "Download prohibited", -1, -1, -1, -1, 0, ""},
        {"reset_download", "expired", -1, -1, -1, -1, 0, "2.0"},
    };
    auto calls = fake_engine::calls();
    ASSERT_EQ(calls.size(), std::size(table));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(calls[i].name, table[i].name);
        EXPECT_EQ(calls[i].package, "ecu-a");
        EXPECT_EQ(calls[i].version, table[i].version);
        EXPECT_EQ(calls[i].reason, table[i].reason);
        EXPECT_EQ(calls[i].alert, table[i].alert);
        EXPECT_EQ(calls[i].state, table[i].state);
        EXPECT_EQ(calls[i].progress, table[i].progress);
        EXPECT_EQ(calls[i].user_state, table[i].user_state);
        EXPECT_EQ(calls[i].message, table[i].message);
    }
    // The recorded message text is kept beside its code; here it is the one passed to
    // make_update_message.
    EXPECT_NE(calls[3].message_text.find("bad signature"), std::string::npos);
    // declare_finished_update's two integer arguments are recorded in ints.
    EXPECT_EQ(calls[5].ints, (std::vector<int64_t>{0, 1}));
}

// Answers set by the test stay in effect until fake_engine_reset restores the defaults.
TEST(FakeEngine, AnswersAsTheTestSetsUntilReset) {
    fake_engine_reset();
    one_version v;
    // Defaults: an engine with no update work.
    EXPECT_EQ(verify_zip(&v.binary), 1);
    EXPECT_EQ(process_policy(&v.package, 0, 2, 1, 0), 1);
    select_download_base(&v.binary, 1);
    EXPECT_EQ(v.binary.current, nullptr);

    // returns(n) builds a function that gives back n; the other answers are lambdas that also
    // write through their pointer arguments.
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    fake_engine::answer().process_policy = fake_engine::returns(3);
    fake_engine::answer().select_download_base = [](download_binary *b, int) { b->current = &b->full; };
    fake_engine::answer().pui_update_user_state = [](update_info *, int *blocked, int64_t *expiry) {
        *blocked = 1;
        *expiry = 1700000000;
        return 4;
    };
    EXPECT_EQ(verify_zip(&v.binary), 0);
    EXPECT_EQ(process_policy(&v.package, 0, 2, 1, 0), 3);
    select_download_base(&v.binary, 1);
    EXPECT_EQ(v.binary.current, &v.binary.full);
    int blocked = 0;
    int64_t expiry = 0;
    EXPECT_EQ(pui_update_user_state(&v.package.info, &blocked, &expiry), 4);
    EXPECT_EQ(blocked, 1);
    EXPECT_EQ(expiry, 1700000000);

    // calls(name) keeps only the calls with that name; both process_policy calls were recorded,
    // and the second kept its integer arguments in order.
    auto policy = fake_engine::calls("process_policy");
    ASSERT_EQ(policy.size(), 2u);
    EXPECT_EQ(policy[1].ints, (std::vector<int64_t>{0, 2, 1, 0}));
    EXPECT_EQ(fake_engine::calls("verify_zip")[1].version, "2.0");

    // The reset clears the recorded calls and the answers alike, so verify_zip returns its default
    // of 1 again.
    fake_engine_reset();
    EXPECT_EQ(fake_engine_call_count(), 0u);
    EXPECT_EQ(verify_zip(&v.binary), 1);
}

}  // namespace
