// The report queues' store, the kinds' assembly and merges, crash safety of submission and delivery,
// the server-service flood limit and the token answers, without a server (no worker runs).
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/clock_seam.h"
#include "runtime/runtime_fixture.hpp"
#include "session/report_queue.h"
#include "support.h"

// Each test sets this before building its tree: 1 everywhere except the crash test, which sets 0
// and also stops the process at each of the sync steps.
extern int no_fsync;

namespace {

// A tree whose queues are unregistered (timers dropped) before it is freed.
struct queue_tree {
    rt::test_tree t;
    // Copied from t when the fixture is built, which works only because t is declared above it.
    nodeagent_tree_t *tree = t.tree;
    // Collects the log text that tests search with find(); a line that was never logged shows as
    // npos.
    testsupport::log_capture log;
    // The destructor body runs before any member is destroyed, so the tree in t is still alive
    // when its queues are unregistered.
    ~queue_tree() { rq_unregister(tree); }
    std::string dir() const { return std::string(tree->root) + "/_report_queue"; }
    // Raw text of the index file, so tests can read its sequence field without going through the
    // queue code.
    std::string index_text() {
        std::ifstream in(dir() + "/index");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The queue's list in the index.
    std::vector<std::string> list(const char *queue) {
        // The index is loaded afresh on each call, so a listing shows the file as it is now,
        // including one written by hand with write(). A queue absent from the index gives an empty
        // list.
        rq_register(tree);
        json_object *index = load_index(tree), *l = nullptr;
        std::vector<std::string> names;
        if (json_object_object_get_ex(index, queue, &l))
            for (size_t i = 0; i < json_object_array_length(l); ++i)
                names.emplace_back(json_object_get_string(json_object_array_get_idx(l, i)));
        // Only the index is put; l was borrowed from it, and the names were copied out before this
        // release.
        json_object_put(index);
        return names;
    }
    // Reads an element file as stored; a missing file yields an empty string.
    std::string element(const std::string &name) {
        std::ifstream in(dir() + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Creates or overwrites a file in the queue directory directly, bypassing the index, to plant
    // damaged or foreign data.
    void write(const std::string &name, const std::string &text) { std::ofstream(dir() + "/" + name) << text; }
    // The queue and batch size limits used by the tests are set this way, as tree nodes.
    void set_int(const char *path, int value) { ASSERT_EQ(nodeagent_node_save_int(tree, path, 0, value, nullptr), 0); }
    // The parsed object is handed to the queue and not released here.
    void submit(const char *text) { rq_submit_report(tree, json_tokener_parse(text)); }
    // Runs the descriptor's assembler as a worker would; the caller releases the request.
    rq_request assemble(const rq_descriptor &d) {
        // Zero-initialised, so any field the assembler leaves alone (ready, batch, body, element)
        // stays empty.
        rq_request r{};
        r.descriptor = &d;
        r.tree = tree;
        // The request holds this index; the list looked up below is borrowed from it and goes away
        // with it in release().
        r.index = load_index(tree);
        json_object_object_get_ex(r.index, d.name, &r.list);
        // A queue missing from the index leaves list null and its length 0.
        r.list_length = r.list ? json_object_array_length(r.list) : 0;
        // Fills ready, batch, element, body and url_path as the tests read them; as the
        // dropped-entry tests show, it can also rewrite the index on disk.
        d.assembler(&r);
        return r;
    }
    // Only in-memory bodies are read; any other source kind gives an empty string.
    static std::string body_text(const rq_request &r) {
        if (r.body.kind == HTTP_SOURCE_MEMORY)
            return std::string(r.body.handle.buf->data, r.body.handle.buf->len);
        return "";
    }
    // Undoes what assemble() produced: the index (and with it list), the element and the body
    // data.
    static void release(rq_request &r) {
        json_object_put(r.index);
        json_object_put(r.element);
        cleanup_source_data(&r.body);
    }
};

// Keeps the permission bits plus setuid, setgid and sticky; if stat fails, st stays zero and the
// result is 0.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Elements are named from the index's sequence, which holds the next name: the first submission is
// named "0" and leaves "1". The directory is 0700 and each element is 0600.
TEST(ReportStore, NamesElementsFromTheSequenceAndKeepsThemPrivate) {
    no_fsync = 1;
    queue_tree q;
    q.submit(R"({"id":"a"})");
    EXPECT_EQ(mode_of(q.dir()), 0700u);
    EXPECT_EQ(mode_of(q.dir() + "/0"), 0600u);
    EXPECT_EQ(rt::json_at(q.index_text(), "/sequence"), "\"1\"");
    EXPECT_EQ(q.list("report_index"), std::vector<std::string>{"0"});
    EXPECT_EQ(rt::json_at(q.element("0"), "/sequence"), "\"0\"");
    // With the first submission this makes 37. The 37th gets the two-character name "00", and the
    // sequence moves on to "01".
    for (int i = 1; i < 37; ++i)
        q.submit("{}");
    EXPECT_EQ(q.list("report_index").back(), "00");
    EXPECT_EQ(rt::json_at(q.index_text(), "/sequence"), "\"01\"");
}

// With a limit of 3, the fourth submission pushes out the oldest, "0". Its file is deleted, and
// the purge is logged with the count and the limit.
TEST(ReportStore, PurgesTheOldestOverTheLimitAndResetsOnABadSequence) {
    no_fsync = 1;
    queue_tree q;
    q.set_int("./DADiz/Config/MaxReportQueueSize", 3);
    for (int i = 0; i < 4; ++i)
        q.submit("{}");
    EXPECT_EQ(q.list("report_index"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(std::filesystem::exists(q.dir() + "/0"));
    EXPECT_NE(q.log.text().find("Purged 1 reports from report_index, over 3 reports in the queue"), std::string::npos);

    // An upper-case sequence resets the four queues; a name with a slash is never removed.
    mkdir((q.dir() + "/a").c_str(), 0700);
    q.write("a/b", "keep");
    // The sequence "A" cannot be used, so the next submission resets the sequence and empties the
    // queues. This deletes "2", while "a/b" is only logged.
    q.write("index", R"({"sequence":"A","report_index":["1","a/b"],"ecu_index":["2"]})");
    q.submit("{}");
    // After the reset, the new element is named "0" again and is the only entry.
    EXPECT_EQ(q.list("report_index"), std::vector<std::string>{"0"});
    EXPECT_TRUE(q.list("ecu_index").empty());
    EXPECT_FALSE(std::filesystem::exists(q.dir() + "/2"));
    EXPECT_EQ(q.element("a/b"), "keep");
    EXPECT_NE(q.log.text().find("Encountered unprocessable sequence value \"A\", resetting sequence"), std::string::npos);
    EXPECT_NE(q.log.text().find("Discovered file name with slash in index : a/b, refusing to remove"), std::string::npos);
}

// Element "0" is overwritten with text that is not a JSON object. With a batch size of 3, the
// first three of four elements form one array body, and the bad one goes out as an object holding
// its raw text under badReportData.
TEST(ReportKinds, BatchesReportsAndWrapsBadData) {
    no_fsync = 1;
    queue_tree q;
    q.set_int("./DADiz/Config/MaxReportBatchSize", 3);
    q.submit(R"({"id":"a"})");
    q.write("0", "42");
    for (int i = 0; i < 3; ++i)
        q.submit("{}");
    rq_request r = q.assemble(report_queue_descriptor);
    ASSERT_TRUE(r.ready);
    EXPECT_EQ(r.batch, 3u);
    json_object *body = json_tokener_parse(queue_tree::body_text(r).c_str());
    ASSERT_TRUE(json_object_is_type(body, json_type_array));
    EXPECT_EQ(json_object_array_length(body), 3u);
    EXPECT_STREQ(json_object_to_json_string_ext(json_object_array_get_idx(body, 0), JSON_C_TO_STRING_PLAIN),
                 R"({"badReportData":"42"})");
    json_object_put(body);
    // Removes the three batched elements, leaving "3", which the next assembly takes alone.
    remove_file(&r);
    queue_tree::release(r);
    EXPECT_EQ(q.list("report_index"), std::vector<std::string>{"3"});
    rq_request rest = q.assemble(report_queue_descriptor);
    EXPECT_EQ(rest.batch, 1u);
    queue_tree::release(rest);
}

// Element "0" is deleted behind the index's back. The assembler drops it from the index and sends
// "1" alone instead of stalling on it.
TEST(ReportKinds, UnreadableHeadEntriesAreDroppedInsteadOfStoppingTheQueue) {
    no_fsync = 1;
    queue_tree q;
    q.submit("{}");
    q.submit("{}");
    unlink((q.dir() + "/0").c_str());
    rq_request r = q.assemble(report_queue_descriptor);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.batch, 1u);
    queue_tree::release(r);
    EXPECT_EQ(q.list("report_index"), std::vector<std::string>{"1"});
    // A server-service queue whose only entry is gone sends nothing and is empty afterwards.
    q.write("index", R"({"sequence":"5","server_service_index":["gone"]})");
    // The only entry names no file, so nothing is ready and its index entry is removed too.
    rq_request s = q.assemble(server_service_descriptor);
    EXPECT_FALSE(s.ready);
    queue_tree::release(s);
    EXPECT_TRUE(q.list("server_service_index").empty());
}

// A server-service element that does not parse, or names no service path, is set aside with a
// line: the request behind it goes out, and none goes out without a path.
TEST(ReportKinds, DamagedServiceRequestsAreSetAside) {
    // Elements 0 to 3 are, in turn, truncated JSON, an array, a null path and a numeric path; only
    // 4 carries a string path.
    no_fsync = 1;
    queue_tree q;
    rq_register(q.tree);
    q.write("index", R"({"sequence":"5","server_service_index":["0","1","2","3","4"]})");
    q.write("0", R"({"url-path":"/svc/a","json-bo)");
    q.write("1", "[]");
    q.write("2", R"({"url-path":null})");
    q.write("3", R"({"url-path":7})");
    q.write("4", R"({"url-path":"/svc/b"})");
    // The assembler walks past the four damaged entries, deletes their files and index entries,
    // and takes "4".
    rq_request r = q.assemble(server_service_descriptor);
    ASSERT_TRUE(r.ready);
    ASSERT_NE(r.url_path, nullptr);
    EXPECT_STREQ(r.url_path, "/svc/b");
    queue_tree::release(r);
    // "4" stays listed because it has only been assembled, not delivered.
    EXPECT_EQ(q.list("server_service_index"), std::vector<std::string>{"4"});
    for (const char *name : {"0", "1", "2", "3"}) {
        EXPECT_FALSE(std::filesystem::exists(q.dir() + "/" + name)) << name;
        EXPECT_NE(q.log.text().find(std::string("Dropping damaged entry ") + name + " from server_service_index"),
                  std::string::npos);
    }
    // Only damaged ones: nothing to send, the queue is empty.
    q.write("index", R"({"sequence":"7","server_service_index":["5","6"]})");
    // An object with no url-path and text that does not parse; both are dropped, and nothing
    // remains to send.
    q.write("5", "{}");
    q.write("6", "not json");
    rq_request none = q.assemble(server_service_descriptor);
    EXPECT_FALSE(none.ready);
    queue_tree::release(none);
    EXPECT_TRUE(q.list("server_service_index").empty());
}

// ECU infos are merged by node. The later A replaces the earlier A, A stays ahead of B, and a
// single element holds both.
TEST(ReportKinds, SingleElementQueuesMerge) {
    no_fsync = 1;
    queue_tree q;
    rq_submit_ecu(q.tree, json_tokener_parse(R"({"ecuInfos":[{"node":"A","v":1}]})"));
    rq_submit_ecu(q.tree, json_tokener_parse(R"({"ecuInfos":[{"node":"B","v":2}]})"));
    rq_submit_ecu(q.tree, json_tokener_parse(R"({"ecuInfos":[{"node":"A","v":3}]})"));
    ASSERT_EQ(q.list("ecu_index").size(), 1u);
    EXPECT_EQ(rt::json_at(q.element(q.list("ecu_index")[0]), "/ecuInfos"),
              R"([{"node":"A","v":3},{"node":"B","v":2}])");

    // Two campaign checks with delays 30 and 300 share one element, and finishing its request sets
    // a reschedule delay of 300.
    rq_submit_campaign_abort_check(q.tree, "c1", 30);
    rq_submit_campaign_abort_check(q.tree, "c2", 300);
    rq_request r = q.assemble(campaign_abort_descriptor);
    campaign_abort_descriptor.finish(&r);
    EXPECT_EQ(r.reschedule_delay, 300);
    queue_tree::release(r);
    // With a delay of 0 for both campaigns, nothing is ready to send.
    rq_submit_campaign_abort_check(q.tree, "c1", 0);
    rq_submit_campaign_abort_check(q.tree, "c2", 0);
    rq_request none = q.assemble(campaign_abort_descriptor);
    EXPECT_FALSE(none.ready);
    queue_tree::release(none);

    // Several elements listed for a single queue are merged with an error line, not a fatal end.
    q.write("t1", R"({"reply":"r1"})");
    q.write("t2", R"({"reply":"r2"})");
    q.write("index", R"({"sequence":"9","token_request_index":["t1","t2"]})");
    // Both listed elements are merged into one request: batch counts 2, and the later reply, r2,
    // is the one kept.
    rq_request t = q.assemble(token_queue_descriptor);
    EXPECT_TRUE(t.ready);
    EXPECT_EQ(t.batch, 2u);
    EXPECT_EQ(rt::json_at(json_object_to_json_string(t.element), "/reply"), "\"r2\"");
    queue_tree::release(t);
    EXPECT_NE(q.log.text().find("A single item is expected for token_request_index, found:2"), std::string::npos);
}

// What cannot be read is told apart from what cannot be opened; the index is the queues' only record,
// and without memory the process ends.
TEST(ReportStore, UnreadableFilesAreToldByWhereTheyFailed) {
    // Each case must log its line twice: once from read_report_file, which returns 1, and once
    // from read_report_file_json, which falls back to an empty object.
    no_fsync = 1;
    queue_tree q;
    q.submit("{}");
    mkdir((q.dir() + "/d").c_str(), 0700); // opens, but cannot be read
    struct Case {
        const char *name;
        const char *line;
    } cases[] = {
        {"gone", "Failed to open gone, report data lost - No such file or directory (2)"},
        {"d", "Failed to read file d, contents lost - Is a directory (21)"},
    };
    for (const Case &c : cases) {
        nodeagent_buf_t buf{};
        EXPECT_EQ(read_report_file(q.tree, c.name, &buf), 1) << c.name;
        nodeagent_free_buf(&buf);
        json_object *value = read_report_file_json(q.tree, c.name);
        EXPECT_STREQ(json_object_to_json_string(value), "{ }") << c.name;
        json_object_put(value);
        const std::string text = q.log.text();
        size_t first = text.find(c.line);
        ASSERT_NE(first, std::string::npos) << c.name << "\n" << text;
        // Searching from just past the first hit finds the second reader's line.
        EXPECT_NE(text.find(c.line, first + 1), std::string::npos) << "both readers: " << c.name;
    }
}

// Memory runs out while an element file is read (the index reads well).
int fail_memory(const char *step) { return strncmp(step, "file-memory ", 12) == 0 && strcmp(step + 12, "index") != 0; }

// die() sends log output to stderr, where EXPECT_EXIT matches its pattern. It also installs
// fail_memory, so only element reads run out of memory. Exit code 15 is expected for memory and 6
// for the index that cannot be opened.
TEST(ReportStoreDeathTest, AnIndexThatCannotBeOpenedOrMemoryThatRunsOutEndTheProcess) {
    no_fsync = 1;
    queue_tree q;
    q.submit("{}");
    q.submit(R"({"reply":"r1"})");
    q.write("t1", R"({"reply":"r1"})");
    // report_index holds "0" and token_request_index holds "t1", so each call below reaches an
    // element read.
    q.write("index", R"({"sequence":"9","report_index":["0"],"token_request_index":["t1"]})");
    const auto die = [&](const std::function<void()> &f) {
        output_file = stderr;
        rq_fault_hook = fail_memory;
        f();
        // If f returns instead of ending the process, the child exits with 0, which does not match
        // the expected code and fails the check.
        _exit(0);
    };
    EXPECT_EXIT(die([&] { read_report_file_json(q.tree, "0"); }), ::testing::ExitedWithCode(15),
                "Out of memory reading file 0 to report");
    EXPECT_EXIT(die([&] {
                    nodeagent_buf_t buf{};
                    read_report_file(q.tree, "0", &buf);
                }),
                ::testing::ExitedWithCode(15), "Out of memory reading file 0 to report");
    // A single queue merges its previous element on submission.
    EXPECT_EXIT(die([&] { rq_submit_token_request(q.tree, strdup("r2"), nullptr); }), ::testing::ExitedWithCode(15),
                "Out of memory reading file t1\n");
    // The index is opened without following a link: a link in its place is an open failure.
    ASSERT_EQ(rename((q.dir() + "/index").c_str(), (q.dir() + "/index.real").c_str()), 0);
    // The real index now sits at index.real and only the link takes its place, so opening it
    // without following links fails with ELOOP.
    ASSERT_EQ(symlink("index.real", (q.dir() + "/index").c_str()), 0);
    EXPECT_EXIT(die([&] { load_index(q.tree); }), ::testing::ExitedWithCode(6),
                "Failed to open .*/_report_queue/index - Too many levels of symbolic links \\(40\\)");
}

// ---- crash safety ----------------------------------------------------------------------------------

std::string stop_at;
// Ends the process at the named step the way a kill would, with no cleanup; every other step goes
// ahead with 0.
int stop_hook(const char *step) {
    if (stop_at == step)
        _exit(0);
    return 0;
}

// For each step of submission and of delivery, a child process stops at that step and the parent
// inspects what is left on disk.
TEST(ReportCrash, AKillAtAnyStepLosesNothingPendingAndDoublesNothing) {
    no_fsync = 0;
    const std::vector<std::string> submit_steps = {"element-open", "element-write", "element-sync", "index-open",
                                                   "index-write", "index-sync", "index-rename", "dir-sync"};
    const std::vector<std::string> deliver_steps = {"index-open", "index-write", "index-sync", "index-rename",
                                                    "dir-sync", "element-delete"};
    for (int phase = 0; phase < 2; ++phase)
        for (const std::string &s : phase == 0 ? submit_steps : deliver_steps) {
            SCOPED_TRACE((phase ? "delivery at " : "submission at ") + s);
            // A fresh tree for each step, holding two elements with n equal to 0 and 1.
            queue_tree q;
            q.submit(R"({"n":0})");
            q.submit(R"({"n":1})");
            // The child's early _exit leaves the files as a crash would; the parent's queue_tree
            // then reads them and cleans up.
            pid_t child = fork();
            if (child == 0) {
                stop_at = s;
                rq_fault_hook = stop_hook;
                if (phase == 0) {
                    q.submit(R"({"n":2})");
                } else {
                    rq_request r = q.assemble(report_queue_descriptor);
                    // Marks the send as succeeded, so finish removes the delivered batch.
                    r.failed = 0;
                    report_queue_descriptor.finish(&r);
                }
                // Reached only when the step never ran, so the child still ends without running
                // destructors.
                _exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            std::vector<std::string> listed = q.list("report_index");
            // Every listed element is whole; the pending ones are there.
            std::set<std::string> seen;
            for (const std::string &n : listed) {
                std::string n_value = rt::json_at(q.element(n), "/n");
                EXPECT_FALSE(n_value.empty()) << n;
                EXPECT_TRUE(seen.insert(n_value).second) << "doubled " << n_value;
            }
            // A submission may or may not keep n 2, but 0 and 1 must survive; a delivery removes
            // both or neither.
            if (phase == 0) {
                EXPECT_TRUE(seen.count("0") && seen.count("1"));
            } else {
                EXPECT_TRUE(seen.empty() || seen == std::set<std::string>({"0", "1"}));
            }
            // The queue goes on: a new submission is listed after what survived.
            q.submit(R"({"n":9})");
            // The new element comes last and adds exactly one entry, so no surviving name was
            // reused.
            EXPECT_EQ(rt::json_at(q.element(q.list("report_index").back()), "/n"), "9");
            EXPECT_EQ(q.list("report_index").size(), listed.size() + 1);
        }
}

// ---- server-service flood limit ----------------------------------------------------------------------

TEST(ServerService, OneRequesterMayQueueAtMost256Requests) {
    // Sends 257 requests from one address. The first 256 are queued, and the last is answered at
    // once with http-performed false instead of being queued.
    no_fsync = 1;
    queue_tree q;
    rt::attach_messaging(q.tree);
    rt::recording_transport::clear();
    bus_address *agent = nullptr;
    ASSERT_EQ(qm7bus_json_to_address(R"([{"ua":"/a"}])", &agent), 0);
    for (int i = 0; i < 257; ++i) {
        bus_address *copy = nullptr;
        // Each submission receives its own copy of the address; the original is freed after the
        // loop.
        qm7bus_copy_address(agent, 1, &copy);
        rq_submit_server_service(q.tree, strdup("/x"), nullptr, 0, strdup(("r" + std::to_string(i)).c_str()), copy);
    }
    qm7bus_free_address(agent, 1);
    EXPECT_EQ(q.list("server_service_index").size(), 256u);
    auto sent = rt::recording_transport::take();
    ASSERT_EQ(sent.size(), 1u);
    // The immediate answer goes to the 257th request's reply id, r256.
    EXPECT_EQ(rt::json_at(sent[0].json, "/reply-to"), "\"r256\"");
    EXPECT_EQ(rt::json_at(sent[0].json, "/body/http-performed"), "false");
}

// ---- token -------------------------------------------------------------------------------------------

TEST(Token, AnswersFromAValidTokenRenewsAfterHalfItsLifeAndWaitsAfterExpiry) {
    // The token answers directly until half its life has passed, then also queues a renewal, and
    // once expired or forced it only queues the requester as a waiter.
    no_fsync = 1;
    queue_tree q;
    rt::attach_messaging(q.tree);
    // Issued at 1000 s and expiring at 2000 s, as the body at 1400 shows, so half its life ends at
    // 1500.
    q.tree->token = {1000, 2000, strdup("header.payload.sig")};
    bus_address *agent = nullptr;
    ASSERT_EQ(qm7bus_json_to_address(R"([{"ua":"/a"}])", &agent), 0);
    auto ask = [&](int64_t second, const char *id, int force = 0) {
        // Freezes the seam clock at the given second, passed in milliseconds.
        clock_seam_freeze(1, second * 1000);
        bus_address *copy = nullptr;
        qm7bus_copy_address(agent, 1, &copy);
        rt::recording_transport::clear();
        get_current_token(q.tree, strdup(id), force, copy);
        return rt::recording_transport::take();
    };
    // At 1400, before half-life, the token is answered directly and nothing is queued.
    auto at1400 = ask(1400, "r1");
    ASSERT_EQ(at1400.size(), 1u);
    EXPECT_EQ(rt::json_at(at1400[0].json, "/body"),
              R"({"token":{"type":"application/jwt","expires":"1970-01-01T00:33:20.000Z","issued":"1970-01-01T00:16:40.000Z","jwt":"header.payload.sig"}})");
    EXPECT_TRUE(q.list("token_request_index").empty());
    // At 1600, past half-life, the request is still answered, but a renewal is queued.
    EXPECT_EQ(ask(1600, "r2").size(), 1u);
    ASSERT_EQ(q.list("token_request_index").size(), 1u);
    // At expiry and on a forced request, no answer is sent; both requesters, r3 and r4, wait in
    // the queued element.
    EXPECT_EQ(ask(2000, "r3").size(), 0u);
    EXPECT_EQ(ask(1400, "r4", 1).size(), 0u);
    // The queued element keeps every waiting requester.
    std::string element = q.element(q.list("token_request_index")[0]);
    EXPECT_EQ(rt::json_at(element, "/reply"), "\"r4\"");
    EXPECT_EQ(rt::json_at(element, "/waiters/0/reply"), "\"r3\"");
    EXPECT_EQ(rt::json_at(element, "/waiters/1/reply"), "\"r4\"");

    // The server's token replaces the old one and answers both waiters.
    json_object *answer = json_tokener_parse(
        R"({"type":"application/jwt","issued":"1970-01-01T01:00:00Z","expires":"1970-01-01T02:00:00Z","token":"new.jwt.x"})");
    token_data_t *token = nullptr;
    ASSERT_EQ(parse_token_answer(q.tree, 200, answer, &token), 0);
    json_object *element_json = json_tokener_parse(element.c_str());
    rt::recording_transport::clear();
    // Both waiters are answered, and the new issued time 01:00:00 becomes 3600 s.
    process_incoming_token(q.tree, token, element_json);
    auto answered = rt::recording_transport::take();
    json_object_put(element_json);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(rt::json_at(answered[1].json, "/body/token/jwt"), "\"new.jwt.x\"");
    EXPECT_EQ(q.tree->token.issued, 3600);

    // Unusable answers answer nobody, and the JWT stays out of the log.
    json_object_object_add(answer, "type", json_object_new_string("text/plain"));
    // A type other than application/jwt fails with 1, and so does any non-200 status.
    EXPECT_EQ(parse_token_answer(q.tree, 200, answer, &token), 1);
    EXPECT_EQ(parse_token_answer(q.tree, 500, answer, &token), 1);
    json_object_put(answer);
    // A text holding a NUL is no text: read cut short, it would be another type, time or token.
    for (const char *text :
         {R"({"type":"application/jwt\u0000x","issued":"1970-01-01T01:00:00Z","expires":"1970-01-01T02:00:00Z","token":"t"})",
          R"({"type":"application/jwt","issued":"1970-01-01T01:00:00Z\u0000x","expires":"1970-01-01T02:00:00Z","token":"t"})",
          R"({"type":"application/jwt","issued":"1970-01-01T01:00:00Z","expires":"1970-01-01T02:00:00Z","token":"t\u0000x"})"}) {
        json_object *nul = json_tokener_parse(text);
        ASSERT_NE(nul, nullptr) << text;
        EXPECT_EQ(parse_token_answer(q.tree, 200, nul, &token), 1) << text;
        if (token) {
            release_token_data(token);
            free(token);
        }
        json_object_put(nul);
    }
    EXPECT_NE(q.log.text().find("Unknown type text/plain"), std::string::npos);
    // Neither the new JWT nor the old one may appear in the log.
    EXPECT_EQ(q.log.text().find("new.jwt.x"), std::string::npos);
    EXPECT_EQ(q.log.text().find("header.payload.sig"), std::string::npos);
    qm7bus_free_address(agent, 1);
    clock_seam_reset();
}

}  // namespace
