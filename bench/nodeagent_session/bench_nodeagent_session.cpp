// A server package of 5,000 Get commands parsed and executed with its Results built, beside libxml2's
// parse of the same document alone; Replace commands on existing nodes of their own format beside the
// node store's synchronous single-value saves of the same nodes, in the same run on the same disk.
// The working directory is SESSION_BENCH_DIR (default: the current directory).
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <libxml/parser.h>

#include "core/xml_util.h"
#include "execute_package.h"
#include "nodeagent_message.h"
#include "nodeagent_node.h"
#include "session/oma_session.h"
#include "session/syncml.h"
#include "tree/node/node_internal.h"

namespace {

constexpr int node_count = 1000;
constexpr int package_size = 5000;

std::string node_path(int i) { return "./Bench/Group" + std::to_string(i % 10) + "/Node" + std::to_string(i); }

struct tree_setup {
    std::string root;
    nodeagent_tree_t *tree = nullptr;
    tree_setup() {
        nodeagent_set_quiet(1);
        const char *base = getenv("SESSION_BENCH_DIR");
        root = std::string(base ? base : ".") + "/session-tree";
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        tree = nodeagent_tree_open(root.c_str());
        for (int i = 0; i < node_count; ++i)
            nodeagent_node_save_int(tree, node_path(i).c_str(), 0, i, nullptr);
    }
};

tree_setup &store() {
    static tree_setup *t = new tree_setup;
    return *t;
}

// A server message with count commands of the kind on the store's nodes.
std::string package(const char *kind, int count, int first, int64_t value) {
    std::string s = "<SyncML><SyncHdr><VerDTD>1.2</VerDTD><SessionID>1</SessionID><MsgID>2</MsgID></SyncHdr><SyncBody>";
    for (int i = 0; i < count; ++i) {
        s += std::string("<") + kind + "><CmdID>" + std::to_string(i + 2) + "</CmdID><Item><Target><LocURI>" +
             node_path((first + i) % node_count) + "</LocURI></Target>";
        if (kind[0] == 'R')
            s += "<Meta><Format>int</Format></Meta><Data>" + std::to_string(value + i) + "</Data>";
        s += std::string("</Item></") + kind + ">";
    }
    return s + "<Final/></SyncBody></SyncML>";
}

// The packages are larger than the daemon's default bound on one message's commands, which is a
// setting: none is applied here.
void execute(nodeagent_tree_t *tree, const std::string &text) { execute_package(tree, text, 0); }

void BM_GetPackage(benchmark::State &state) {
    tree_setup &t = store();
    const std::string text = package("Get", package_size, 0, 0);
    for (auto _ : state)
        execute(t.tree, text);
    state.SetItemsProcessed(state.iterations() * package_size);
}

void BM_ParseOnly(benchmark::State &state) {
    const std::string text = package("Get", package_size, 0, 0);
    for (auto _ : state)
        xmlFreeDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", 0));
    state.SetItemsProcessed(state.iterations() * package_size);
}

int64_t next_value = 100000;

// Replace commands and plain saves of the same nodes in alternating blocks, each block timed, so
// both see the disk in the same state; the package's commands are the ones counted.
void BM_ReplaceBesideSave(benchmark::State &state) {
    tree_setup &t = store();
    no_fsync = 0;
    const int block = static_cast<int>(state.range(0));
    double replace_s = 0, save_s = 0;
    int64_t done = 0;
    int first = 0;
    for (auto _ : state) {
        const std::string text = package("Replace", block, first, next_value);
        next_value += block;
        auto t0 = std::chrono::steady_clock::now();
        execute(t.tree, text);
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < block; ++i)
            nodeagent_node_save_int64(t.tree, node_path((first + i) % node_count).c_str(), 0, next_value + i, nullptr);
        auto t2 = std::chrono::steady_clock::now();
        next_value += block;
        first = (first + block) % node_count;
        replace_s += std::chrono::duration<double>(t1 - t0).count();
        save_s += std::chrono::duration<double>(t2 - t1).count();
        done += block;
    }
    state.counters["replace_per_s"] = static_cast<double>(done) / replace_s;
    state.counters["save_per_s"] = static_cast<double>(done) / save_s;
    state.counters["ratio"] = save_s / replace_s;
}

}  // namespace

BENCHMARK(BM_GetPackage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceBesideSave)->Arg(package_size)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceBesideSave)->Arg(100)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
