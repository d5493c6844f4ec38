// The agent's parts without a bus or CAN: key-path reads, the worker pool, request parsing, replies,
// the version text's UTF-8 check and the pending-request bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "relay.h"

#if !defined(__SANITIZE_ADDRESS__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, while GCC defines __SANITIZE_ADDRESS__
// itself; defining it here lets the single check below choose the byte counter under either
// compiler.
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, malloc is served by the sanitizer's allocator, so glibc's arena counters
// would not see the test's allocations; the live total comes from the sanitizer interface instead.
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's allocator: live bytes
#define SR_LIVE_BYTES() __sanitizer_get_current_allocated_bytes()
#else
#include <malloc.h>
// Otherwise glibc's uordblks, the bytes in allocated chunks, serves as the live total.
// SR_LIVE_BYTES is only compared before and after a call, to see what that call leaves held.
#define SR_LIVE_BYTES() mallinfo2().uordblks
#endif

namespace {

// Parses text and flags unparsable input as a non-fatal failure, but returns the holder either
// way, so each caller's own ASSERT decides whether the test stops.
sr_json parse(const std::string &text) {
    sr_json j(json_tokener_parse(text.c_str()));
    EXPECT_TRUE(j) << text;
    return j;
}

// Plain output has no spaces or newlines, so expected replies can be compared as exact strings.
// json-c owns the returned buffer; it is copied into the std::string before the object can be
// released.
std::string compact(json_object *o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

// --- key-path helpers ---

TEST(JsonKeyPath, TypedReadsAlongAPath) {
    auto msg = parse(R"({"body":{"uds":{"SID":"0x19","n":7},"routine":{"security_access":"x"},"version":{"uds":1}}})");
    const char *text = nullptr;
    // json_get_value takes the wanted type, an out place and a key path ended by SR_END; these
    // checks fix 0 for success and -1 for failure.
    EXPECT_EQ(json_get_value(msg.get(), json_type_string, &text, "body", "uds", "SID", SR_END), 0);
    EXPECT_STREQ(text, "0x19");
    // A missing step fails (and logs each later key).
    EXPECT_EQ(json_get_value(msg.get(), json_type_string, &text, "body", "nouds", "SID", SR_END), -1);
    // A value of another type leaves an int out place alone.
    int n = 42;
    // "SID" holds the string "0x19", so an int read fails, and n keeps its 42.
    EXPECT_EQ(json_get_value(msg.get(), json_type_int, &n, "body", "uds", "SID", SR_END), -1);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(json_get_value(msg.get(), json_type_int, &n, "body", "uds", "n", SR_END), 0);
    EXPECT_EQ(n, 7);
    // An object read yields the deepest object reached, as a copy.
    json_object *copy = nullptr;
    // The path ends at the string "x", but the result is the enclosing "routine" object. The
    // caller owns this copy and releases it with json_object_put.
    EXPECT_EQ(json_get_value(msg.get(), json_type_object, &copy, "body", "routine", "security_access", SR_END), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(compact(copy), R"({"security_access":"x"})");
    json_object_put(copy);
    // "body" exists, yet a null out place still makes the read fail.
    EXPECT_EQ(json_get_value(msg.get(), json_type_string, nullptr, "body", SR_END), -1);
    // Presence does not look at the type.
    EXPECT_EQ(json_has_path(msg.get(), json_type_array, "body", "version", "uds", SR_END), 1);
    // version.uds is an int but counts as present for an array query (1); a missing key gives 0.
    EXPECT_EQ(json_has_path(msg.get(), json_type_array, "body", "version", "j1939", SR_END), 0);
}

TEST(JsonKeyPath, SetValueReplacesAStringAndSaves) {
    auto doc = parse(R"({"a":{"b":"old","c":1}})");
    char path[] = "/tmp/sr_set_XXXXXX";
    // mkstemp creates a unique empty file; it is closed at once because json_set_value writes by
    // path, not through this descriptor.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Replaces a.b with "new" and saves the whole document to path; the file is read back below to
    // check what was written.
    EXPECT_EQ(json_set_value(doc.get(), path, json_type_string, "new", "a", "b", SR_END), 0);
    // Here a.c holds an int and no path is given; the call must fail with -1.
    EXPECT_EQ(json_set_value(doc.get(), nullptr, json_type_string, "x", "a", "c", SR_END), -1);
    sr_json saved(json_object_from_file(path));
    unlink(path);
    ASSERT_TRUE(saved);
    // "b" comes after "c" in the saved text, so the replaced member ends up last; the expected
    // string depends on that order.
    EXPECT_EQ(compact(saved.get()), R"({"a":{"c":1,"b":"new"}})");
    // utils_asprintf formats into a newly allocated string that the caller frees.
    char *t = utils_asprintf("%s/%d", "dir", 5);
    EXPECT_STREQ(t, "dir/5");
    free(t);
}

// --- worker pool ---

TEST(ThreadPool, RunsJobsInOrderAndDropsQueuedOnesAtStop) {
    threadpool *pool = nullptr;
    // A single worker runs jobs one at a time, which is what makes the observed order the queue
    // order.
    ASSERT_EQ(threadpool_init(&pool, 1), 0);
    // Shared between the test thread and the jobs and guarded by mu: order records each job's
    // number, first_running reports that job 0 has started, and release lets job 0 finish.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<int> order;
        bool release = false, first_running = false;
    } st;
    // Every Arg is put in args before any job is queued, so the vector never reallocates and moves
    // an Arg that a queued job still points to.
    struct Arg {
        State *st;
        int n;
    };
    std::vector<Arg> args;
    for (int i = 0; i < 5; ++i)
        args.push_back({&st, i});
    // Each job records its number under the lock. Job 0 then holds the only worker until release
    // is set, so every later job queues behind it. wait_for gives up the mutex while it waits,
    // which lets the test thread set release, and the 120 s limit keeps a hang from lasting
    // forever.
    auto job = [](void *p) {
        auto *a = static_cast<Arg *>(p);
        std::unique_lock lk(a->st->mu);
        a->st->order.push_back(a->n);
        if (a->n == 0) {
            a->st->first_running = true;
            a->st->cv.notify_all();
            a->st->cv.wait_for(lk, std::chrono::seconds(120), [&] { return a->st->release; });
        }
        // Every job notifies after recording, so the test's wait on order.size() wakes as soon as
        // the count changes.
        a->st->cv.notify_all();
    };
    ASSERT_EQ(threadpool_add_job(pool, job, &args[0]), 0);
    for (int i = 1; i < 4; ++i)
        ASSERT_EQ(threadpool_add_job(pool, job, &args[i]), 0);
    {
        std::unique_lock lk(st.mu);
        // Release job 0 only after it is running; otherwise the flag could be set before the job
        // first looks at it.
        ASSERT_TRUE(st.cv.wait_for(lk, std::chrono::seconds(120), [&] { return st.first_running; }));
        st.release = true;
        st.cv.notify_all();
        // Jobs 1 to 3 can only run after job 0 returns, so waiting for four entries waits for the
        // whole batch.
        ASSERT_TRUE(st.cv.wait_for(lk, std::chrono::seconds(120), [&] { return st.order.size() == 4; }));
    }
    EXPECT_EQ(st.order, (std::vector<int>{0, 1, 2, 3}));

    // Stopping while a job runs waits for it; the job queued behind it never runs.
    st.release = false;
    st.first_running = false;
    st.order.clear();
    // Job 0 blocks the worker again, and job 4 is left waiting in the queue behind it.
    ASSERT_EQ(threadpool_add_job(pool, job, &args[0]), 0);
    ASSERT_EQ(threadpool_add_job(pool, job, &args[4]), 0);
    {
        std::unique_lock lk(st.mu);
        ASSERT_TRUE(st.cv.wait_for(lk, std::chrono::seconds(120), [&] { return st.first_running; }));
    }
    // threadpool_deinit blocks until the running job ends, and that job needs this thread to set
    // release, so the stop has to run on a thread of its own.
    std::thread stopper([&] { threadpool_deinit(pool); });
    // Once the pool refuses new jobs it is stopping; only then does the running job end.
    auto nothing = [](void *) {};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Adding no-op jobs until one is refused shows that deinit has marked the pool as stopping.
    // Releasing job 0 any earlier could let the worker take job 4 before the stop begins. The loop
    // also ends when the 120 s limit passes.
    while (threadpool_add_job(pool, nothing, nullptr) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    {
        std::lock_guard lk(st.mu);
        st.release = true;
        st.cv.notify_all();
    }
    stopper.join();
    // Job 0 finished, while job 4, still queued when the stop began, was dropped.
    EXPECT_EQ(st.order, (std::vector<int>{0}));
}

TEST(ThreadPool, NoWorkersQueueOnlyAndAStoppedPoolRefuses) {
    threadpool *pool = nullptr;
    // With zero workers the job is queued but nothing ever runs it; deinit frees the pool without
    // running it, so ran stays 0.
    ASSERT_EQ(threadpool_init(&pool, 0), 0);
    std::atomic<int> ran{0};
    auto job = [](void *p) { ++*static_cast<std::atomic<int> *>(p); };
    EXPECT_EQ(threadpool_add_job(pool, job, &ran), 0);
    threadpool_deinit(pool);
    EXPECT_EQ(ran.load(), 0);

    // A stopped pool stays allocated until it is freed: a caller still holding it (a bus callback
    // during the agent's stop) is refused, and its announcement does nothing.
    ASSERT_EQ(threadpool_init(&pool, 1), 0);
    // threadpool_stop leaves the pool allocated: a later add is refused with -1, an announcement
    // has no effect, and only deinit frees the pool.
    threadpool_stop(pool);
    EXPECT_EQ(threadpool_add_job(pool, job, &ran), -1);
    threadpool_expect_job(pool);
    threadpool_deinit(pool);
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPool, AnnouncedJobsAllRunWithOrWithoutTheJobFollowing) {
    threadpool *pool = nullptr;
    ASSERT_EQ(threadpool_init(&pool, 1), 0);
    // 300 jobs, with the announcement patterns below repeating every 3 and every 7 jobs, give many
    // mixes of worker states.
    constexpr int kJobs = 300;
    // The job lambda captures nothing, so that it can convert to a plain function pointer; it
    // reaches the shared list through this static, and its argument carries only the number.
    static struct {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<int> order;
    } count;
    // The static outlives the test, so entries from an earlier run must be removed first.
    count.order.clear();  // the test may run repeatedly in one process
    // The numbers serve as job arguments, which stay alive until every job has run, and also as
    // the expected order 0..299.
    std::vector<int> numbers(kJobs);
    for (int i = 0; i < kJobs; ++i)
        numbers[i] = i;
    auto job = [](void *p) {
        std::lock_guard lk(count.mu);
        count.order.push_back(*static_cast<int *>(p));
        count.cv.notify_all();
    };
    // Announcements before a job, twice before one, with no job behind them, while the worker sleeps,
    // spins or runs: no job is lost or run out of order.
    for (int i = 0; i < kJobs; ++i) {
        // Every job is announced once, and every third one (i = 1, 4, 7, ...) twice, before it is
        // added.
        threadpool_expect_job(pool);
        if (i % 3 == 1)
            threadpool_expect_job(pool);
        // At every seventh job (i = 0, 7, 14, ...) the test waits until all earlier jobs have run,
        // so the worker is idle. It then announces a job that is never added and sleeps 50 µs for
        // odd i or 400 µs for even i, so the worker's wait after the announcement sometimes runs
        // out before the next add and sometimes does not.
        if (i % 7 == 0) {
            std::unique_lock lk(count.mu);
            ASSERT_TRUE(count.cv.wait_for(lk, std::chrono::seconds(120),
                                          [&] { return count.order.size() == size_t(i); }));
            lk.unlock();
            // Announced, never added: the worker waits awake a little, then sleeps again.
            threadpool_expect_job(pool);
            std::this_thread::sleep_for(std::chrono::microseconds(i % 2 ? 50 : 400));
        }
        ASSERT_EQ(threadpool_add_job(pool, job, &numbers[i]), 0);
    }
    {
        std::unique_lock lk(count.mu);
        ASSERT_TRUE(count.cv.wait_for(lk, std::chrono::seconds(120), [&] { return count.order.size() == kJobs; }));
    }
    // Equality with 0..299 means that no job was lost, repeated or reordered by the spare
    // announcements.
    EXPECT_EQ(count.order, numbers);
    threadpool_deinit(pool);

    // With no worker, and with a null pool, an announcement has nothing to wake; both calls must
    // still return.
    threadpool *idle = nullptr;  // no worker to wake
    ASSERT_EQ(threadpool_init(&idle, 0), 0);
    threadpool_expect_job(idle);
    threadpool_expect_job(nullptr);
    threadpool_deinit(idle);
}

// --- request parsing ---

bus_address asker{QM7BUS_ADDR_UA, 0, const_cast<char *>("/SOVD/DIAG"), nullptr};

// Builds a full request with reply-id "r-1" and one CAN channel on can0 (requests to 0x7E0,
// answers on 0x7E8, st-min 0x0A, bsize "8"). The body is appended after a comma only when it is
// not empty, so request("") carries a target and a channel and nothing else.
std::string request(const std::string &body, const std::string &target = "0x7E0") {
    return R"({"type":"orvix.fleetwise-query","reply-id":"r-1","body":{"targetAddress":")" + target +
           R"(","mode":"CAN","can":{"ifname":"can0","phy-req-id":"0x7E0","phy-resp-id":"0x7E8","st-min":"0x0A","bsize":"8","func-addr":"0x7DF"})" +
           (body.empty() ? "" : "," + body) + "}}";
}

// Runs parse_request with src as the sender, by default the update-agent address "/SOVD/DIAG". A
// null result means the request was refused.
std::unique_ptr<diag_request> parsed(const std::string &text, const bus_address *src = &asker) {
    auto msg = parse(text);
    return parse_request(msg.get(), src);
}

TEST(RequestParsing, DtcReads) {
    // "19" without 0x is still read as 0x19. The mask names TEST_FAILED (0x01) and CONFIRMED_DTC
    // (0x08) are ORed into 0x09, and "nothing" is skipped. The subfunction becomes report type 2.
    auto r = parsed(request(R"("uds":{"SID":"19","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":["UDS_STATUS_MASK_TEST_FAILED","UDS_STATUS_MASK_CONFIRMED_DTC","nothing"]}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->service_id, 0x19);
    EXPECT_EQ(r->report_type, 2u);
    EXPECT_EQ(r->record, std::vector<uint8_t>{0x09});
    EXPECT_EQ(r->reply_id, "r-1");
    EXPECT_EQ(r->requester, "/SOVD/DIAG");
    ASSERT_EQ(r->channels.size(), 1u);
    // The channel's texts become numbers: hex identifiers, st-min 0x0A = 10, and bsize "8" as 8.
    EXPECT_EQ(r->channels[0]->comm.req_id, 0x7E0u);
    EXPECT_EQ(r->channels[0]->comm.resp_id, 0x7E8u);
    EXPECT_EQ(r->channels[0]->comm.stmin, 0x0A);
    EXPECT_EQ(r->channels[0]->comm.block_size, 8);
    EXPECT_STREQ(r->channels[0]->comm.ifname, "can0");

    // Report type 10 needs no data-record, so the record stays empty.
    r = parsed(request(R"("uds":{"SID":"0x19","subfunction":"UDS_REPORT_SUPPORTED_DTCS"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->report_type, 10u);
    EXPECT_TRUE(r->record.empty());

    // The hex record text becomes one byte per two digits: "12345601" gives 12 34 56 01.
    r = parsed(request(R"("uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_SNAPSHOT_RECORD_BY_DTC_NUMBER","data-record":{"type":"DTC_AND_RECORD","record":"12345601"}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->record, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x01}));

    // Names that match no status bit give mask 0.
    r = parsed(request(R"("uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":["x"]}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->record, std::vector<uint8_t>{0});
}

TEST(RequestParsing, RefusedRequests) {
    struct Case {
        const char *what;
        std::string text;
        // Each case uses the update-agent sender unless it names another one.
        const bus_address *src = &asker;
    };
    // A group address is not an update-agent address, so a request from it is refused whatever it
    // contains.
    bus_address group{QM7BUS_ADDR_GROUP, 0, const_cast<char *>("policy-agent"), nullptr};
    // 2048 hex digits make 1024 data bytes; with the service byte in front, the command is 1025
    // bytes, one over its bound.
    std::string long_data(2 * 1024, 'A');
    const Case cases[] = {
        {"unsupported SID", request(R"("uds":{"SID":"0x22","subfunction":"UDS_REPORT_SUPPORTED_DTCS"})")},
        {"unknown report type", request(R"("uds":{"SID":"0x19","subfunction":"NOPE"})")},
        {"record missing", request(R"("uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK"})")},
        {"empty mask", request(R"("uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":[]}})")},
        {"odd hex record", request(R"("uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_SNAPSHOT_RECORD_BY_DTC_NUMBER","data-record":{"type":"DTC","record":"123"}})")},
        {"other mode", std::string(R"({"type":"t","reply-id":"r","body":{"targetAddress":"0x7E0","mode":"CANFD","can":{}, "version":{"uds":["22F190"]}}})")},
        {"no type", R"({"reply-id":"r","body":{"targetAddress":"0x7E0","mode":"CAN","can":{"ifname":"can0","phy-req-id":"0x7E0","phy-resp-id":"0x7E8"}}})"},
        {"no reply-id", R"({"type":"t","body":{"targetAddress":"0x7E0"}})"},
        {"no target", R"({"type":"t","reply-id":"r","body":{}})"},
        {"no phy-resp-id", R"({"type":"t","reply-id":"r","body":{"targetAddress":"0x7E0","mode":"CAN","can":{"ifname":"can0","phy-req-id":"0x7E0"}}})"},
        {"version uds not an array", request(R"("version":{"uds":"22F190"})")},
        {"command over 1024 bytes", request(R"("routine":{"commands":[{"service":"0x31","data":")" + long_data + R"("}]})")},
        {"command without service", request(R"("routine":{"commands":[{"data":"01"}]})")},
        {"sender without an update-agent address", request(R"("version":{"uds":["22F190"]})"), &group},
        {"no sender", request(R"("version":{"uds":["22F190"]})"), nullptr},
        {"not an object", "[1,2]"},
    };
    // Each case must give a null request, and the message streams the case name on failure.
    for (const auto &c : cases)
        EXPECT_FALSE(parsed(c.text, c.src)) << c.what;
    // Any "type" text is accepted.
    EXPECT_TRUE(parsed(R"({"type":"anything","reply-id":"r","body":{"targetAddress":"0x7E0","mode":"CAN","can":{"ifname":"can0","phy-req-id":"7E0","phy-resp-id":"7E8"}}})"));
}

TEST(RequestParsing, Routines) {
    // An empty subfn adds no byte, and a leading 0x on data is dropped: 0x22 plus "22F190" gives
    // 22 22 F1 90. A timer is read both as a text ("5") and as a number (2). Commands start with
    // no error text.
    auto r = parsed(request(R"("routine":{"commands":[{"service":"0x22","subfn":"","data":"0x22F190"},{"service":"0x10","subfn":"0x03","timer":"5"},{"service":"0x31","subfn":"01","data":"FF00","timer":2}]})"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->commands.size(), 3u);
    EXPECT_EQ(r->commands[0]->request, (std::vector<uint8_t>{0x22, 0x22, 0xF1, 0x90}));
    EXPECT_EQ(r->commands[1]->request, (std::vector<uint8_t>{0x10, 0x03}));
    EXPECT_EQ(r->commands[1]->timer, 5u);
    EXPECT_EQ(r->commands[2]->timer, 2u);
    EXPECT_FALSE(r->commands[0]->error);

    // SecurityAccess without its information cuts the list before it; the request goes on.
    r = parsed(request(R"("routine":{"commands":[{"service":"0x10","subfn":"0x03"},{"service":"0x27","subfn":"0x01"},{"service":"0x31","subfn":"0x01"}]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->commands.size(), 1u);
    // security_access with a level and a script but no location still cuts the list before the
    // 0x27 command and leaves security unset.
    r = parsed(request(R"("routine":{"commands":[{"service":"0x10","subfn":"0x03"},{"service":"0x27","subfn":"0x01"}],"security_access":{"level":"0x01","script":"S"}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->commands.size(), 1u);
    EXPECT_FALSE(r->security);

    // With location also present, the 0x27 command is kept, and level "0x11" is read as 17.
    r = parsed(request(R"("routine":{"commands":[{"service":"0x27","subfn":"0x01"}],"security_access":{"level":"0x11","script":"SIG","location":"/anywhere"}})"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->security);
    EXPECT_EQ(r->security->level, 0x11);
    EXPECT_EQ(r->security->script, "SIG");
    EXPECT_EQ(r->security->location, "/anywhere");
}

TEST(RequestParsing, VersionsAndFunctionalChannels) {
    // When both a "uds" list and "j1939" are present, the UDS kind wins; "j1939" alone gives the
    // J1939 kind.
    auto r = parsed(request(R"("version":{"uds":["22F190"],"j1939":{"ifname":"can0"}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version_kind, VERSION_UDS);
    r = parsed(request(R"("version":{"j1939":{"ifname":"can0"}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version_kind, VERSION_J1939);

    // targetAddress "-1" with an array under "can" asks several ECUs at once.
    std::string all = R"({"type":"t","reply-id":"r","body":{"targetAddress":"-1","mode":"CAN","uds":{"SID":"0x19","subfunction":"UDS_REPORT_SUPPORTED_DTCS"},"can":[)"
                      R"({"ifname":"can0","phy-req-id":"0x7E0","phy-resp-id":"0x7E8","func-addr":"0x7DF"},)"
                      R"({"ifname":"can1","phy-req-id":"0x7E1","phy-resp-id":"0x7E9","func-addr":"0x7DF"},)"
                      R"({"ifname":"can0","phy-req-id":"0x7E2"},)"
                      R"({"ifname":"can0","phy-req-id":"0x7E3","phy-resp-id":"0x7EB","func-addr":"0x7DE"}]}})";
    r = parsed(all);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->channels.size(), 2u);  // the element without phy-resp-id ends the list
    ASSERT_EQ(r->functional.size(), 1u);
    // The two channels read, on can0 and can1, both name 0x7DF, yet a single functional entry
    // results, and it keeps the first channel's interface and uses the functional address as its
    // request identifier.
    EXPECT_EQ(r->functional[0].func_addr, 0x7DFu);
    EXPECT_EQ(r->functional[0].comm.req_id, 0x7DFu);
    EXPECT_STREQ(r->functional[0].comm.ifname, "can0");
}

TEST(RequestParsing, CheckUdsInfoAndUtf8) {
    struct Case {
        unsigned type;
        size_t len;
        int want;
    };
    // Each case sets only a report type and a record length; 0 means accepted and -1 refused. For
    // example, type 4 accepts four bytes (three DTC bytes and a record number) but refuses three,
    // and type 0 is refused even with an empty record.
    for (Case c : {Case{2, 1, 0}, {10, 0, 0}, {9, 3, 0}, {4, 4, 0}, {4, 3, -1}, {24, 5, -1}, {0, 0, -1}, {7, 2, 0}}) {
        diag_request req;
        req.report_type = c.type;
        req.record.assign(c.len, 0);
        EXPECT_EQ(check_uds_info(&req), c.want) << c.type << "/" << c.len;
    }
    struct U {
        std::vector<uint8_t> bytes;
        int want;
    };
    // 1 means accepted and 0 refused. Printable ASCII, tab, newline, CR and well-formed 2-, 3- and
    // 4-byte sequences pass. DEL, an overlong form, a surrogate, a code point above U+10FFFF and a
    // cut sequence fail. Because 'a', NUL, 0xFF passes while 0x01, 0xFF fails, the check stops at
    // a NUL byte.
    const U utf[] = {
        {{'V', '1', '.', '2'}, 1},        {{0xC3, 0xA9}, 1},       {{0xE2, 0x82, 0xAC}, 1}, {{0xF0, 0x9F, 0x98, 0x80}, 1},
        {{'a', 0, 0xFF}, 1},              {{0x01, 0xFF}, 0},       {{0x7F}, 0},             {{0xC0, 0x80}, 0},
        {{0xED, 0xA0, 0x80}, 0},          {{0xF4, 0x90, 0x80, 0x80}, 0}, {{0xE2, 0x82}, 0},  {{'\t', '\n', '\r'}, 1},
    };
    for (const auto &u : utf)
        EXPECT_EQ(check_utf8(u.bytes.data(), u.bytes.size()), u.want) << ::testing::PrintToString(u.bytes);
    // A null pointer with length 0 counts as invalid, not as an empty valid text.
    EXPECT_EQ(check_utf8(nullptr, 0), 0);
}

// --- replies ---

struct Caught {
    // Each send the agent attempted, in order, as the reply text and its addressee.
    std::vector<std::pair<std::string, std::string>> sent;  // text, addressee
};
// The sink is a plain function that gets only the agent, so catch_reply reaches the current test's
// list through this global.
Caught *caught = nullptr;

// Records the reply instead of sending it, and returns 0 so the agent treats the send as done.
int catch_reply(fleet_agent *, const char *text, const char *to) {
    caught->sent.emplace_back(text, to);
    return 0;
}

class Replies : public ::testing::Test {
  protected:
    void SetUp() override {
        caught = &c;
        agent.sink = catch_reply;
    }
    // Clearing the pointer keeps a later test from writing into this fixture's list after it is
    // destroyed.
    void TearDown() override { caught = nullptr; }
    fleet_agent agent;
    Caught c;
};

TEST_F(Replies, DtcReplyHasOneElementPerAnsweringChannel) {
    // The reply-id contains escaped quotes, so the expected "reply-to" also checks that the reply
    // escapes it again.
    auto req = parsed(R"({"type":"t","reply-id":"any id \"quoted\"","body":{"targetAddress":"-1","mode":"CAN","uds":{"SID":"0x19","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":{"type":"STATUS_MASK","record":["UDS_STATUS_MASK_TEST_FAILED"]}},"can":[)"
                      R"({"ifname":"can0","phy-req-id":"0x7E0","phy-resp-id":"0x7E8","func-addr":"0x7DF"},)"
                      R"({"ifname":"can0","phy-req-id":"0x7E1","phy-resp-id":"0x7E9","func-addr":"0x7DF"},)"
                      R"({"ifname":"can0","phy-req-id":"0x7E2","phy-resp-id":"0x7EA","func-addr":"0x7DF"}]}})");
    ASSERT_TRUE(req);
    // No channel has an answer, so nothing is sent and the call returns -1.
    EXPECT_EQ(send_dtc_response_to_bridge(&agent, req.get()), -1);  // no answer: "Invalid Array"
    EXPECT_TRUE(c.sent.empty());
    // Channel 1 answers positively with 59 02 and then FF 12 34 56 08; the reply drops those first
    // two bytes and sends "FF12345608". Channel 2's negative answer 7F 19 31 is sent whole, and
    // channel 0, which has no answer, gets no element.
    req->channels[1]->response = {0x59, 0x02, 0xFF, 0x12, 0x34, 0x56, 0x08};
    req->channels[2]->response = {0x7F, 0x19, 0x31};
    ASSERT_EQ(send_dtc_response_to_bridge(&agent, req.get()), 0);
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0].second, "/SOVD/DIAG");
    EXPECT_EQ(compact(parse(c.sent[0].first).get()),
              R"({"type":"orvix.fleetwise-query-update","reply-to":"any id \"quoted\"","body":{"uds":{"resp":"0x59",)"
              R"("subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":[{"phy-req-id":"0x7E1","data":"FF12345608"},)"
              R"({"phy-req-id":"0x7E2","data":"7F1931"}]},"targetAddress":"-1"}})");
}

TEST_F(Replies, RoutineVersionAndErrorBodies) {
    auto req = parsed(request(R"("routine":{"commands":[{"service":"0x10","subfn":"0x03"},{"service":"0x31","subfn":"0x01"},{"service":"0x11","subfn":"0x01"}]})"));
    ASSERT_TRUE(req);
    // The first two commands are filled in as if they had run; the third is left untouched, as if
    // the routine stopped before it.
    auto &first = *req->commands[0];
    strcpy(first.requested_time, "2026-01-01T00:00:00Z");
    strcpy(first.responded_time, "2026-01-01T00:00:01Z");
    first.response = {0x50, 0x03};
    first.error = "none";
    auto &second = *req->commands[1];
    strcpy(second.requested_time, "2026-01-01T00:00:02Z");
    strcpy(second.responded_time, "2026-01-01T00:00:03Z");
    second.response = {0x7F, 0x31, 0x22};
    second.error = "Negative response";
    ASSERT_EQ(send_routine_response(&agent, req.get()), 0);
    // Sending the routine reply also empties the request's command list.
    EXPECT_TRUE(req->commands.empty());
    ASSERT_TRUE(send_version_response(&agent, req.get(), "V1.2") == 0);
    // The third argument goes into "uds-nrc" and the fourth into "error-type"; as the expected
    // text shows, the error body has no targetAddress.
    send_error_response(&agent, req.get(), "Unable open can port", "UDS_NO_RESPONSE");
    ASSERT_EQ(c.sent.size(), 3u);
    EXPECT_EQ(compact(parse(c.sent[0].first).get()),
              R"({"type":"orvix.fleetwise-query-update","reply-to":"r-1","body":{"routine-response":[)"
              R"({"service":"0x10","requested-time":"2026-01-01T00:00:00Z","responded-time":"2026-01-01T00:00:01Z","response-data":"5003","error":"none"},)"
              R"({"service":"0x31","requested-time":"2026-01-01T00:00:02Z","responded-time":"2026-01-01T00:00:03Z","response-data":"7F3122","error":"Negative response"},)"
              R"({"service":"0x11","requested-time":"","responded-time":"","response-data":"-","error":"Command not executed"}],"targetAddress":"0x7E0"}})");
    EXPECT_EQ(compact(parse(c.sent[1].first).get()),
              R"({"type":"orvix.fleetwise-query-update","reply-to":"r-1","body":{"version":"V1.2","targetAddress":"0x7E0"}})");
    EXPECT_EQ(compact(parse(c.sent[2].first).get()),
              R"({"type":"orvix.fleetwise-query-update","reply-to":"r-1","body":{"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":"Unable open can port"}}})");
}

TEST_F(Replies, RequestWithoutWorkGetsTheErrorReply) {
    // request("") has no uds, routine or version part, so there is nothing to send, and the only
    // result is the error reply about the data-record.
    auto req = parsed(request(""));
    ASSERT_TRUE(req);
    EXPECT_EQ(send_message_and_wait(&agent, req.get()), -1);
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_NE(c.sent[0].first.find("Invalid UDS Information, check for data-record"), std::string::npos);
}

TEST(Dispatch, PendingListIsBounded) {
    fleet_agent agent;
    // With zero workers, no request ever leaves the pending list, so the list only grows.
    ASSERT_EQ(threadpool_init(&agent.pool, 0), 0);  // nothing runs: every request stays pending
    auto msg = parse(request(R"("version":{"uds":["22F190"]})"));
    int queued = 0;
    // Ten dispatches more than kMaxPending: exactly kMaxPending return 0, and the rest are refused
    // without growing the list.
    for (size_t i = 0; i < kMaxPending + 10; ++i)
        queued += dispatch_request(msg.get(), &asker, &agent) == 0;
    EXPECT_EQ(queued, static_cast<int>(kMaxPending));
    EXPECT_EQ(agent.pending.size(), kMaxPending);
    // Unparsable text, a null text and a zero length are each refused with -1.
    EXPECT_EQ(on_bus_message("{not json", 10, &asker, &agent), -1);
    EXPECT_EQ(on_bus_message(nullptr, 10, &asker, &agent), -1);
    EXPECT_EQ(on_bus_message("{}", 0, &asker, &agent), -1);
    threadpool_deinit(agent.pool);
}

// An agent whose replies are caught and whose pool has no worker: accepted requests stay pending.
// Errors only are logged meanwhile: level 2 logs each whole message.
struct IdleAgent {
    fleet_agent agent;
    Caught c;
    // Member initialisers run before the constructor body, so the level is saved before it is set
    // to 0, and the destructor restores it.
    int level = dtn_dbg_level;
    IdleAgent() {
        caught = &c;
        agent.sink = catch_reply;
        dtn_dbg_level = 0;
        EXPECT_EQ(threadpool_init(&agent.pool, 0), 0);
    }
    ~IdleAgent() {
        threadpool_deinit(agent.pool);
        caught = nullptr;
        dtn_dbg_level = level;
    }
    // Starts a case: no reply caught, nothing pending.
    void clear() {
        // The pending list and pending_bytes are cleared together, so the byte total matches the
        // now empty list at the start of each case.
        c.sent.clear();
        agent.pending.clear();
        agent.pending_bytes = 0;
    }
};

// What one message, and all pending requests, may make the agent hold: a request over a bound gets the
// error reply and nothing of it stays.
TEST(Dispatch, OversizedRequestsAreAnsweredAndHeldNowhere) {
    IdleAgent idle;
    fleet_agent &agent = idle.agent;
    Caught &c = idle.c;
    // Joins n copies of one element with commas, to build long arrays.
    auto repeat = [](const std::string &one, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += (i ? "," : "") + one;
        return out;
    };
    const std::string channel = R"({"ifname":"can0","phy-req-id":"0x7E0","phy-resp-id":"0x7E8","func-addr":"0x7DF"})";
    struct Case {
        std::string text, reason;
    } cases[] = {
        {request(R"("routine":{"commands":[)" + repeat(R"({"service":"3E","subfn":"00"})", 300) + "]}"),
         "Routine of 300 commands refused: at most 256"},
        // 3 MB: refused for its text alone.
        {request(R"("routine":{"commands":[)" + repeat(R"({"service":"3E","subfn":"00"})", 100000) + "]}"),
         "Request of "},
        {R"({"type":"t","reply-id":"r-1","body":{"targetAddress":"-1","mode":"CAN","can":[)" + repeat(channel, 100) +
             R"(],"uds":{"SID":"0x19","subfunction":"UDS_REPORT_SUPPORTED_DTCS"}}})",
         "Request of 100 ECU channels refused: at most 64"},
        {request(R"("version":{"uds":[)" + repeat(R"("22F190")", 30000) + "]}"), "Request of "},
    };
    int level = dtn_dbg_level;
    dtn_dbg_level = 0;  // level 2 logs each whole message
    for (const auto &k : cases) {
        size_t live = 0;
        // Each case runs twice, and only growth after the first run counts. The 64 KiB check after
        // the loop uses min so that a total that shrank gives 0 rather than an unsigned wrap.
        for (int round = 0; round < 2; ++round) {
            if (round == 1)
                live = SR_LIVE_BYTES();  // after the bus thread's parser has grown to the message
            c.sent.clear();
            // A refused message returns -1 and sends exactly one error reply to the sender.
            EXPECT_EQ(on_bus_message(k.text.c_str(), static_cast<uint32_t>(k.text.size()), &asker, &agent), -1);
            ASSERT_EQ(c.sent.size(), 1u) << k.reason;
            EXPECT_EQ(c.sent[0].second, "/SOVD/DIAG");
            auto reply = parse(c.sent[0].first);
            const char *nrc = nullptr;
            ASSERT_EQ(json_get_value(reply.get(), json_type_string, &nrc, "body", "error", "uds-nrc", SR_END), 0);
            // rfind with position 0 succeeds only when the reason is a prefix of the text.
            EXPECT_EQ(std::string(nrc).rfind(k.reason, 0), 0u) << nrc;
        }
        // Each of these once stayed: from tens of megabytes to ~800 MB (8 KiB of answer buffer per command).
        EXPECT_LT(SR_LIVE_BYTES() - std::min(live, SR_LIVE_BYTES()), size_t{64} << 10) << k.reason;
    }
    EXPECT_TRUE(agent.pending.empty());

    // Requests within the bounds wait until the pending ones together would hold too much.
    const std::string big = request(R"("routine":{"commands":[)" +
                                    repeat(R"({"service":"31","subfn":"01","data":")" + std::string(2000, 'F') + R"("})", 256) + "]}");
    // Each of the 256 commands has 1000 data bytes, within the command bound, and the whole text
    // is about 520 kB, within the message bound. Queuing until the first refusal must stop before
    // kMaxPending is reached, so the pending-bytes bound is the one that refuses, and it sends one
    // error reply.
    c.sent.clear();
    size_t queued = 0;
    // The loop ends at the first refusal or after kMaxPending accepted requests.
    while (queued < kMaxPending && on_bus_message(big.c_str(), static_cast<uint32_t>(big.size()), &asker, &agent) == 0)
        ++queued;
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, kMaxPending);
    EXPECT_LE(agent.pending_bytes, kMaxPendingBytes);
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_NE(c.sent[0].first.find("Pending requests hold"), std::string::npos) << c.sent[0].first.substr(0, 200);
    dtn_dbg_level = level;
}

// A text over the request bound is refused before it is parsed: the asker still gets the error reply,
// found by its top-level "reply-id", whatever follows in the text.
TEST(Dispatch, OversizedTextIsRefusedBeforeItIsParsed) {
    IdleAgent idle;
    fleet_agent &agent = idle.agent;
    Caught &c = idle.c;
    int level = dtn_dbg_level;
    dtn_dbg_level = 0;
    const std::string version = request(R"("version":{"uds":["22F190"]})");
    // A valid request, made long by white space that parses to nothing.
    auto padded = [&](size_t size) {
        // Spaces go in before the final brace; JSON skips them as whitespace, so the text stays
        // the same request at exactly size bytes. For example, padded(kMaxRequestBytes + 1) is
        // 2,097,153 bytes long.
        std::string text = version;
        text.insert(text.size() - 1, size - text.size(), ' ');
        return text;
    };
    // kMaxRequestBytes open brackets: text that is never closed and nests that deep.
    const std::string filler(kMaxRequestBytes, '[');
    std::string members;  // nested arrays, with brackets and quotes inside their texts
    // Each piece puts brackets, braces and an escaped quote inside strings, together with a nested
    // "reply-id". The top-level "reply-id" after this array is found only if strings and escapes
    // are skipped and the depth is tracked correctly.
    while (members.size() < kMaxRequestBytes)
        members += R"([["]\"}"],{"k":"{"}],)";
    struct Case {
        const char *what;
        std::string text;
        const char *reply_to;  // nullptr: dropped without a reply
    } cases[] = {
        {"valid, one byte over", padded(kMaxRequestBytes + 1), "r-1"},
        // Parsed, these would be refused as no JSON (no reply) or by their nesting depth.
        {"not JSON after the reply-id", R"({"type":"t","reply-id":"r-2","body":)" + filler, "r-2"},
        {"reply-id behind a large member", R"({"type":"t","pad":{"reply-id":"inner","x":[)" + members + R"(0]},"reply-id":"r-3"})", "r-3"},
        {"escaped reply-id", R"({"reply-id":"r-\"4\"\u0041",)" + filler, "r-\"4\"A"},
        {"reply-id only nested", R"({"type":"t","body":{"reply-id":"inner"},"x":")" + std::string(kMaxRequestBytes, 'x') + R"("})", nullptr},
        {"reply-id not a text", R"({"reply-id":5,"x":")" + std::string(kMaxRequestBytes, 'x') + R"("})", nullptr},
        {"no object", "[" + filler, nullptr},
    };
    for (const auto &k : cases) {
        c.sent.clear();
        // The length passed includes the terminating NUL, yet the expected refusal names
        // k.text.size() bytes, so the trailing NUL is not counted.
        EXPECT_EQ(on_bus_message(k.text.c_str(), static_cast<uint32_t>(k.text.size() + 1), &asker, &agent), -1) << k.what;
        if (!k.reply_to) {
            EXPECT_TRUE(c.sent.empty()) << k.what;
            continue;
        }
        ASSERT_EQ(c.sent.size(), 1u) << k.what;
        EXPECT_EQ(c.sent[0].second, "/SOVD/DIAG");
        auto reply = parse(c.sent[0].first);
        const char *to = nullptr, *nrc = nullptr;
        ASSERT_EQ(json_get_value(reply.get(), json_type_string, &to, "reply-to", SR_END), 0);
        EXPECT_STREQ(to, k.reply_to) << k.what;
        ASSERT_EQ(json_get_value(reply.get(), json_type_string, &nrc, "body", "error", "uds-nrc", SR_END), 0);
        // The refusal names the text's own length and the bound of 2,097,152 bytes.
        EXPECT_EQ(nrc, "Request of " + std::to_string(k.text.size()) + " bytes refused: at most 2097152") << k.what;
    }
    // At the bound it is parsed and queued; from a sender without an update-agent address, nothing.
    c.sent.clear();
    // Exactly at the bound, the text is parsed and queued, and no reply is sent.
    std::string at_bound = padded(kMaxRequestBytes);
    EXPECT_EQ(on_bus_message(at_bound.c_str(), static_cast<uint32_t>(at_bound.size() + 1), &asker, &agent), 0);
    EXPECT_EQ(agent.pending.size(), 1u);
    // Over the bound but from a group sender, nothing is answered, although the text holds a valid
    // reply-id.
    bus_address group{QM7BUS_ADDR_GROUP, 0, const_cast<char *>("policy-agent"), nullptr};
    std::string over = padded(kMaxRequestBytes + 1);
    EXPECT_EQ(on_bus_message(over.c_str(), static_cast<uint32_t>(over.size() + 1), &group, &agent), -1);
    EXPECT_TRUE(c.sent.empty());
    dtn_dbg_level = level;
}

TEST(Dispatch, ScansARequestText) {
    struct Case {
        const char *text;
        const char *want;  // nullptr: no reply-id
        size_t reply_ids;
    } cases[] = {
        {R"({"reply-id":"a"})", "a", 1},
        {R"(  {"x":{"reply-id":"no"},"y":["reply-id","no"],"reply-id" : "b"})", "b", 1},
        {R"({"x":"a\"b,\"reply-id\":\"no","reply-id":"c"})", "c", 1},
        {R"({"reply-id":"first","reply-id":"second"})", nullptr, 2},
        {R"({"reply\u002did":"d"})", "d", 1},
        {R"({"reply-id\u0000tail":"e"})", "e", 1},  // json-c ends a name at an escaped NUL
        {R"({"reply-\u00efd":"no"})", nullptr, 0},
        {R"({"reply-id":"a\u0000b"})", "a", 1},
        {R"({"reply-id":""})", "", 1},
        {R"({"reply-id":"\u00e9"})", "\xc3\xa9", 1},
        {R"({"reply-id":null,"z":"x"})", nullptr, 1},
        {R"({"reply-id":{"a":"b"}"c"})", nullptr, 1},
        {R"({"reply-idx":"a"})", nullptr, 0},
        {R"({"x":"reply-id","y":"a"})", nullptr, 0},
        {R"({"reply-id":"unterminated)", nullptr, 1},
        {R"({"reply-id":"bad escape \)", nullptr, 1},
        {R"({"x":1}, {"reply-id":"after the end"})", nullptr, 0},
        {R"(["reply-id","a"])", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto &k : cases) {
        request_scan scan = scan_request(k.text, strlen(k.text));
        EXPECT_TRUE(scan.plain) << k.text;
        EXPECT_EQ(scan.reply_ids, k.reply_ids) << k.text;
        EXPECT_EQ(scan.has_reply_id, k.want != nullptr) << k.text;
        EXPECT_EQ(scan.reply_id, k.want ? k.want : "") << k.text;
    }
    // A value longer than the walk takes is not used; one at that length is.
    for (size_t len : {kMaxReplyIdBytes, kMaxReplyIdBytes + 1}) {
        // A value of exactly kMaxReplyIdBytes bytes is used; one byte longer gives no reply-id at
        // all, not a shortened one.
        std::string text = R"({"reply-id":")" + std::string(len, 'r') + R"("})";
        EXPECT_EQ(scan_request(text.c_str(), text.size()).has_reply_id, len == kMaxReplyIdBytes) << len;
    }
    // Values: one per '[', '{' and ',' outside texts, up to the end of the top-level value.
    struct Count {
        const char *text;
        size_t values;
        bool plain;
    } counts[] = {
        {R"({"a":[1,2,3],"b":{"c":"[,{"}})", 6, true},
        {R"([[],[]] [1,2,3])", 4, true},
        {R"({"a":1,/*"*/"b":[1,2]})", 2, false},
        {R"({'reply-id':"x"})", 1, false},
    };
    // In {"a":[1,2,3],"b":{"c":"[,{"}} the count is 6: '{', '[', two commas in the array, the
    // comma before "b" and the inner '{', while "[,{" inside the string adds nothing. In "[[],[]]
    // [1,2,3]", counting stops after the first array: '[', '[', ',', '[' make 4. A comment or a
    // single-quoted name makes the text not plain, and then the count is not checked.
    for (const auto &k : counts) {
        request_scan scan = scan_request(k.text, strlen(k.text));
        EXPECT_EQ(scan.plain, k.plain) << k.text;
        if (k.plain) {
            EXPECT_EQ(scan.values, k.values) << k.text;
        }
    }
}

// The reply-id a refused text is answered with and the one a parsed request carries follow one rule,
// under the byte bound and over it: escapes in the member name decoded, a request with two dropped.
TEST(Dispatch, OneReplyIdRuleWhetherParsedOrRefused) {
    IdleAgent idle;
    fleet_agent &agent = idle.agent;
    Caught &c = idle.c;
    // The members common to every case after the reply-id; it closes both "body" and the top-level
    // object.
    const std::string body = R"("body":{"targetAddress":"0x7E0","mode":"CAN","can":{"ifname":"can0","phy-req-id":"0x7E0","phy-resp-id":"0x7E8"},"version":{"uds":["22F190"]}}})";
    // One byte longer than a reply-id may be.
    const std::string long_id(kMaxReplyIdBytes + 1, 'r');
    struct Case {
        const char *what;
        std::string members;  // the members before "body"
        const char *reply_to;  // nullptr: dropped without a reply
    } cases[] = {
        {"plain", R"("type":"t","reply-id":"r-1",)", "r-1"},
        {"escaped name", R"("type":"t","reply\u002did":"r-2",)", "r-2"},
        {"name ended by an escaped NUL", R"("type":"t","reply-id\u0000x":"r-3",)", "r-3"},
        {"escaped value", R"("type":"t","reply-id":"r-\"4\"\u0041",)", "r-\"4\"A"},
        {"two", R"("type":"t","reply-id":"first","reply-id":"second",)", nullptr},
        {"two, one escaped", R"("reply\u002did":"first","type":"t","reply-id":"second",)", nullptr},
        {"too long", R"("type":"t","reply-id":")" + long_id + R"(",)", nullptr},
        {"behind a comment", R"("type":"t",/* x */"reply-id":"r-5",)", nullptr},
    };
    for (const auto &k : cases) {
        // Each case runs once under the byte bound, where the reply-id comes from the queued
        // request, and once padded one byte over it, where it comes from the refusal's "reply-to".
        // Both must give the same answer.
        for (bool over : {false, true}) {
            std::string text = "{" + k.members + body;
            // Padding before the final brace makes the text exactly kMaxRequestBytes + 1 bytes
            // long.
            if (over)
                text.insert(text.size() - 1, kMaxRequestBytes + 1 - text.size(), ' ');
            idle.clear();
            int rc = on_bus_message(text.c_str(), static_cast<uint32_t>(text.size()), &asker, &agent);
            std::string got;
            const char *to = nullptr;
            if (!over && rc == 0 && agent.pending.size() == 1) {
                got = agent.pending.front()->reply_id;
            } else if (over && c.sent.size() == 1) {
                auto reply = parse(c.sent[0].first);
                if (json_get_value(reply.get(), json_type_string, &to, "reply-to", SR_END) == 0)
                    got = to;
            } else {
                // "Dropped" means both no reply and nothing pending, and it is allowed only for
                // cases that expect no reply-id: two reply-ids, even when one is escaped, a value
                // that is too long, or a comment in front.
                EXPECT_TRUE(c.sent.empty() && agent.pending.empty()) << k.what << (over ? ", over" : "");
                EXPECT_EQ(k.reply_to, nullptr) << k.what << (over ? ", over" : "");
                continue;
            }
            EXPECT_EQ(got, k.reply_to ? k.reply_to : "(dropped)") << k.what << (over ? ", over" : "");
        }
    }
}

// A text under the byte bound whose tree would hold too many values is refused before it is parsed:
// a million array members once raised the agent's peak memory by 78 MiB and left 68 MiB held.
TEST(Dispatch, RequestOfTooManyValuesIsRefusedUnparsed) {
    IdleAgent idle;
    fleet_agent &agent = idle.agent;
    Caught &c = idle.c;
    // Adds a "pad" array of `members` zeros beside an ordinary version request; each member past
    // the first adds one comma, and so one counted value.
    auto with_pad = [](size_t members) {
        std::string pad = "0";
        for (size_t i = 1; i < members; ++i)
            pad += ",0";
        return request(R"("version":{"uds":["22F190"]},"pad":[)" + pad + "]");
    };
    // The largest request a caller builds: 256 routine commands of every member, with security access.
    std::string commands;
    // kMaxCommands commands, each with 2 × (kMaxCommandBytes − 2) hex digits of data. That is
    // kMaxCommandBytes − 2 data bytes, which with the service and subfn bytes puts each command
    // exactly at the command bound.
    for (size_t i = 0; i < kMaxCommands; ++i)
        commands += std::string(i ? "," : "") + R"({"type":"custom","command":"c","service":"0x31","subfn":"01","data":"0x)" +
                    std::string(2 * (kMaxCommandBytes - 2), 'A') + R"(","timer":"0"})";
    const std::string largest = request(R"("routine":{"name":"custom_commands","commands":[)" + commands +
                                        R"(],"security_access":{"level":"1","script":"s","location":"l"}})");
    // base is the value count with one pad member. With_pad(kMaxRequestValues − base + 1) then
    // holds exactly kMaxRequestValues values, and with + 2 it holds one more, 8193, which the
    // refusal text names.
    const size_t base = scan_request(with_pad(1).c_str(), with_pad(1).size()).values;
    struct Case {
        const char *what;
        std::string text;
        const char *reason;  // nullptr: queued
    } cases[] = {
        {"a million members", with_pad(1000000), "Request of 1000"},
        {"one value over", with_pad(kMaxRequestValues - base + 2), "Request of 8193 values refused: at most 8192"},
        {"at the bound", with_pad(kMaxRequestValues - base + 1), nullptr},
        {"the largest real request", largest, nullptr},
    };
    for (const auto &k : cases) {
        idle.clear();
        // Every case stays within the byte bound (a million "0," members are about 2,000,000
        // bytes, under 2,097,152), so only the value count can refuse it.
        ASSERT_LE(k.text.size(), kMaxRequestBytes) << k.what;
        int rc = on_bus_message(k.text.c_str(), static_cast<uint32_t>(k.text.size()), &asker, &agent);
        if (!k.reason) {
            EXPECT_EQ(rc, 0) << k.what;
            EXPECT_EQ(agent.pending.size(), 1u) << k.what;
            EXPECT_TRUE(c.sent.empty()) << k.what;
            continue;
        }
        EXPECT_EQ(rc, -1) << k.what;
        EXPECT_TRUE(agent.pending.empty()) << k.what;
        ASSERT_EQ(c.sent.size(), 1u) << k.what;
        auto reply = parse(c.sent[0].first);
        const char *nrc = nullptr;
        ASSERT_EQ(json_get_value(reply.get(), json_type_string, &nrc, "body", "error", "uds-nrc", SR_END), 0);
        EXPECT_EQ(std::string(nrc).rfind(k.reason, 0), 0u) << nrc;
    }
}

}  // namespace
