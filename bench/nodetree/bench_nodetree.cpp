// The node store beside SQLite doing the same work on the same disk: reads of one stored value from
// memory (node cache / SQLite page cache), reads that go to the files, and one-value synchronous
// writes (node save with its flushes / single-row transaction with synchronous=FULL).
// The working directory is NODETREE_BENCH_DIR (default: the current directory).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nodeagent_message.h"
#include "nodeagent_node.h"
#include "options.h"
#include "src/common/node/node_internal.h"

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
    explicit sqlite_setup(const char *name, const char *journal) {
        dir = work_dir(name);
        sqlite3_open((dir + "/nodes.db").c_str(), &db);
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

void BM_SqliteReadCached(benchmark::State &state) {
    sqlite_setup s("sqlite-cached", "DELETE");
    auto p = paths();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.read(p[i++ % p.size()]));
    state.SetItemsProcessed(state.iterations());
}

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
    sqlite_setup s("sqlite-disk", "DELETE");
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

void BM_NodeSaveSync(benchmark::State &state) {
    tree_setup t("tree-save");
    no_fsync = 0;
    auto p = paths();
    int64_t i = 0;
    for (auto _ : state) {
        nodeagent_node_save_int(t.tree, p[static_cast<size_t>(i) % p.size()].c_str(), 0, static_cast<int>(i + 5000),
                                nullptr);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same node saved again and again (a progress or state node).
void BM_NodeSaveSyncOneNode(benchmark::State &state) {
    tree_setup t("tree-save-one");
    int64_t i = 0;
    for (auto _ : state)
        nodeagent_node_save_int(t.tree, "./Bench/Group0/Node0", 0, static_cast<int>(++i + 5000), nullptr);
    state.SetItemsProcessed(state.iterations());
}

void sqlite_commit_loop(benchmark::State &state, const char *journal) {
    sqlite_setup s(journal[0] == 'W' ? "sqlite-wal" : "sqlite-save", journal);
    auto p = paths();
    int64_t i = 0;
    for (auto _ : state) {
        std::string v = std::to_string(i + 5000);
        const std::string &path = p[static_cast<size_t>(i) % p.size()];
        sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(s.update, 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        sqlite3_bind_text(s.update, 2, path.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(s.update);
        sqlite3_reset(s.update);
        sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_SqliteCommitSync(benchmark::State &state) { sqlite_commit_loop(state, "DELETE"); }
void BM_SqliteCommitSyncWal(benchmark::State &state) { sqlite_commit_loop(state, "WAL"); }

}  // namespace

BENCHMARK(BM_NodeFindCached)->UseRealTime();
BENCHMARK(BM_SqliteReadCached)->UseRealTime();
BENCHMARK(BM_NodeFindDisk)->UseRealTime();
BENCHMARK(BM_SqliteReadReopen)->UseRealTime();
BENCHMARK(BM_NodeSaveSync)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_NodeSaveSyncOneNode)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SqliteCommitSync)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SqliteCommitSyncWal)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();
