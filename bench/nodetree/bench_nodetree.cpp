// The node store beside SQLite doing the same work on the same disk: reads of one stored value from
// memory (node cache / SQLite page cache), reads that go to the files, and one-value synchronous
// writes (node save with its flushes / single-row transaction with synchronous=FULL). SQLite runs as
// an in-process owner of its file would: write-ahead log and exclusive locking; the rollback journal
// and default locking are kept for reference. Beside the saves stands their floor: the bare open,
// write, fdatasync and rename of a new file in each node's directory, which a store that writes a new
// file per save cannot go below.
// The working directory is NODETREE_BENCH_DIR (default: the current directory).
// The stores that the write benchmarks use are made once per process, before any timing, so that no
// repetition pays for another one's set-up (file creation and removal by the thousand).
// With NODETREE_TRACE=N the program makes the stores, then does N node saves and N SQLite commits
// between marker calls close(-1001) .. close(-1002) and close(-1003) .. close(-1004), for strace.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/options.h"
#include "nodeagent_message.h"
#include "nodeagent_node.h"
#include "tree/node/node_internal.h"

namespace {

constexpr int node_count = 1000;

std::string work_dir(const char *name) {
    const char *base = getenv("NODETREE_BENCH_DIR");
    std::string d = std::string(base ? base : ".") + "/" + name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

std::string node_path(int i) { return "./Bench/Group" + std::to_string(i % 10) + "/Node" + std::to_string(i); }

struct tree_setup {
    std::string root;
    nodeagent_tree_t *tree;
    explicit tree_setup(const char *name) {
        nodeagent_set_quiet(1);
        root = work_dir(name);
        tree = nodeagent_tree_open(root.c_str());
        for (int i = 0; i < node_count; ++i)
            nodeagent_node_save_int(tree, node_path(i).c_str(), 0, i, nullptr);
    }
    ~tree_setup() {
        nodeagent_tree_free(tree, nullptr);
        std::filesystem::remove_all(root);
    }
};

struct sqlite_setup {
    std::string dir;
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr, *update = nullptr;
    // journal: "WAL" or "DELETE"; exclusive: locking_mode=EXCLUSIVE (the file is this process's alone,
    // so no read or commit takes or drops the file lock).
    explicit sqlite_setup(const char *name, const char *journal, bool exclusive) {
        dir = work_dir(name);
        sqlite3_open((dir + "/nodes.db").c_str(), &db);
        if (exclusive)
            sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
        sqlite3_exec(db, (std::string("PRAGMA journal_mode=") + journal).c_str(), nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE TABLE nodes(path TEXT PRIMARY KEY, format INTEGER, value BLOB)", nullptr, nullptr,
                     nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins;
        sqlite3_prepare_v2(db, "INSERT INTO nodes VALUES(?, 5, ?)", -1, &ins, nullptr);
        for (int i = 0; i < node_count; ++i) {
            std::string p = node_path(i), v = std::to_string(i);
            sqlite3_bind_text(ins, 1, p.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "SELECT value FROM nodes WHERE path = ?", -1, &select, nullptr);
        sqlite3_prepare_v2(db, "UPDATE nodes SET value = ? WHERE path = ?", -1, &update, nullptr);
    }
    ~sqlite_setup() {
        sqlite3_finalize(select);
        sqlite3_finalize(update);
        sqlite3_close(db);
        std::filesystem::remove_all(dir);
    }
    int64_t read(const std::string &path) {
        sqlite3_bind_text(select, 1, path.c_str(), -1, SQLITE_STATIC);
        int64_t v = 0;
        if (sqlite3_step(select) == SQLITE_ROW)
            v = strtoll(static_cast<const char *>(sqlite3_column_blob(select, 0)), nullptr, 10);
        sqlite3_reset(select);
        return v;
    }
};

std::vector<std::string> paths() {
    std::vector<std::string> p;
    for (int i = 0; i < node_count; ++i)
        p.push_back(node_path(i));
    return p;
}

void BM_NodeFindCached(benchmark::State &state) {
    tree_setup t("tree-cached");
    auto p = paths();
    size_t i = 0;
    for (auto _ : state) {
        int v = 0;
        nodeagent_node_find_int(t.tree, p[i++ % p.size()].c_str(), 0, &v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void sqlite_read_loop(benchmark::State &state, const char *journal, bool exclusive) {
    sqlite_setup s("sqlite-cached", journal, exclusive);
    auto p = paths();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.read(p[i++ % p.size()]));
    state.SetItemsProcessed(state.iterations());
}
// The headline peer: WAL with exclusive locking (the lock is taken once and kept).
void BM_SqliteReadCached(benchmark::State &state) { sqlite_read_loop(state, "WAL", true); }
// For reference: the defaults (rollback journal, the file lock taken and dropped by every read).
void BM_SqliteReadCachedDefault(benchmark::State &state) { sqlite_read_loop(state, "DELETE", false); }

// Every find reads descriptor and value from the files (cache off); the kernel's page cache is warm,
// as SQLite's reads are from a database reopened for every read.
void BM_NodeFindDisk(benchmark::State &state) {
    tree_setup t("tree-disk");
    t.tree->cache_limit = 0;
    nodeagent_tree_flush(t.tree);
    auto p = paths();
    size_t i = 0;
    for (auto _ : state) {
        int v = 0;
        nodeagent_node_find_int(t.tree, p[i++ % p.size()].c_str(), 0, &v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SqliteReadReopen(benchmark::State &state) {
    sqlite_setup s("sqlite-disk", "DELETE", false);
    std::string file = s.dir + "/nodes.db";
    auto p = paths();
    size_t i = 0;
    for (auto _ : state) {
        sqlite3 *db;
        sqlite3_stmt *st;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_prepare_v2(db, "SELECT value FROM nodes WHERE path = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, p[i++ % p.size()].c_str(), -1, SQLITE_STATIC);
        sqlite3_step(st);
        benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations());
}

// The stores the write benchmarks share: made once, kept until the process ends (the run script
// removes the working directory).
tree_setup &save_tree() {
    static tree_setup *t = new tree_setup("tree-save");
    return *t;
}
sqlite_setup &sqlite_store(bool wal) {
    static sqlite_setup *rollback = new sqlite_setup("sqlite-save", "DELETE", false);
    static sqlite_setup *walmode = new sqlite_setup("sqlite-wal", "WAL", true);
    return wal ? *walmode : *rollback;
}

int64_t next_value = 5000;

// One value saved (a value-only change: the descriptor stays as it is).
void node_save(tree_setup &t, const std::string &path) {
    nodeagent_node_save_int(t.tree, path.c_str(), 0, static_cast<int>(++next_value), nullptr);
}

// The floor of a save in this format: a new file in the node's directory, written, flushed and renamed
// over the last one ("floor~" over "floor", which the node store never reads), nothing else.
struct floor_files {
    std::vector<std::string> temp, final;
    int dir_fd;
    explicit floor_files(tree_setup &t) : dir_fd(open(t.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        for (int i = 0; i < node_count; ++i) {
            std::string d = node_path(i).substr(2);
            temp.push_back(d + "/floor~");
            final.push_back(d + "/floor");
        }
    }
};
floor_files &floors() {
    static floor_files *f = new floor_files(save_tree());
    return *f;
}
void floor_save(size_t i) {
    floor_files &f = floors();
    std::string v = std::to_string(++next_value);
    int fd = openat(f.dir_fd, f.temp[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || write(fd, v.data(), v.size()) != static_cast<ssize_t>(v.size()) || fdatasync(fd) != 0)
        abort();
    close(fd);
    if (renameat(f.dir_fd, f.temp[i].c_str(), f.dir_fd, f.final[i].c_str()) != 0)
        abort();
}

// The same change as one single-row transaction.
void sqlite_commit(sqlite_setup &s, const std::string &path) {
    std::string v = std::to_string(++next_value);
    sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(s.update, 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    sqlite3_bind_text(s.update, 2, path.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(s.update);
    sqlite3_reset(s.update);
    sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_NodeSaveSync(benchmark::State &state) {
    tree_setup &t = save_tree();
    no_fsync = 0;
    auto p = paths();
    size_t i = 0;
    for (auto _ : state)
        node_save(t, p[i++ % p.size()]);
    state.SetItemsProcessed(state.iterations());
}

void BM_FloorSaveSync(benchmark::State &state) {
    floors();
    size_t i = 0;
    for (auto _ : state)
        floor_save(i++ % node_count);
    state.SetItemsProcessed(state.iterations());
}

// The same node saved again and again (a progress or state node).
void BM_NodeSaveSyncOneNode(benchmark::State &state) {
    tree_setup &t = save_tree();
    for (auto _ : state)
        node_save(t, "./Bench/Group0/Node0");
    state.SetItemsProcessed(state.iterations());
}

// For reference: a save followed by a flush of the node's directory, which makes the rename itself
// durable before the call returns, as SQLite's commit is (the save alone leaves that to the file
// system's next metadata write-back; a power cut before it gives the old node, whole).
void BM_NodeSaveSyncDirFlush(benchmark::State &state) {
    tree_setup &t = save_tree();
    auto p = paths();
    size_t i = 0;
    for (auto _ : state) {
        const std::string &path = p[i++ % p.size()];
        node_save(t, path);
        int fd = open((t.root + "/" + path.substr(2)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(fd);
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

void sqlite_commit_loop(benchmark::State &state, bool wal) {
    sqlite_setup &s = sqlite_store(wal);
    auto p = paths();
    size_t i = 0;
    for (auto _ : state)
        sqlite_commit(s, p[i++ % p.size()]);
    state.SetItemsProcessed(state.iterations());
}
void BM_SqliteCommitSync(benchmark::State &state) { sqlite_commit_loop(state, false); }
void BM_SqliteCommitSyncWal(benchmark::State &state) { sqlite_commit_loop(state, true); }

// Node saves, their floor and SQLite commits (WAL, exclusive) in alternating blocks of 20, each block
// timed: all three see the disk in the same state, so the ratios hold still while the shared disk's
// speed moves. The rollback journal's commits take a fourth turn, for reference.
void BM_SaveBesideCommit(benchmark::State &state) {
    tree_setup &t = save_tree();
    sqlite_setup &wal = sqlite_store(true), &rollback = sqlite_store(false);
    floors();
    auto p = paths();
    size_t i = 0, f = 0, j = 0, r = 0;
    double node_seconds = 0, floor_seconds = 0, wal_seconds = 0, rollback_seconds = 0;
    int64_t blocks = 0;
    using clock = std::chrono::steady_clock;
    auto timed = [](double &sum, auto &&work) {
        auto t0 = clock::now();
        for (int k = 0; k < 20; ++k)
            work();
        sum += std::chrono::duration<double>(clock::now() - t0).count();
    };
    for (auto _ : state) {
        timed(node_seconds, [&] { node_save(t, p[i++ % p.size()]); });
        timed(floor_seconds, [&] { floor_save(f++ % p.size()); });
        timed(wal_seconds, [&] { sqlite_commit(wal, p[j++ % p.size()]); });
        timed(rollback_seconds, [&] { sqlite_commit(rollback, p[r++ % p.size()]); });
        ++blocks;
    }
    const double n = static_cast<double>(blocks * 20);
    state.counters["node_per_s"] = n / node_seconds;
    state.counters["floor_per_s"] = n / floor_seconds;
    state.counters["wal_per_s"] = n / wal_seconds;
    state.counters["rollback_per_s"] = n / rollback_seconds;
    state.counters["node_over_floor"] = node_seconds / floor_seconds;  // target: at most 1.2
    state.counters["ratio_wal"] = wal_seconds / node_seconds;          // node store's speed over SQLite's
    state.counters["ratio_rollback"] = rollback_seconds / node_seconds;
}

// NODETREE_TRACE=N: the system calls of N saves and N commits, between markers, for strace.
void trace_run(int n) {
    tree_setup &t = save_tree();
    sqlite_setup &s = sqlite_store(true);
    auto p = paths();
    close(-1001);
    for (int i = 0; i < n; ++i)
        node_save(t, p[static_cast<size_t>(i) % p.size()]);
    close(-1002);
    close(-1003);
    for (int i = 0; i < n; ++i)
        sqlite_commit(s, p[static_cast<size_t>(i) % p.size()]);
    close(-1004);
}

}  // namespace

BENCHMARK(BM_NodeFindCached)->UseRealTime();
BENCHMARK(BM_SqliteReadCached)->UseRealTime();
BENCHMARK(BM_SqliteReadCachedDefault)->UseRealTime();
BENCHMARK(BM_NodeFindDisk)->UseRealTime();
BENCHMARK(BM_SqliteReadReopen)->UseRealTime();
BENCHMARK(BM_NodeSaveSync)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_FloorSaveSync)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_NodeSaveSyncOneNode)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_NodeSaveSyncDirFlush)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SqliteCommitSync)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SqliteCommitSyncWal)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SaveBesideCommit)->MinTime(1.0)->UseRealTime();

int main(int argc, char **argv) {
    if (const char *n = getenv("NODETREE_TRACE")) {
        trace_run(atoi(n));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
