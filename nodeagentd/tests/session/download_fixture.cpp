/*
 * These are shared helpers for the download tests: deterministic byte patterns and their raw
 * SHA-256 digests; a guard that swaps in a bus transport which raises the tree's download-abort
 * flag when the first DS_DOWNLOAD report is sent; and package_record, which builds an in-memory
 * package with downloadable versions. DownloadTest builds on the HTTP fixture. SetUp serves a
 * 300000-byte blob, records the package with version 2.0 pointing at it, and clears the recorded
 * messages and fake engine calls, which the query helpers then read back. TearDown releases the
 * package before draining tasks and restores the globals that SetUp set.
 */
#include "download_fixture.h"

#include <openssl/sha.h>

#include <fstream>

#include "runtime/update_records.h"
#include "runtime_fixture.hpp"

namespace dltest {

// A linear congruential state seeded from seed supplies each byte from bits 16 to 23. The same n
// and seed always give the same bytes.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// Returns the raw 32-byte digest, not hex, which is the form add_version stores in full.sha256.
std::string sha256_of(const std::string &bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

namespace {

// File-level state shared by abort_send and the guard; constructing a guard overwrites it, so only
// one guard can be active at a time.
nodeagent_tree_t *abort_tree;
bool abort_done;
const ws_transport_ops *saved_transport;

int abort_send(ws_instance *w, json_object *e, bus_address *chain) {
    // The trigger fires only once, on the first outgoing message whose JSON contains DS_DOWNLOAD.
    // The message is still forwarded to the recording transport afterwards, so it appears in the
    // recorded messages.
    if (!abort_done && strstr(json_object_to_json_string(e), "DS_DOWNLOAD")) {
        abort_done = true;
        abort_on_first_progress::aborted_at = std::chrono::steady_clock::now();
        tree_flag_set(abort_tree, TREE_DOWNLOAD_ABORT_REQUESTED);
    }
    return rt::recording_ops.send(w, e, chain);
}

// Only send is replaced; init and stop are the recording transport's own.
const ws_transport_ops aborting = {abort_send, rt::recording_ops.init, rt::recording_ops.stop};

}  // namespace

std::chrono::steady_clock::time_point abort_on_first_progress::aborted_at;

// Resetting abort_done lets each new guard fire again. The previous transport is saved so the
// destructor can put it back.
abort_on_first_progress::abort_on_first_progress(nodeagent_tree_t *tree) {
    abort_tree = tree;
    abort_done = false;
    saved_transport = ws_transport;
    ws_transport = &aborting;
}

abort_on_first_progress::~abort_on_first_progress() { ws_transport = saved_transport; }

// Every string is duplicated here and freed in the destructor. When a group is given, the package
// joins its members hash, keyed by name.
package_record::package_record(nodeagent_tree_t *tree, const std::string &name, campaign_context *group) {
    pkg.name = strdup(name.c_str());
    pkg.c_campaign = group;
    update_info &i = pkg.info;
    i.tree = tree;
    i.package = strdup(name.c_str());
    i.type = strdup("/ECU/ROM");
    i.correlator = strdup(("urn:corr:" + name).c_str());
    i.target_version = strdup("2.0");
    i.pkg_ctx = &pkg;
    i.flags = UI_DOWNLOAD_SET_UP;
    i.state = 10;
    i.alert = 252;
    if (group)
        HASH_ADD_KEYPTR(hh_members, group->members, pkg.name, strlen(pkg.name), &pkg);
}

// The version's file path comes from temp_node_file, and the full descriptor is marked usable with
// the URL, raw digest and length of content. current points at full.
download_binary *package_record::add_version(const std::string &version, const std::string &url,
                                              const std::string &content) {
    auto *one = static_cast<download_binary *>(calloc(1, sizeof(download_binary)));
    one->refs = 1;
    one->info = &pkg.info;
    one->version = strdup(version.c_str());
    one->file = temp_node_file(one, "/File", (std::string(pkg.name) + "-" + version + ".bin").c_str(), nullptr);
    one->full.url = strdup(url.c_str());
    one->full.flags = DI_USABLE;
    const std::string digest = sha256_of(content);
    one->full.sha256 = nodeagent_buf_add(nullptr, digest.data(), digest.size());
    one->full.length = content.size();
    one->current = &one->full;
    one->sha256 = nullptr;
    versions.push_back(one);
    // binaries is reassigned after every push_back because the vector may have moved its storage.
    pkg.info.binaries = versions.data();
    pkg.info.binary_count = static_cast<int32_t>(versions.size());
    return one;
}

// The package is removed from the group hash before its name is freed, because that name is the
// hash key.
package_record::~package_record() {
    if (pkg.c_campaign)
        HASH_DELETE(hh_members, pkg.c_campaign->members, &pkg);
    for (download_binary *one : versions) {
        free(one->version);
        free(one->stored_etag);
        free(one->file);
        nac_cipher_free(one->cipher);
        free(one->full.url);
        nodeagent_free_buf(one->full.sha256);
        free(one);
    }
    update_info &i = pkg.info;
    free(i.package);
    free(i.type);
    free(i.correlator);
    free(i.target_version);
    free(pkg.name);
}

void DownloadTest::SetUp() {
    HttpTest::SetUp();
    fake_engine_reset();
    rt::attach_messaging(tree);
    rt::recording_transport::clear();
    // pattern's default seed is used here; the same bytes are both served and hashed into the
    // version, so the download matches its digest.
    content = pattern(300000);
    serve("blob", content);
    package = std::make_unique<package_record>(tree, "pkgA", &group);
    one = package->add_version("2.0", url(), content);
    // These globals are also restored in TearDown, so every test starts from the same values.
    resume_download_ok = 1;
    request_broken_dl = 0;
}

void DownloadTest::TearDown() {
    package.reset();
    rt::drain_tasks(tree);
    free(tree->wsi);
    tree->wsi = nullptr;
    rt::recording_transport::clear();
    fake_engine_reset();
    resume_download_ok = 1;
    request_broken_dl = 0;
    debug = 0;
    HttpTest::TearDown();
}

void DownloadTest::serve(const std::string &name, const std::string &bytes) {
    std::ofstream(files + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
}

// For example, url("rate=20000") gives the server's /dl/blob?rate=20000.
std::string DownloadTest::url(const std::string &query) const {
    return server->url("/dl/blob" + (query.empty() ? "" : "?" + query));
}

void DownloadTest::set_url(const std::string &u) {
    free(one->full.url);
    one->full.url = strdup(u.c_str());
}

// Takes, and so clears, the recorded messages, each rendered as "json -> destination".
std::vector<std::string> DownloadTest::sent() {
    std::vector<std::string> out;
    for (auto &m : rt::recording_transport::take())
        out.push_back(m.json + " -> " + m.destination);
    return out;
}

std::vector<std::string> DownloadTest::stages(const std::vector<std::string> &messages) {
    std::vector<std::string> out;
    for (const auto &m : messages) {
        const std::string json = m.substr(0, m.find(" -> "));
        // json_at returns JSON text, so the type is compared with its quotes included.
        if (rt::json_at(json, "/type") == "\"orvix.download-report\"")
            out.push_back(rt::json_at(json, "/body/stage"));
    }
    return out;
}

std::vector<std::string> DownloadTest::outcomes() {
    std::vector<std::string> out;
    // Keeps engine calls whose names begin with "pui_", except the user-state and version-info
    // updates, each rendered as "reason:message".
    for (const auto &c : fake_engine::calls())
        if (c.name.rfind("pui_", 0) == 0 && c.name != "pui_update_user_state" && c.name != "pui_update_version_info")
            out.push_back(c.reason + ":" + std::to_string(c.message));
    return out;
}

std::string DownloadTest::node_chr(const std::string &leaf, int flags) {
    char *path = version_node_path4("pkgA", "2.0", leaf.c_str());
    char *v = nodeagent_node_find_chr_ck(tree, flags, path, 1);
    std::string s = v ? v : "<none>";
    free(v);
    return s;
}

bool DownloadTest::node_exists(const std::string &leaf) {
    char *path = version_node_path4("pkgA", "2.0", leaf.c_str());
    nodeagent_node_t *n = nodeagent_node_find(tree, path, 1);
    const bool found = n != nullptr;
    nodeagent_node_free(n);
    return found;
}

int64_t DownloadTest::node_int64(const std::string &leaf, int flags) {
    char *path = version_node_path4("pkgA", "2.0", leaf.c_str());
    int64_t v = -1;
    // -1 when the node is missing or not readable as a 64-bit integer.
    if (nodeagent_node_find_int64_ck(tree, flags, path, 1, &v) != 0)
        return -1;
    return v;
}

std::string DownloadTest::file_content() const { return testsupport::read_file(one->file); }

}  // namespace dltest
