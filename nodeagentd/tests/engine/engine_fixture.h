// Fixture of the engine's tests: a tree with the management server stand-in as its OMA-DM server (a
// package's status reports arrive there as Generic Alerts), messaging on the recording transport, and
// helpers that write packages, versions and campaigns into the tree as the server would.
#pragma once

#include <string>
#include <vector>

#include "../session/http_fixture.h"
#include "engine/engine.h"

namespace enginetest {

struct EngineTest : httptest::HttpTest {
    void SetUp() override;
    void TearDown() override;
    void make_fumo();  // an empty ./FUMO

    // ./FUMO/<name> with correlator "urn:corr:<name>", type "/ua/<name>", target version target (with
    // a usable full image) and, when given, the campaign id.
    void add_package(const std::string &name, const char *campaign = nullptr, const char *target = "2.0");
    // A version's full image: length, a 32-byte SHA-256 (or sha_length bytes), URL.
    void add_version(const std::string &package, const std::string &version, int64_t length = 100, size_t sha_length = 32);
    // The State root of a package added above, and a node path below it.
    std::string state(const std::string &package, const std::string &leaf = "") const;
    std::string ver(const std::string &package, const std::string &version, const std::string &leaf = "") const;
    std::string campaign(const std::string &id, const std::string &leaf = "") const;

    void set_int(const std::string &path, int value);
    void set_int64(const std::string &path, int64_t value);
    void set_bool(const std::string &path, bool value);
    void set_json(const std::string &path, const std::string &json, int flags = 0);
    std::string chr(const std::string &path);   // "<missing>" when the node is missing
    std::string json(const std::string &path);  // the JSON value as plain text, or "<missing>"
    int get_int(const std::string &path, int missing = -12345);

    package_context *context_package(const std::string &name);
    // Generic Alerts the server received so far: the alert code of each.
    std::vector<std::string> alerts();
    size_t alert_count();
};

}  // namespace enginetest
