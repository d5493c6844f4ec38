// The update engine's model of a tree beside the node reads it is made of: rebuild_context of 1,000
// packages in 100 campaigns (each with a target and two rollback versions, two deltas of the target,
// a rollback list of two), with a warm node cache, against finding once through the node interface
// (a) every node the tree holds below ./FUMO and the campaigns, and (b) every node path the rebuild
// looks up, missing nodes included (recorded from the node cache's lookup during one rebuild), in the
// same run. Also the heap the model holds per package. The tree is made in BENCH_DIR (default: the
// current directory) and removed at the end.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "nodeagent_message.h"
#include "nodeagent_node.h"
#include "tree/node/node_internal.h"
#include "tree/tree.h"

extern int no_fsync;

// The node cache's lookups, wrapped at link time (--wrap) to record the paths one rebuild looks up.
static std::vector<std::string> *looked_up;
extern "C" node_cache_entry *__real_get_cached_node(nodeagent_tree_t *tree, const char *path);
extern "C" node_cache_entry *__wrap_get_cached_node(nodeagent_tree_t *tree, const char *path) {
    if (looked_up && path)
        looked_up->emplace_back(path[0] == '.' ? path : std::string("./") + path);
    return __real_get_cached_node(tree, path);
}
extern "C" node_cache_entry *__real_find_cached_node(nodeagent_tree_t *tree, const char *path, int *absent);
static size_t answered;  // finds answered from memory (no entry checked out)
extern "C" node_cache_entry *__wrap_find_cached_node(nodeagent_tree_t *tree, const char *path, int *absent) {
    if (looked_up && path)
        looked_up->emplace_back(path[0] == '.' ? path : std::string("./") + path);
    node_cache_entry *e = __real_find_cached_node(tree, path, absent);
    if (looked_up && absent && *absent)
        ++answered;
    return e;
}

namespace {

constexpr int packages = 1000, campaigns = 100, rounds = 15;

void save(nodeagent_tree_t *tree, const std::string &path, const std::string &value, int flags = 0) {
    nodeagent_node_save_chr_ck(tree, flags, path.c_str(), 0, value.c_str(), nullptr);
}

void binary(nodeagent_tree_t *tree, const std::string &prefix, int64_t length) {
    nodeagent_node_save_int64(tree, (prefix + "/Length").c_str(), 0, length, nullptr);
    nodeagent_buf_t digest{};
    nodeagent_buf_add(&digest, std::string(32, 'h').data(), 32);
    nodeagent_node_save_bin(tree, (prefix + "/Sha256").c_str(), 0, &digest, nullptr);
    free(digest.data);
    save(tree, prefix + "/URL", "https://updates.example/" + prefix.substr(2));
}

void make_tree(nodeagent_tree_t *tree) {
    for (int i = 0; i < packages; ++i) {
        const std::string name = "ecu" + std::to_string(i), p = "./FUMO/" + name;
        const std::string st = p + "/Ext/State/corr" + std::to_string(i);
        save(tree, p + "/Ext/Correlator", "corr" + std::to_string(i));
        save(tree, p + "/Ext/Type", "/UA/" + name);
        save(tree, p + "/Ext/Sha256", "base1");
        save(tree, p + "/PkgVersion", "1.0");
        save(tree, st + "/UpdateTo", "3.0");
        save(tree, st + "/Campaign", "campaign" + std::to_string(i % campaigns));
        save(tree, st + "/RollbackTo", R"(["1.0","2.0"])", NODEAGENT_NODE_SIGNED);
        save(tree, p + "/Ext/Versions/3.0/Rollback", "NO_DOWNLOAD", NODEAGENT_NODE_SIGNED);
        for (const char *v : {"1.0", "2.0", "3.0"})
            binary(tree, p + "/Ext/Versions/" + v, 1 << 20);
        for (const char *base : {"base1", "base2"})
            binary(tree, p + "/Ext/Versions/3.0/Diff/" + base, 1 << 16);
    }
    for (int c = 0; c < campaigns; ++c)
        save(tree, "./DevInfo/Ext/Vantrelli/Campaigns/campaign" + std::to_string(c) + "/Notes", "notes");
}

void all_paths(nodeagent_tree_t *tree, const char *root, std::vector<std::string> &out) {
    std::vector<std::string> todo{root};
    while (!todo.empty()) {
        std::string path = todo.back();
        todo.pop_back();
        nodeagent_node_t **kids = nodeagent_list_nodes(tree, path.c_str(), 0);
        for (nodeagent_node_t **k = kids; k && *k; ++k) {
            out.emplace_back(nodeagent_node_get_path(*k));
            if (nodeagent_node_get_format(*k) == NODE_FORMAT_NODE)
                todo.push_back(out.back());
            nodeagent_node_free(*k);
        }
        free(kids);
    }
}

template <class F> double median_ms(F work) {
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main() {
    nodeagent_set_quiet(1);
    no_fsync = 1;
    const char *base = getenv("BENCH_DIR");
    const std::string dir = std::string(base ? base : ".") + "/engine-bench-tree";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    nodeagent_tree_t *tree = nodeagent_tree_open(dir.c_str());
    if (!tree)
        return 1;
    tree->cache_limit = 1 << 22;
    make_tree(tree);
    std::vector<std::string> paths;
    all_paths(tree, "./FUMO", paths);
    all_paths(tree, "./DevInfo/Ext/Vantrelli/Campaigns", paths);
    rebuild_context(tree);  // writes the nodes a first set-up adds; warms the cache
    // BENCH_PROFILE=N: N more rebuilds first, with a line on standard error when they start (for a
    // profiler attached from then on).
    if (const char *n = getenv("BENCH_PROFILE")) {
        fprintf(stderr, "profile start\n");
        for (int i = atoi(n); i > 0; --i)
            rebuild_context(tree);
    }

    std::vector<std::string> lookups;
    looked_up = &lookups;
    rebuild_context(tree);
    looked_up = nullptr;
    const size_t lookup_count = lookups.size();
    std::sort(lookups.begin(), lookups.end());
    lookups.erase(std::unique(lookups.begin(), lookups.end()), lookups.end());

    const double model = median_ms([&] { rebuild_context(tree); });
    const double reads = median_ms([&] {
        for (const auto &p : paths)
            nodeagent_node_free(nodeagent_node_find(tree, p.c_str(), 0));
    });
    const double looked = median_ms([&] {
        for (const auto &p : lookups)
            nodeagent_node_free(nodeagent_node_find(tree, p.c_str(), 0));
    });
    free_context(tree);
    const size_t before = mallinfo2().uordblks;
    rebuild_context(tree);
    const size_t after = mallinfo2().uordblks;
    const int loaded = tree->update_context ? static_cast<int>(HASH_CNT(hh_packages, tree->update_context->packages)) : 0;
    free_context(tree);

    printf("packages %d (campaigns %d), nodes below them %zu\n", loaded, campaigns, paths.size());
    printf("rebuild_context, median of %d: %.1f ms (%.1f us per package)\n", rounds, model, model * 1000 / packages);
    printf("(a) every node of the tree found once, median of %d: %.1f ms; ratio model / (a): %.2f\n", rounds, reads,
           model / reads);
    printf("(b) every path the rebuild looks up (%zu lookups, %zu answered without an entry as missing; %zu paths, "
           "missing ones included) found once, median of %d: %.1f ms; ratio model / (b): %.2f\n",
           lookup_count, answered, lookups.size(), rounds, looked, model / looked);
    printf("target: at most 2\n");
    printf("heap held by the model: %.1f KiB per package (target at most 16)\n",
           static_cast<double>(after - before) / 1024.0 / packages);
    nodeagent_tree_free(tree, nullptr);
    std::filesystem::remove_all(dir);
    return 0;
}
