// One package's nodes as a server or an update agent could have written them, from the input: the
// rollback lists, the companions, the policies, the installed base with a delta of that base, and an
// archive manifest. The package is loaded into a fresh update context, reloaded, described and freed;
// the manifest is converted. Fields are separated by 0x01 bytes; the first byte holds switches.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "engine/engine.h"
#include "nodeagent_message.h"
#include "nodeagent_node.h"
#include "session/report_queue.h"
#include "tree/tree.h"
#include "../driver/scratch_tree.h"

// Set to 1 once, before the tree is opened below.
extern int no_fsync;

namespace {

// The tree is built on the first call and shared by every input. Its directory carries the process
// id and is emptied first, so a leftover directory of the same name starts clean.
nodeagent_tree_t *scratch_tree() {
    static nodeagent_tree_t *tree = [] {
        nodeagent_set_quiet(1);
        no_fsync = 1;
        std::string dir = std::filesystem::temp_directory_path() / ("fuzz-engine-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        fuzz_tree::remove_at_exit(dir);
        nodeagent_tree_t *t = nodeagent_tree_open(dir.c_str());
        // Status reports are queued, never sent.
        tree_flag_set(t, TREE_USE_REPORT_QUEUE);
        return t;
    }();
    return tree;
}

// Saves a text node; flags carries NODEAGENT_NODE_SIGNED for the rollback fields.
void save(nodeagent_tree_t *tree, const std::string &path, const std::string &value, int flags = 0) {
    nodeagent_node_save_chr_ck(tree, flags, path.c_str(), 0, value.c_str(), nullptr);
}

// Writes a complete full image under prefix: length 100, a 32-byte digest of 'h' bytes, and a URL.
// Every version node gets this same image.
void full_image(nodeagent_tree_t *tree, const std::string &prefix) {
    nodeagent_node_save_int64(tree, (prefix + "/Length").c_str(), 0, 100, nullptr);
    nodeagent_buf_t digest{};
    nodeagent_buf_add(&digest, std::string(32, 'h').data(), 32);
    nodeagent_node_save_bin(tree, (prefix + "/Sha256").c_str(), 0, &digest, nullptr);
    free(digest.data);
    save(tree, prefix + "/URL", "https://updates.example/x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t switches = data[0];
    std::vector<std::string> f(1);
    // From byte 1 on, each 0x01 starts a new field until eight exist, after which 0x01 is kept as
    // text. For 05 61 01 62 the fields are "a" and "b", and resize pads the rest with empty
    // strings.
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 1 && f.size() < 8)
            f.emplace_back();
        else
            f.back() += static_cast<char>(data[i]);
    }
    f.resize(8);
    // Copying through c_str cuts each field at its first zero byte, matching what a text node
    // keeps.
    for (auto &s : f)
        s = s.c_str();  // node texts end at the first NUL
    nodeagent_tree_t *tree = scratch_tree();
    const std::string p = "./FUMO/pkg", st = p + "/Ext/State/corr", target = p + "/Ext/Versions/2.0";
    save(tree, p + "/Ext/Correlator", "corr");
    save(tree, p + "/Ext/Type", "/UA/pkg");
    save(tree, p + "/PkgVersion", "1.0");
    save(tree, st + "/UpdateTo", "2.0");
    // Bit 0 gives the package campaign C, and the policies below then go under that campaign
    // instead of the package state.
    if (switches & 1)
        save(tree, st + "/Campaign", "C");
    full_image(tree, target);
    save(tree, st + "/RollbackTo", f[0], NODEAGENT_NODE_SIGNED);
    save(tree, target + "/Rollback", f[1], NODEAGENT_NODE_SIGNED);
    save(tree, p + "/Ext/UARollback", f[2], NODEAGENT_NODE_SIGNED);
    // Bits 1, 2 and 3 set UseUARollback, ABMode and Companion.
    nodeagent_node_save_bool(tree, (target + "/UseUARollback").c_str(), 0, (switches & 2) != 0, nullptr);
    nodeagent_node_save_bool(tree, (p + "/Ext/ABMode").c_str(), 0, (switches & 4) != 0, nullptr);
    nodeagent_node_save_bool(tree, (st + "/Companion").c_str(), 0, (switches & 8) != 0, nullptr);
    save(tree, st + "/Companions", f[3]);
    save(tree, (switches & 1) ? "./DevInfo/Ext/Vantrelli/Campaigns/C/Policies" : st + "/Policies", f[4]);
    save(tree, p + "/Ext/Sha256", f[5]);
    // A delta node is written only when field 5 names a base digest. Its own Sha256 is field 6, of
    // any length, unlike the 32 bytes of full_image.
    if (!f[5].empty()) {
        char *diff = diff_node_path("pkg", "2.0", f[5].c_str(), nullptr);
        full_image(tree, diff);
        nodeagent_buf_t digest{};
        nodeagent_buf_add(&digest, f[6].data(), f[6].size());
        nodeagent_node_save_bin(tree, (std::string(diff) + "/Sha256").c_str(), 0, &digest, nullptr);
        free(digest.data);
        free(diff);
    }
    // Versions 1.0 and 1.5 also get full images, next to the 2.0 target.
    for (const char *v : {"1.0", "1.5"})
        full_image(tree, p + "/Ext/Versions/" + v);

    rebuild_context(tree);
    if (package_context *pkg = reload_package(tree, "pkg")) {
        json_object_put(build_target_json(pkg));
        json_object_put(build_campaign_json(pkg->c_campaign, 1));
        is_silent_installation(&pkg->info);
        int interval = 0;
        get_async_abort_interval(&pkg->info, &interval);
        // A manifest is saved only when the package loaded at least one binary.
        if (pkg->info.binary_count > 0)
            save_manifest(pkg->info.binaries[0], f[7].c_str());
    }
    // The context is freed and the three subtrees wiped, so the next input starts from the fixed
    // nodes alone.
    free_context(tree);
    fuzz_tree::wipe(tree, {"./FUMO", "./DevInfo", "./DADiz/TmpDir"});
    return 0;
}
