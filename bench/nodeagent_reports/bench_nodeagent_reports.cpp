// Report queue submissions, each durable when it returns (element file synced, index written, synced
// and renamed, directory synced), beside SQLite inserting the same JSON text as one single-row
// transaction with synchronous=FULL, on the same disk, in alternating blocks. Then the delivery: the
// submitted reports sent in batches of 100 to the management server stand-in over HTTPS on loopback.
// Usage: bench_nodeagent_reports WORK_DIR [ROUNDS] [BLOCK]
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <json-c/json.h>

#include "core/alloc.h"
#include "core/log.h"
#include "mgmtserver/mgmtserver.h"
#include "nodeagent_node.h"
#include "session/report_queue.h"
#include "tree/tree.h"

// Kept at 0 so every submission and insert is timed with syncing. REPORTS_NO_FSYNC can set it to 1
// only after the submissions, for the delivery phase.
extern int no_fsync;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// A status record of the size the engine sends.
std::string report_text(int n) {
    // n goes into both the id and reportedVersion, so every record differs: n 7 gives ecu-7 and
    // version 2.0.7.
    return R"({"id":"urn:vantrelli:campaign:c1:ecu-)" + std::to_string(n) +
           R"(","error":null,"componentState":40,"updateState":251,"downloadPercent":100,"userStatus":1,)"
           R"("userStatusExpiry":null,"rollback":null,"failureCount":0,"reportedVersion":"2.0.)" + std::to_string(n) +
           R"(","terminal":false,"policy":"[]","reported":"2026-12-14T10:00:00.000Z","aborted":false,)"
           R"("downloaded":1048576,"ended":true,"campaignEnded":false})";
}

// Counts the entries of the report_index array in the queue's index. A missing key gives 0.
size_t pending(nodeagent_tree_t *tree) {
    json_object *index = load_index(tree), *list = nullptr;
    const size_t n = json_object_object_get_ex(index, "report_index", &list) ? json_object_array_length(list) : 0;
    json_object_put(index);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s WORK_DIR [ROUNDS] [BLOCK]\n", argv[0]);
        return 2;
    }
    const std::string work = argv[1];
    // Defaults give 20 rounds of 50, so 1,000 submissions per store.
    const int rounds = argc > 2 ? atoi(argv[2]) : 20, block = argc > 3 ? atoi(argv[3]) : 50;
    output_file = fopen("/dev/null", "w");
    no_fsync = 0;
    std::filesystem::create_directories(work + "/tree");
    nodeagent_tree_t *tree = dm_init((work + "/tree").c_str(), 1);
    if (!tree) {
        fprintf(stderr, "cannot open the tree in %s\n", work.c_str());
        return 1;
    }

    sqlite3 *db = nullptr;
    sqlite3_open((work + "/reports.db").c_str(), &db);
    // With the rollback journal and synchronous=FULL, each step of the insert below runs as its
    // own autocommit transaction.
    sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE reports(id INTEGER PRIMARY KEY, body TEXT NOT NULL)", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO reports(body) VALUES(?)", -1, &insert, nullptr);

    // Alternating blocks: both stores see the same disk state and the same neighbours' load.
    double queue_s = 0, sqlite_s = 0;
    int n = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t = clock_type::now();
        for (int i = 0; i < block; ++i)
            rq_submit_report(tree, json_tokener_parse(report_text(n + i).c_str()));
        queue_s += seconds_since(t);
        t = clock_type::now();
        for (int i = 0; i < block; ++i) {
            const std::string text = report_text(n + i);
            // SQLITE_TRANSIENT makes SQLite copy the text, since text is destroyed at the end of
            // each iteration.
            sqlite3_bind_text(insert, 1, text.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) {
                fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
                return 1;
            }
            // Resetting lets the same prepared statement run again with the next binding.
            sqlite3_reset(insert);
        }
        sqlite_s += seconds_since(t);
        n += block;
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    // Example: 1,000 submissions in 2 s against 4 s give 500/s and 250/s, ratio 2.00. Above 1
    // means the queue was faster.
    const double queue_rate = n / queue_s, sqlite_rate = n / sqlite_s;
    printf("durable submissions: %d each; report queue %.0f/s, SQLite (synchronous=FULL, rollback journal) %.0f/s, "
           "ratio %.2f\n",
           n, queue_rate, sqlite_rate, queue_rate / sqlite_rate);

    // Delivery: the server account of the tree names the stand-in; one worker sends batches of 100.
    const std::string pki = work + "/pki";
    // Creates the test PKI under work/pki with the MAKE_TEST_PKI command. A nonzero exit ends the
    // run with status 1.
    if (system((std::string(MAKE_TEST_PKI) + " " + pki).c_str()) != 0)
        return 1;
    mgmtserver::Config config;
    config.cert_chain_file = pki + "/server-chain.pem";
    config.key_file = pki + "/server.key";
    mgmtserver::JsonService reports;
    reports.path = mgmtserver::json_service_path("reports");
    reports.method = "POST";
    config.json_services.push_back(reports);
    mgmtserver::Server server(config);
    server.start();
    std::string trust;
    {
        FILE *f = fopen((pki + "/trust.pem").c_str(), "r");
        char buf[4096];
        size_t k;
        while (f && (k = fread(buf, 1, sizeof buf, f)) > 0)
            trust.append(buf, k);
        if (f)
            fclose(f);
    }
    const int sig = NODEAGENT_NODE_SIGNED;
    nodeagent_node_save_chr_ck(tree, 0, "./DevInfo/DevId", 0, "urn:vantrelli:device:bench", nullptr);
    nodeagent_node_save_chr_ck(tree, sig, "./DMAcc/Vantrelli/ServerID", 0, "srv", nullptr);
    nodeagent_node_save_chr_ck(tree, 0, "./DMAcc/Vantrelli/AppAddr/srv/AddrType", 0, "URI", nullptr);
    nodeagent_node_save_chr_ck(tree, sig, "./DMAcc/Vantrelli/AppAddr/srv/Addr", 0, server.url("/dm").c_str(), nullptr);
    nodeagent_node_save_chr_ck(tree, 0, "./DMAcc/Vantrelli/AppAuth/srv/AAuthLevel", 0, "NETWORK", nullptr);
    nodeagent_node_save_chr_ck(tree, 0, "./DMAcc/Vantrelli/AppAuth/srv/AAuthType", 0, "TRANSPORT", nullptr);
    nodeagent_node_save_chr_ck(tree, sig, "./DMAcc/Vantrelli/AppAuth/srv/CABundle", 0, trust.c_str(), nullptr);
    nodeagent_node_save_int(tree, "./DADiz/Config/MaxReportBatchSize", 0, 100, nullptr);
    if (getenv("REPORTS_NO_FSYNC"))
        no_fsync = 1;
    // The queue length is taken before the worker starts, so it is the number the delivery must
    // reach.
    const size_t queued = pending(tree);
    const auto t = clock_type::now();
    rq_init(1);
    wakeup_queue(tree, &report_queue_descriptor);
    // Polls every millisecond until the index is empty or 300 s pass, so the measured time can
    // exceed the last POST by up to one poll.
    const auto deadline = t + std::chrono::seconds(300);
    while (pending(tree) > 0 && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double delivery_s = seconds_since(t);
    size_t delivered = 0, posts = 0;
    // Only 200 answers on the reports path count. Each body is parsed as an array and its length
    // added; anything else adds 0. 1,000 reports in batches of 100 give 10 POSTs.
    for (const auto &r : server.records()) {
        if (r.path != reports.path || r.status != 200)
            continue;
        ++posts;
        json_object *a = json_tokener_parse(r.body.c_str());
        delivered += a && json_object_is_type(a, json_type_array) ? json_object_array_length(a) : 0;
        json_object_put(a);
    }
    printf("delivery: %zu of %zu reports in %zu POSTs in %.3f s: %.0f reports/s (%zu duplicates at the server)\n",
           delivered, queued, posts, delivery_s, delivered / delivery_s, server.duplicate_statuses());
    rq_unregister(tree);
    rq_stop();
    server.stop();
    nodeagent_tree_free(tree, nullptr);
    // Exits 0 only when the server received exactly as many reports as were queued, so a shortfall
    // or extra entries both give 1.
    return delivered == queued ? 0 : 1;
}
