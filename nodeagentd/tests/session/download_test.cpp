// The download engine against the management server stand-in: resume, outcomes, consent, the update
// agent's own downloads, decryption, progress reports and the checks of files on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/clock_seam.h"
#include "core/util.h"
#include "download_fixture.h"
#include "session/download_internal.h"
#include "runtime/network_config.h"
#include "runtime/qm7_status.h"
#include "runtime/update_records.h"
#include "runtime_fixture.hpp"

using namespace dltest;

namespace {

// Linear search over the whole list; true when item occurs at least once, false for an empty list.
bool has(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Builds the text that failed expectations print: each item followed by a newline, so a list of
// outcomes or stages reads one per line; an empty list gives an empty string.
std::string joined(const std::vector<std::string> &list) {
    std::string s;
    for (const auto &i : list)
        s += i + "\n";
    return s;
}

}  // namespace

TEST_F(DownloadTest, CompleteDownloadIsVerifiedMarkedAndReported) {
    // Makes the engine's archive check answer 0, so the downloaded file passes verification;
    // fake_engine_reset clears this answer, which is why later tests set it again after every
    // reset.
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    EXPECT_EQ(download_update(&package->pkg), 0);
    EXPECT_EQ(one->status, SDR_OK);
    EXPECT_EQ(file_content(), content);
    // Only the permission bits are compared: the finished file must be readable and writable by
    // its owner alone.
    EXPECT_EQ(treetest::mode_of(one->file) & 0777, 0600u);
    EXPECT_EQ(node_chr("/ETag"), "<none>") << "a complete transfer leaves no resume data";
    EXPECT_EQ(node_int64("/IsDownloaded"), 1);
    EXPECT_NE(node_chr("/ModTime"), "<none>");
    EXPECT_TRUE(package->info().flags & UI_DOWNLOADS_COMPLETE);
    const auto out = outcomes();
    EXPECT_TRUE(has(out, "commencing download:0")) << joined(out);
    EXPECT_TRUE(has(out, "download progress:0")) << joined(out);
    EXPECT_TRUE(has(out, "download completed:0")) << joined(out);
    // sent() drains the bus record, so these are the reports of this one download: the first three
    // fixed, then any number of DS_DOWNLOAD reports, with DS_VERIFY and DS_TIME_DELAY as the last
    // two; five is the least that holds all five named stages.
    const auto st = stages(sent());
    ASSERT_GE(st.size(), 5u);
    EXPECT_EQ(st.front(), "\"DS_PREPARE\"");
    EXPECT_EQ(st[1], "\"DS_CONNECT\"");
    EXPECT_EQ(st[2], "\"DS_DOWNLOAD\"");
    EXPECT_EQ(st[st.size() - 2], "\"DS_VERIFY\"");
    EXPECT_EQ(st.back(), "\"DS_TIME_DELAY\"");
    // Nothing was reset since the first call, so the second must take the cached path instead of
    // transferring again, as the log line shows.
    EXPECT_EQ(download_update(&package->pkg), 0) << "cached";
    EXPECT_TRUE(log.text().find("Using cached download OK") != std::string::npos);
}

TEST_F(DownloadTest, CutTransferResumesWithRangeAndEndsWithTheOriginal) {
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    // The server stops after 40000 bytes, so the first attempt fails and leaves a resume point.
    set_url(url("cut=40000"));
    EXPECT_EQ(download_update(&package->pkg), 1);
    EXPECT_EQ(one->status, SDR_ERR);
    EXPECT_TRUE(has(outcomes(), "network failure:47")) << joined(outcomes());
    EXPECT_STREQ(package->info().download_error, "DLE_DOWNLOAD");
    // The signed ETag and DownloadLen nodes form the resume point that the next attempt reads.
    EXPECT_NE(node_chr("/ETag", NODEAGENT_NODE_SIGNED), "<none>") << "the signed ETag node stays";
    EXPECT_EQ(node_int64("/DownloadLen", NODEAGENT_NODE_SIGNED), 40000) << "flushed at the end of the exchange";
    EXPECT_EQ(file_content(), content.substr(0, 40000));

    // The reset also clears the recorded outcomes, so the second attempt's calls are counted
    // alone.
    fake_engine_reset();
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    set_url(url());
    // Clearing the server's records makes rec hold only the resume exchange, expected to be a
    // single request asking from byte 40000 with an If-Range and answered 206.
    server->clear_records();
    EXPECT_EQ(download_update(&package->pkg), 0);
    const auto rec = server->records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].header_values("range"), std::vector<std::string>{"bytes=40000-"});
    EXPECT_EQ(rec[0].header_values("if-range").size(), 1u);
    EXPECT_EQ(rec[0].status, 206);
    EXPECT_EQ(one->status, SDR_OK);
    EXPECT_EQ(node_chr("/ETag"), "<none>");
    EXPECT_EQ(file_content(), content);
}

TEST_F(DownloadTest, ChangedEtagRewritesTheFileFromTheStart) {
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    // The partial file is stored under ETag "old"; the server then serves the file as "new", so
    // the If-Range carrying "old" no longer matches and the server answers 200 with the whole
    // file, which replaces the partial one.
    set_url(url("cut=40000&etag=old"));
    EXPECT_EQ(download_update(&package->pkg), 1);
    set_url(url("etag=new"));
    server->clear_records();
    EXPECT_EQ(download_update(&package->pkg), 0);
    const auto rec = server->records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].header_values("if-range"), std::vector<std::string>{"\"old\""});
    EXPECT_EQ(rec[0].status, 200);
    EXPECT_EQ(file_content(), content);
}

TEST_F(DownloadTest, RangeAndBreakHeadersFollowTheOptions) {
    // resume_ok and broken are copied into the globals resume_download_ok and request_broken_dl;
    // range and brk are the headers the case expects on the final request.
    struct {
        int resume_ok, broken;
        bool partial;  // a resumable partial file exists
        bool range, brk;
    } cases[] = {
        {1, 0, true, true, false},   // resume
        {0, 0, true, false, false},  // -B: never a range
        {1, 1, false, false, true},  // -b without range asks for a broken transfer
        {1, 1, true, true, false},   // -b with a range: no such header
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.resume_ok << c.broken << c.partial);
        fake_engine_reset();
        fake_engine::answer().verify_zip = fake_engine::returns(0);
        package->info().flags &= static_cast<uint8_t>(~UI_DOWNLOADS_COMPLETE);
        one->flags = 0;
        // The partial file is always made with resume allowed and no break request, so the cases
        // differ only in the options used for the final request.
        resume_download_ok = 1;
        request_broken_dl = 0;
        if (c.partial) {
            set_url(url("cut=20000"));
            download_update(&package->pkg);
        }
        resume_download_ok = c.resume_ok;
        request_broken_dl = c.broken;
        set_url(url());
        server->clear_records();
        EXPECT_EQ(download_update(&package->pkg), 0);
        const auto rec = server->records();
        ASSERT_EQ(rec.size(), 1u);
        // The Range header must be present exactly when the case expects a resumed request.
        EXPECT_EQ(!rec[0].header_values("range").empty(), c.range);
        // The break header is expected only when a broken transfer is asked for and no range is
        // sent; with a range, or without the option, no such header may appear.
        EXPECT_EQ(rec[0].header_values("x-m7-break-download"),
                  c.brk ? std::vector<std::string>{"yes"} : std::vector<std::string>{});
        EXPECT_EQ(file_content(), content);
    }
}

TEST_F(DownloadTest, FailedTransfersEndWithTheirOutcome) {
    // A port nobody listens on: bound, then closed.
    mgmtserver::Config dead_config;
    dead_config.cert_chain_file = httptest::srv_file("srvleaf-chain3.pem");
    dead_config.key_file = httptest::srv_file("srvleaf.key");
    std::string dead_url;
    {
        // The server is built only to get a URL with a port, then destroyed at the end of this
        // block, so the URL points at a closed port.
        mgmtserver::Server dead(dead_config);
        dead_url = dead.url("/dl/blob");
    }
    struct {
        std::string url;
        const char *error;
        const char *outcome;
        int progress_reports;  // DS_DOWNLOAD reports of the attempt; -1 not counted
    } cases[] = {
        // Without a binary in the answer only the report after the exchange tells of progress.
        {url("status=401"), "DLE_AUTH", "http error:48", 1},
        {url("status=403"), "DLE_AUTH", "http error:48", 1},
        {url("status=404"), "DLE_DOWNLOAD", "http error:48", 1},
        {dead_url, "DLE_CONNECT", "network failure:47", 1},
        {url("stall=30000"), "DLE_DOWNLOAD", "network failure:47", -1},
    };
    // A short read time-out lets the stalled answer end as a network failure within the test
    // instead of waiting out the stall.
    ASSERT_EQ(nodeagent_node_save_int64(tree, "./DADiz/Config/DownloadReadTimeout", 0, 1000, nullptr), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        fake_engine_reset();
        fake_engine::answer().verify_zip = fake_engine::returns(0);
        set_url(c.url);
        EXPECT_EQ(download_update(&package->pkg), 1);
        EXPECT_STREQ(package->info().download_error, c.error);
        EXPECT_TRUE(has(outcomes(), c.outcome)) << joined(outcomes());
        EXPECT_EQ(one->status, SDR_ERR);
        const auto st = stages(sent());
        ASSERT_FALSE(st.empty());
        EXPECT_EQ(st.back(), "\"DS_FAILED\"");
        // Cases marked -1 skip the count; in the others a single DS_DOWNLOAD report is expected,
        // the one sent after the exchange.
        if (c.progress_reports >= 0) {
            EXPECT_EQ(std::count(st.begin(), st.end(), "\"DS_DOWNLOAD\""), c.progress_reports) << joined(st);
        }
        // Drops any ETag the case left behind, so the next case starts without a resume point.
        nodeagent_node_remove_by_path(tree, version_node_path4("pkgA", "2.0", "/ETag"), 1, nullptr);
    }
}

namespace {

// The version starts again: no resume data, no file, no downloaded mark, no failure counted.
void forget_version(DownloadTest &t) {
    // Removes the resume data, the downloaded mark and the failure records of version 2.0; the
    // last argument 1 is passed as in every other version_node_path4 lookup here.
    for (const char *leaf : {"/ETag", "/DownloadLen", "/IsDownloaded", "/VerifyFailureCount", "/VerifyFailureMessage"})
        nodeagent_node_remove_by_path(t.tree, version_node_path4("pkgA", "2.0", leaf), 1, nullptr);
    // Removes the file itself, so no partial bytes survive into the next case.
    unlink(t.one->file);
    t.one->flags = 0;
    t.package->info().flags &= static_cast<uint8_t>(~UI_DOWNLOADS_COMPLETE);
    // The reset also clears verify_zip's answer, which is set again so a correct file passes.
    fake_engine_reset();
    fake_engine::answer().verify_zip = fake_engine::returns(0);
}

}  // namespace

// A 206 that does not continue the partial file (another ETag than the If-Range sent, another start
// than the offset asked) comes from another file: the exchange starts again from 0 at once, and no
// verification failure is counted.
TEST_F(DownloadTest, RangeAnswersThatDoNotContinueTheFileStartAgainFromZero) {
    // A different 300000-byte file (seed 3 instead of content's), so any bytes spliced from it
    // into the result would make the comparison with content fail.
    const std::string older = pattern(300000, 3);
    const char *cases[] = {
        "anyrange=1&etag=new",  // a server that ignores If-Range answers from its new file
        "etag=old&skew=1000",   // a range that starts past the offset asked
        "etag=old&nocr=1",      // a range without Content-Range
    };
    for (const char *query : cases) {
        SCOPED_TRACE(query);
        forget_version(*this);
        serve("blob", older);
        // Leaves 40000 bytes of the older file under ETag "old" as the resume point that the next
        // exchange meets.
        set_url(url("cut=40000&etag=old"));
        ASSERT_EQ(download_update(&package->pkg), 1);
        ASSERT_EQ(node_int64("/DownloadLen", NODEAGENT_NODE_SIGNED), 40000);
        fake_engine_reset();
        fake_engine::answer().verify_zip = fake_engine::returns(0);
        // From here the server serves the expected content, and each query shapes its 206 answer
        // so that it cannot continue the partial file.
        serve("blob", content);
        set_url(url(query));
        server->clear_records();
        EXPECT_EQ(download_update(&package->pkg), 0) << joined(outcomes());
        EXPECT_TRUE(file_content() == content) << "the whole file, nothing spliced";
        // -1 is the value read here when no verification failure has been counted.
        EXPECT_EQ(node_int64("/VerifyFailureCount"), -1);
        const auto rec = server->records();
        // The first request asks from byte 40000 and gets 206; the second asks for no range and
        // gets the whole file with 200.
        EXPECT_EQ(rec.size(), 2u) << "the range asked, then the whole file";
        if (rec.size() == 2) {
            EXPECT_EQ(rec[0].header_values("range"), std::vector<std::string>{"bytes=40000-"});
            EXPECT_EQ(rec[0].status, 206);
            EXPECT_TRUE(rec[1].header_values("range").empty());
            EXPECT_EQ(rec[1].status, 200);
        }
    }
}

// The answer's start is saved in the order that a kill anywhere leaves usable resume data: the old
// file's length is dropped and the file cut before the new ETag is saved. Killed at each point and run
// again, the download continues or starts over, never splices the two files, and counts no
// verification failure.
TEST_F(DownloadTest, AKillWhileAnAnswerReplacesThePartialFileSplicesNothing) {
    // Static, so the capture-less lambda given to crash_point_hook can read it; such a lambda
    // converts to a plain function pointer, which a capturing one would not.
    static std::string stop_at;
    const std::string older = pattern(300000, 3);
    // The crash points in the order the download reaches them while a new answer replaces the
    // partial file.
    for (const char *point : {"length-dropped", "file-cut", "etag-saved", "length-saved"}) {
        SCOPED_TRACE(point);
        forget_version(*this);
        serve("blob", older);
        set_url(url("cut=40000&etag=old"));
        ASSERT_EQ(download_update(&package->pkg), 1);
        serve("blob", content);
        set_url(url("etag=new"));
        stop_at = point;
        // The download runs in a child, so it can die at the point while the parent keeps its tree
        // and can run the download again.
        const pid_t pid = fork();
        if (pid == 0) {
            // At the named point the child exits with status 0 at once, without unwinding, as a
            // killed process would stop.
            download::crash_point_hook = [](const char *at) {
                if (stop_at == at)
                    _exit(0);
            };
            download_update(&package->pkg);
            // Status 3 tells the parent that the download finished without passing the point.
            _exit(3);  // the point was never reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the download never came to this point";
        if (WEXITSTATUS(status) != 0)
            continue;
        // The child saved nodes to disk behind the parent's cached tree; flushing makes the next
        // run read the state the child left.
        nodeagent_tree_flush(tree);  // the child wrote behind the cache
        fake_engine_reset();
        fake_engine::answer().verify_zip = fake_engine::returns(0);
        // Whatever the child left, the next run must end with the full new content and no failure
        // counted.
        EXPECT_EQ(download_update(&package->pkg), 0) << joined(outcomes());
        EXPECT_TRUE(file_content() == content) << "the whole file, nothing spliced";
        EXPECT_EQ(node_int64("/VerifyFailureCount"), -1);
    }
}

// A server may serve the binary as a static gzip file, whose ranges count compressed bytes while the
// file holds decoded ones: the download asks for no encoding, decodes one that comes anyway but keeps
// no resume point for it, and a stored resume point that meets such an answer starts again from 0.
TEST_F(DownloadTest, ContentEncodedAnswersAreDecodedButNeverResumed) {
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    // Cut after 100,000 compressed bytes (the content does not compress: about as many decoded ones).
    set_url(url("gzipfile=1&cut=100000&first=1"));
    EXPECT_EQ(download_update(&package->pkg), 1);
    EXPECT_TRUE(has(outcomes(), "network failure:47")) << joined(outcomes());
    // An encoded answer keeps no resume point, so no signed ETag is saved.
    EXPECT_EQ(node_chr("/ETag", NODEAGENT_NODE_SIGNED), "<none>") << "no resume point";
    ASSERT_EQ(server->records().size(), 1u);
    // The request must ask for no content encoding.
    EXPECT_EQ(server->records()[0].header_values("accept-encoding"), std::vector<std::string>{"identity"});
    fake_engine_reset();
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    server->clear_records();
    EXPECT_EQ(download_update(&package->pkg), 0) << joined(outcomes());
    ASSERT_EQ(server->records().size(), 1u);
    // Without a resume point the retry asks for the whole file.
    EXPECT_TRUE(server->records()[0].header_values("range").empty());
    EXPECT_TRUE(file_content() == content) << "the whole file, nothing spliced";

    // A resume point in decoded bytes beside the ETag of the gzip file, as a cut once left it: the
    // range answer cannot be decoded, and the exchange starts again from 0.
    forget_version(*this);
    // Plants what an older cut could have left: 98304 decoded bytes (six blocks of 16384) with a
    // signed ETag "gz" and a DownloadLen of the same size.
    std::ofstream(one->file, std::ios::binary | std::ios::trunc) << content.substr(0, 98304);
    ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, version_node_path4("pkgA", "2.0", "/ETag"), 1,
                                         "\"gz\"", nullptr),
              0);
    ASSERT_EQ(nodeagent_node_save_int64_ck(tree, NODEAGENT_NODE_SIGNED, version_node_path4("pkgA", "2.0", "/DownloadLen"),
                                           1, 98304, nullptr),
              0);
    // The server's ETag matches the stored one, so the download asks from byte 98304; the encoded
    // range answer cannot continue the decoded file, so a second request fetches the whole file.
    set_url(url("gzipfile=1&etag=gz"));
    server->clear_records();
    EXPECT_EQ(download_update(&package->pkg), 0) << joined(outcomes());
    EXPECT_TRUE(file_content() == content) << "the whole file, nothing spliced";
    EXPECT_EQ(node_int64("/VerifyFailureCount"), -1);
    const auto rec = server->records();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].header_values("range"), std::vector<std::string>{"bytes=98304-"});
    EXPECT_TRUE(rec[1].header_values("range").empty());
}

TEST_F(DownloadTest, VerificationFailuresCountUpToTheMaximum) {
    // Allows three verification failures before the version is disabled.
    ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/Config/MaxVerifyFailures", 0, 3, nullptr), 0);
    // The server's file differs from what the version expects.
    serve("blob", pattern(300000, 2));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        fake_engine_reset();
        EXPECT_EQ(download_update(&package->pkg), 1);
        EXPECT_STREQ(package->info().download_error, "DLE_VERIFY");
        EXPECT_TRUE(has(outcomes(), "sha check:51")) << joined(outcomes());
        // The count grows by one per failed attempt: 1, 2, then 3.
        EXPECT_EQ(node_int64("/VerifyFailureCount"), attempt);
    }
    // Reaching the maximum disables the version.
    EXPECT_TRUE(one->flags & DB_DISABLED);
    fake_engine_reset();
    server->clear_records();
    // A disabled version sends no request to the server; the engine is told once that the update
    // finished, with the reason "Download prohibited".
    EXPECT_EQ(download_update(&package->pkg), 1);
    EXPECT_TRUE(server->records().empty());
    const auto fin = fake_engine::calls("declare_finished_update");
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].reason, "Download prohibited");
}

TEST_F(DownloadTest, ConsentAndPolicyStopTheDownloadBeforeAnyTransfer) {
    // A cell interface is entered and the network config loaded, so the consent prompt can name
    // the network.
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./DevInfo/Networks/cell", 0, "rmnet0", nullptr), 0);
    load_network_config(tree, nullptr);
    struct {
        int value, blocked, conn_refused;
        const char *error, *outcome;
        const char *message;  // the message sent, "" none
    } cases[] = {
        {4, 1, 0, "DLE_POSTPONED", "postponed consent:42", ""},
        {2, 1, 0, "DLE_DENIED", "facing denied consent:30", ""},
        {3, 0, 0, "DLE_PROMPT", "need download consent:43", "orvix.ready-download"},
        {0, 0, 1, "DLE_POLICY", "connection policy check:58", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.outcome);
        fake_engine_reset();
        // Each case makes the user-state query report its consent value and the blocked flag.
        fake_engine::answer().pui_update_user_state = [&c](update_info *, int *blocked, int64_t *) {
            *blocked = c.blocked;
            return c.value;
        };
        // A nonzero answer from conn_download_ok refuses the download by connection policy; only
        // the last case does so.
        fake_engine::answer().conn_download_ok = fake_engine::returns(c.conn_refused);
        server->clear_records();
        // Cleared per case, so the flag check below sees only this case's effect.
        tree_flag_clear(tree, TREE_DOWNLOAD_WAITING_CONNECTION);
        // Drains messages from earlier cases so the loop below reads only this case's.
        sent();
        EXPECT_EQ(download_update(&package->pkg), 1);
        EXPECT_TRUE(server->records().empty());
        EXPECT_STREQ(package->info().download_error, c.error);
        EXPECT_TRUE(has(outcomes(), c.outcome)) << joined(outcomes());
        EXPECT_EQ(tree_flag_test(tree, TREE_DOWNLOAD_WAITING_CONNECTION), c.conn_refused != 0);
        // The *c.message test matters: find("") matches any message, so without it every case
        // would pick a message; the JSON body is the part before " -> ".
        std::string ready;
        for (const auto &m : sent())
            if (m.find(c.message) != std::string::npos && *c.message)
                ready = m.substr(0, m.find(" -> "));
        if (*c.message) {
            ASSERT_FALSE(ready.empty());
            EXPECT_EQ(rt::json_at(ready, "/body/network"), "{\"interfaces\":[{\"label\":\"cell\"}]}");
        }
        // Denied consent also ends the update, declared once to the engine.
        if (c.value == 2) {
            EXPECT_EQ(fake_engine::calls("declare_finished_update").size(), 1u);
        }
    }
    // Releases the config loaded above, so the fixture's teardown does not meet it.
    free_network_config(tree->networks);
    tree->networks = nullptr;
}

TEST_F(DownloadTest, AnAgentThatDownloadsItselfGetsTheDescriptorsAlone) {
    // The version is downloaded by the update agent, not by the engine.
    one->flags |= DB_UA_DOWNLOAD;
    package->info().version_info = json_tokener_parse("{\"2.0\":{\"size\":1}}");
    // A 32-byte key, saved as binary beside its method; the agent gets it base64-encoded.
    const std::string key(32, 'k');
    nodeagent_buf_t *k = nodeagent_buf_add(nullptr, key.data(), key.size());
    ASSERT_EQ(nodeagent_node_save_chr(tree, version_node_path4("pkgA", "2.0", "/EncryptionMethod"), 1, "AES/CTR/NoPadding",
                                      nullptr),
              0);
    ASSERT_EQ(nodeagent_node_save_bin(tree, version_node_path4("pkgA", "2.0", "/EncryptionKey"), 1, k, nullptr), 0);
    nodeagent_free_buf(k);
    // The download is handed over and returns 1 as pending; the version's status is SDR_EXT and
    // nothing is requested from the server.
    EXPECT_EQ(download_update(&package->pkg), 1) << "pending";
    json_object_put(package->info().version_info);
    package->info().version_info = nullptr;
    EXPECT_EQ(one->status, SDR_EXT);
    EXPECT_TRUE(server->records().empty());
    EXPECT_TRUE(has(outcomes(), "need UA download:44"));
    // Each recorded message is "JSON -> destination"; the pair of the start-download message is
    // split at the separator.
    std::string start, dest;
    for (const auto &m : sent())
        if (m.find("orvix.start-download") != std::string::npos) {
            start = m.substr(0, m.find(" -> "));
            dest = m.substr(m.find(" -> ") + 4);
        }
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(rt::json_at(start, "/body/package/version-list/2.0/size"), "1");
    EXPECT_EQ(rt::json_at(start, "/body/package/version-list/2.0/downloadables/0/url"), "\"" + url() + "\"");
    EXPECT_EQ(rt::json_at(start, "/body/package/version-list/2.0/downloadables/0/length"), "300000");
    EXPECT_EQ(rt::json_at(start, "/body/package/version-list/2.0/encryption/method"), "\"AES/CTR/NoPadding\"");
    EXPECT_EQ(rt::json_at(start, "/body/package/version-list/2.0/encryption/key"),
              "\"" + download::take(base64_encode_s(key.data(), 32)) + "\"");
    // No destination may contain the update listener, so the key is sent to the agent alone.
    EXPECT_EQ(dest.find("update-listener"), std::string::npos) << "the key goes to the agent alone: " << dest;
}

TEST_F(DownloadTest, EncryptedContentIsDecryptedInPlaceAndChecked) {
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    // A 32-byte key encrypts the content with AES-256 in CTR mode and an all-zero IV through the
    // openssl tool; the result becomes the served file.
    const std::string key = pattern(32, 7);
    testsupport::temp_dir work;
    std::ofstream(work.file("plain"), std::ios::binary) << content;
    std::string hexkey;
    for (unsigned char ch : key) {
        char b[3];
        snprintf(b, sizeof b, "%02x", ch);
        hexkey += b;
    }
    const std::string cmd = "openssl enc -aes-256-ctr -K " + hexkey + " -iv 00000000000000000000000000000000 -in " +
                            work.file("plain") + " -out " + files + "/blob";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(nodeagent_node_save_chr(tree, version_node_path4("pkgA", "2.0", "/EncryptionMethod"), 1, "AES/CTR/NoPadding",
                                      nullptr),
              0);
    nodeagent_buf_t *k = nodeagent_buf_add(nullptr, key.data(), key.size());
    ASSERT_EQ(nodeagent_node_save_bin(tree, version_node_path4("pkgA", "2.0", "/EncryptionKey"), 1, k, nullptr), 0);
    nodeagent_free_buf(k);
    EXPECT_EQ(download_update(&package->pkg), 0) << joined(outcomes());
    EXPECT_TRUE(file_content() == content) << "the whole file, nothing spliced";
    // The key in hex must never reach the log.
    EXPECT_EQ(log.text().find(hexkey), std::string::npos);
}

TEST_F(DownloadTest, AbortRequestStopsTheTransferAtTheNextPiece) {
    // The abort bit comes while the transfer runs: here from the first progress report on the bus,
    // as the messaging reader sets it for an orvix.connection-info.
    abort_on_first_progress aborting(tree);
    set_url(url("rate=20000"));
    EXPECT_EQ(download_update(&package->pkg), 1);
    EXPECT_TRUE(has(outcomes(), "download interrupted:31")) << joined(outcomes());
    EXPECT_FALSE(has(outcomes(), "network failure:47"));
    // An interrupted download leaves the tree waiting for a connection and clears the abort
    // request once handled.
    EXPECT_TRUE(tree_flag_test(tree, TREE_DOWNLOAD_WAITING_CONNECTION));
    EXPECT_FALSE(tree_flag_test(tree, TREE_DOWNLOAD_ABORT_REQUESTED));
    // The resume point lies strictly inside the file, and the file was cut back to exactly that
    // many bytes.
    const int64_t kept = node_int64("/DownloadLen", NODEAGENT_NODE_SIGNED);
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 300000);
    EXPECT_EQ(file_content(), content.substr(0, static_cast<size_t>(kept)));
}

// DownloadLen may trail the synced bytes (a resume cuts the file back to it): inside a transfer it is
// saved for the first block and then at most once a second, and always at the end of the exchange.
TEST_F(DownloadTest, DownloadLenIsSavedAtMostOnceASecondAndAtTheEndOfTheExchange) {
    // Debug logging prints each saved byte count, which the loop below collects from the log.
    debug = 1;
    // With the clock frozen, no second passes inside the transfer, so apart from its first save
    // DownloadLen is written only at the end of the exchange.
    clock_seam_freeze(50000, 1700000000000);  // no second passes during the transfer
    set_url(url("cut=200000"));
    EXPECT_EQ(download_update(&package->pkg), 1);
    clock_seam_reset();
    std::vector<int64_t> saved;
    const std::string text = log.text(), line = "Updating downloaded byte count to ";
    // Each match is parsed as the integer that follows the logged text.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        saved.push_back(std::stoll(text.substr(at + line.size())));
    // 12 blocks of 16 KiB were synced: saved were 0 when the first piece came before a whole block,
    // the first block, and the end.
    ASSERT_FALSE(saved.empty());
    // The last save is the full 200000 bytes received before the cut.
    EXPECT_EQ(saved.back(), 200000);
    EXPECT_LE(saved.size(), 3u);
    for (size_t i = 0; i + 1 < saved.size(); ++i)
        EXPECT_LE(saved[i], 16384) << i;
    EXPECT_EQ(node_int64("/DownloadLen", NODEAGENT_NODE_SIGNED), 200000);
    EXPECT_EQ(file_content(), content.substr(0, 200000));
}

// A body longer than the binary may be never fills the disk: the version's length bounds it, or
// ./DADiz/Config/MaxDownloadLength when the length is not known; decoded bytes count.
TEST_F(DownloadTest, BodiesLongerThanTheBinaryStopAtTheBound) {
    // Fills at most 64 MiB when the bound does not hold, then stops the transfer.
    struct file_guard {
        // Set by the destructor to end the watcher loop.
        std::atomic<bool> done{false};
        std::thread watcher;
        // Polls the file every 10 ms and requests an abort once it passes 64 MiB, so a broken
        // bound ends the case instead of filling the disk.
        file_guard(nodeagent_tree_t *tree, const std::string &path) {
            watcher = std::thread([this, tree, path] {
                while (!done) {
                    struct stat st {};
                    if (stat(path.c_str(), &st) == 0 && st.st_size > (64 << 20))
                        tree_flag_set(tree, TREE_DOWNLOAD_ABORT_REQUESTED);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        }
        // Stops and joins the watcher before the case's checks run.
        ~file_guard() {
            done = true;
            watcher.join();
        }
    };
    struct {
        const char *query;
        // The version's length bounds the body; when it is 0, MaxDownloadLength does.
        uint64_t length;     // the version's length, 0 unknown
        int64_t max_setting; // ./DADiz/Config/MaxDownloadLength, 0 unset
        uint64_t bound;
    } cases[] = {
        {"endless=1", 300000, 0, 300000},
        {"gzipzeros=4194304", 300000, 0, 300000}, // 4 MiB of zeros in about 4 KB
        {"endless=1", 0, 100000, 100000},
        {"gzipzeros=4194304", 0, 100000, 100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.query << " length " << c.length);
        fake_engine_reset();
        // Sets the length per case; 0 makes the engine rely on the setting.
        one->full.length = c.length;
        if (c.max_setting) {
            // Sets MaxDownloadLength only for cases that need it and removes it otherwise, so no
            // case inherits it.
            ASSERT_EQ(nodeagent_node_save_int64(tree, "./DADiz/Config/MaxDownloadLength", 0, c.max_setting,
                                                nullptr),
                      0);
        } else {
            nodeagent_node_remove_by_path(tree, "./DADiz/Config/MaxDownloadLength", 0, nullptr);
        }
        set_url(url(c.query));
        {
            // The guard's scope covers just this download.
            file_guard guard(tree, one->file);
            EXPECT_EQ(download_update(&package->pkg), 1);
        }
        EXPECT_TRUE(has(outcomes(), "oversized body:46")) << joined(outcomes());
        EXPECT_STREQ(package->info().download_error, "DLE_DOWNLOAD");
        EXPECT_EQ(one->status, SDR_ERR);
        // The file never holds more than the bound: 300000 bytes, or 100000 when only the setting
        // applies.
        EXPECT_LE(file_content().size(), c.bound);
        EXPECT_EQ(node_chr("/ETag"), "<none>") << "nothing of such an answer is resumed";
        const auto st = stages(sent());
        ASSERT_FALSE(st.empty());
        EXPECT_EQ(st.back(), "\"DS_FAILED\"");
    }
}

TEST_F(DownloadTest, ResumeOffsetStretchesTheFirstByteTimeout) {
    debug = 1;
    // Pairs of planted resume offset and the first-byte time-out logged for it: 10 MiB gives 5500,
    // 512 KiB gives 5000.
    for (auto [offset, first_byte] : {std::pair<int64_t, int>{10 * 1048576, 5500}, {512 * 1024, 5000}}) {
        fake_engine_reset();
        // A signed ETag and DownloadLen make the download resume from the offset; its result is
        // ignored and only the log is read.
        ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, version_node_path4("pkgA", "2.0", "/ETag"), 1,
                                             "\"x\"", nullptr),
                  0);
        ASSERT_EQ(nodeagent_node_save_int64_ck(tree, NODEAGENT_NODE_SIGNED, version_node_path4("pkgA", "2.0", "/DownloadLen"),
                                               1, offset, nullptr),
                  0);
        download_update(&package->pkg);
        EXPECT_NE(log.text().find("first byte:" + std::to_string(first_byte)), std::string::npos) << first_byte;
    }
}

TEST_F(DownloadTest, OthersOfTheGroupAreReportedWithTheirNeedOfADownload) {
    // A second package in the same group, with its version already downloaded.
    package_record other(tree, "pkgB", &group);
    download_binary *b = other.add_version("2.0", url(), content);
    b->flags |= DB_DOWNLOADED;
    // A DS_PREPARE report for pkgA is sent directly, without any download.
    send_download_report(&package->info(), nullptr, DS_PREPARE, nullptr);
    const auto msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    const std::string json = msgs[0].substr(0, msgs[0].find(" -> "));
    EXPECT_EQ(rt::json_at(json, "/body/others/0/package/name"), "\"pkgB\"");
    // pkgB is listed as needing no download, with a null campaign id since the group is outside
    // any campaign.
    EXPECT_EQ(rt::json_at(json, "/body/others/0/package/no-download"), "true");
    EXPECT_EQ(rt::json_at(json, "/body/others/0/package/campaign-id"), "null");
    EXPECT_EQ(rt::json_at(json, "/body/total-bytes"), "0");
    EXPECT_EQ(rt::json_at(json, "/body/expected-bytes"), "300000");
    EXPECT_NE(msgs[0].find("nodeagent-report"), std::string::npos);
}

TEST_F(DownloadTest, AgentReportsAreApplied) {
    struct {
        const char *report;
        int status;
        const char *error;
        bool downloaded, disabled;
    } cases[] = {
        {"{\"2.0\":{\"error\":\"DLE_STORE\"}}", SDR_ERR, "DLE_DOWNLOAD", false, false},
        {"{\"2.0\":{\"error\":\"DLE_AUTH\",\"no-download\":true}}", SDR_ERR, "DLE_AUTH", false, true},
        // Known only up to its NUL: an unknown code.
        {"{\"2.0\":{\"error\":\"DLE_AUTH\\u0000x\"}}", SDR_ERR, "DLE_DOWNLOAD", false, false},
        {"{\"2.0\":{\"completed-download\":true,\"downloaded-bytes\":7,\"total-bytes\":9}}", SDR_EXT, nullptr, true,
         false},
        {"{\"9.9\":{\"completed-download\":true}}", SDR_UNCHECK, nullptr, false, false},  // unknown version
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        fake_engine_reset();
        package->info().download_error = nullptr;
        // Reports from the agent are applied to a version that the agent itself downloads.
        one->flags = DB_UA_DOWNLOAD;
        qm7_status st{};
        st.download_reports = json_tokener_parse(c.report);
        // The report is wrapped in a status record and released right after it is applied.
        handle_download_update(&package->pkg, &st, 1);
        json_object_put(st.download_reports);
        EXPECT_EQ(one->status, c.status);
        if (c.error) {
            EXPECT_STREQ(package->info().download_error, c.error);
        }
        EXPECT_EQ((one->flags & DB_DOWNLOADED) != 0, c.downloaded);
        EXPECT_EQ((one->flags & DB_DISABLED) != 0, c.disabled);
        // The DownloadDisabled node follows the disabled flag and is removed, so the next case
        // starts without it.
        EXPECT_EQ(nodeagent_node_find_bool_wd(tree, version_node_path4("pkgA", "2.0", "/DownloadDisabled"), 1, 0), c.disabled);
        nodeagent_node_remove_by_path(tree, version_node_path4("pkgA", "2.0", "/DownloadDisabled"), 1, nullptr);
        if (c.downloaded) {
            EXPECT_EQ(node_int64("/IsDownloaded"), 1);
            EXPECT_EQ(one->length, 9u);
            // A completed report takes the byte total 9 as the length and queues a single "update"
            // task, which is drained.
            EXPECT_EQ(rt::waiting_task_names(tree), std::vector<std::string>{"update"});
            rt::drain_tasks(tree);
        }
        nodeagent_node_remove_by_path(tree, version_node_path4("pkgA", "2.0", "/IsDownloaded"), 1, nullptr);
    }
    EXPECT_NE(log.text().find("Unknown error code DLE_STORE received, using DLE_DOWNLOAD"), std::string::npos);
    EXPECT_NE(log.text().find("Download report for unknown version 9.9"), std::string::npos);
}

TEST_F(DownloadTest, ExistingFileIsReadWholeWhenItsTimeChanged) {
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    ASSERT_EQ(download_update(&package->pkg), 0);
    // With the file unchanged, the check resets nothing.
    verify_existing_binary(one, 1);
    EXPECT_TRUE(fake_engine::calls("reset_download").empty()) << "unchanged";
    // Same length, other bytes, other time: only a full read finds it.
    std::string changed = content;
    // Flips one bit: same length, other content.
    changed[1000] ^= 1;
    std::ofstream(one->file, std::ios::binary | std::ios::trunc) << changed;
    // Access time now, modification time 12345 seconds, so the stored modification time no longer
    // matches.
    struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, one->file, times, 0), 0);
    // Passing 0 resets nothing here, since the length alone still matches the changed file.
    verify_existing_binary(one, 0);
    EXPECT_TRUE(fake_engine::calls("reset_download").empty()) << "the length alone still fits";
    // The fake reset clears the downloaded flag, as the engine would.
    fake_engine::answer().reset_download = [](download_binary *b, const char *) { b->flags &= ~DB_DOWNLOADED; };
    verify_existing_binary(one, 1);
    ASSERT_EQ(fake_engine::calls("reset_download").size(), 1u);
    EXPECT_TRUE(has(outcomes(), "verify_existing_binary():1158:51")) << joined(outcomes());
    // The full read finds the change, calls reset_download once and counts one verification
    // failure.
    EXPECT_EQ(node_int64("/VerifyFailureCount"), 1);
}

TEST_F(DownloadTest, DownloadFileOutsideTheTemporaryDirectoryIsRefused) {
    free(one->file);
    // A file path outside the temporary directory.
    one->file = strdup((dir.path + "/elsewhere.bin").c_str());
    EXPECT_EQ(download_update(&package->pkg), 1);
    EXPECT_STREQ(package->info().download_error, "DLE_STORE");
    EXPECT_TRUE(has(outcomes(), "opening file to download:46"));
    EXPECT_FALSE(treetest::exists(one->file));
    // Names with ".." or a slash are refused with null.
    EXPECT_EQ(temp_node_file(one, "/File", "..", nullptr), nullptr);
    EXPECT_EQ(temp_node_file(one, "/File", "a/b", nullptr), nullptr);
}

TEST_F(DownloadTest, AnswersWithoutEtagOrWithSurplusBytesNeverLeaveWrongContent) {
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    // Without an ETag nothing can be resumed: no ETag node, and the next attempt starts from 0.
    set_url(url("cut=40000&noetag=1"));
    EXPECT_EQ(download_update(&package->pkg), 1);
    EXPECT_EQ(node_chr("/ETag"), "<none>");
    set_url(url());
    server->clear_records();
    EXPECT_EQ(download_update(&package->pkg), 0);
    ASSERT_EQ(server->records().size(), 1u);
    EXPECT_TRUE(server->records()[0].header_values("range").empty());
    EXPECT_TRUE(file_content() == content) << "the whole file, nothing spliced";

    // Bytes past Content-Length are not taken for the binary's.
    fake_engine_reset();
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    one->flags = 0;
    package->info().flags &= static_cast<uint8_t>(~UI_DOWNLOADS_COMPLETE);
    // The server sends 5000 bytes past its Content-Length.
    set_url(url("extra=5000"));
    const int rc = download_update(&package->pkg);
    // Either outcome is allowed: success must leave exactly the content, and failure must not mark
    // the version SDR_OK.
    if (rc == 0) {
        EXPECT_TRUE(file_content() == content) << "the whole file, nothing spliced";
    } else {
        EXPECT_NE(one->status, SDR_OK);
    }
}
