/*
 * Implements the EngineTest fixture declared in engine_fixture.h. SetUp points the tree's
 * management account at the test HTTP server, replaces the device id, attaches messaging, installs
 * an OMA script at /dm/ and creates ./FUMO; TearDown takes the tree out of the report queues
 * before freeing the context and draining tasks. The path helpers run every component through
 * url_encode, so names holding '/' or ':' stay one node. The writers assert success with the
 * failing path in the message, and the readers return "<missing>" or a default instead of failing.
 */
#include "engine_fixture.h"

#include <stdlib.h>

#include <json-c/json.h>

#include "../runtime/runtime_fixture.hpp"
#include "core/alloc.h"
#include "core/helpers.h"
#include "session/report_queue.h"

extern int no_fsync;

namespace enginetest {

namespace {
// url_encode returns an allocated buffer; it is copied into the std::string and then freed.
std::string esc(const std::string &s) {
    char *e = url_encode(s.c_str());
    std::string out = e;
    free(e);
    return out;
}
}  // namespace

void EngineTest::SetUp() {
    HttpTest::SetUp();
    no_fsync = 1;
    save_chr("./DMAcc/Vantrelli/AppAddr/srv/AddrType", "URI", 0);
    save_chr("./DMAcc/Vantrelli/AppAddr/srv/Addr", server->url("/dm"));
    // The device id set up by the base fixture is freed before it is replaced, so nothing leaks.
    free(tree->device_id);
    tree->device_id = f_strdup("urn:vantrelli:device:unit-1");
    rt::attach_messaging(tree);
    rt::recording_transport::clear();
    mgmtserver::OmaScript s;
    s.path = "/dm/";
    server->set_oma(std::move(s));
    // Runs last, so ./FUMO exists before a test adds any package below it.
    make_fumo();
}

void EngineTest::make_fumo() {
    nodeagent_node_t *n = nodeagent_node_make(tree, "./FUMO", NODE_FORMAT_NODE);
    ASSERT_NE(n, nullptr);
    // The node is saved and then freed at once; the fixture keeps no handle to it.
    ASSERT_EQ(nodeagent_node_save(n), 0);
    nodeagent_node_free(n);
}

void EngineTest::TearDown() {
    // A campaign's start and end queue its abort checks: the tree leaves the report queues first.
    rq_unregister(tree);
    free_context(tree);
    rt::drain_tasks(tree);
    free(tree->wsi);
    // The freed pointer is nulled, so the tree holds no dangling wsi when the base TearDown runs.
    tree->wsi = nullptr;
    HttpTest::TearDown();
}

std::string EngineTest::state(const std::string &package, const std::string &leaf) const {
    // Rebuilds the correlator that add_package writes and escapes it; for package "a" this gives
    // ./FUMO/a/Ext/State/urn%3Acorr%3Aa followed by the leaf.
    return "./FUMO/" + esc(package) + "/Ext/State/" + esc("urn:corr:" + package) + leaf;
}
std::string EngineTest::ver(const std::string &package, const std::string &version, const std::string &leaf) const {
    return "./FUMO/" + esc(package) + "/Ext/Versions/" + esc(version) + leaf;
}
std::string EngineTest::campaign(const std::string &id, const std::string &leaf) const {
    return "./DevInfo/Ext/Vantrelli/Campaigns/" + esc(id) + leaf;
}

void EngineTest::add_version(const std::string &package, const std::string &version, int64_t length, size_t sha_length) {
    set_int64(ver(package, version, "/Length"), length);
    // The digest is sha_length bytes of 'h', 32 by default; a different length lets a test write a
    // digest of the wrong size.
    save_bin(ver(package, version, "/Sha256"), std::string(sha_length, 'h'), 0);
    save_chr(ver(package, version, "/URL"), "https://example.invalid/" + version, 0);
}

void EngineTest::add_package(const std::string &name, const char *campaign_id, const char *target) {
    const std::string p = "./FUMO/" + esc(name);
    // This correlator must stay equal to the one state() builds, or every State path of the
    // package points elsewhere.
    save_chr(p + "/Ext/Correlator", "urn:corr:" + name, 0);
    save_chr(p + "/Ext/Type", "/ua/" + name, 0);
    // With a null target, neither UpdateTo nor a version is written.
    if (target) {
        save_chr(state(name, "/UpdateTo"), target, 0);
        add_version(name, target);
    }
    if (campaign_id)
        save_chr(state(name, "/Campaign"), campaign_id, 0);
}

void EngineTest::set_int(const std::string &path, int value) {
    ASSERT_EQ(nodeagent_node_save_int(tree, path.c_str(), 0, value, nullptr), 0) << path;
}
void EngineTest::set_int64(const std::string &path, int64_t value) {
    ASSERT_EQ(nodeagent_node_save_int64(tree, path.c_str(), 0, value, nullptr), 0) << path;
}
void EngineTest::set_bool(const std::string &path, bool value) {
    ASSERT_EQ(nodeagent_node_save_bool(tree, path.c_str(), 0, value, nullptr), 0) << path;
}
void EngineTest::set_json(const std::string &path, const std::string &json, int flags) {
    ASSERT_EQ(nodeagent_node_save_json_ck(tree, flags, path.c_str(), 0, json.c_str(), nullptr), 0) << path;
}
std::string EngineTest::chr(const std::string &path) {
    char *v = nodeagent_node_find_chr(tree, path.c_str(), 0);
    // A missing node is read as the text "<missing>"; the returned buffer is freed in both cases.
    std::string s = v ? v : "<missing>";
    free(v);
    return s;
}
std::string EngineTest::json(const std::string &path) {
    json_object *v = dm_find_json_node_ck(tree, 0, path.c_str(), 0);
    // Printed plain and without escaping slashes, so tests can compare it with literal JSON; the
    // reference from the lookup is dropped afterwards.
    std::string s = v ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)
                      : "<missing>";
    if (v)
        json_object_put(v);
    return s;
}

int EngineTest::get_int(const std::string &path, int missing) {
    return nodeagent_node_find_int_wd(tree, path.c_str(), 0, missing);
}

// Builds the context if it does not exist yet; the lookup passes 0, which for an unknown name logs
// the "not found in cache" line.
package_context *EngineTest::context_package(const std::string &name) {
    get_context(tree);
    return find_package_context(tree, name.c_str(), 0);
}

std::vector<std::string> EngineTest::alerts() {
    std::vector<std::string> out;
    for (auto &m : server->oma_messages()) {
        // Messages without the marker are skipped; in the others, the first "<Item><Data>" after
        // the marker holds the code.
        size_t at = m.body.find("<Data>1226</Data>");
        if (at != std::string::npos)
            at = m.body.find("<Item><Data>", at);
        if (at != std::string::npos)
            out.push_back(m.body.substr(at + 12, 3));
    }
    return out;
}
// Parses every server message again on each call.
size_t EngineTest::alert_count() { return alerts().size(); }

}  // namespace enginetest
