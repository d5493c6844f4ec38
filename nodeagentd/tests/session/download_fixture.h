// Fixture of the download engine's tests: the HTTP tests' tree and management server, messaging on a
// recording transport, and a package record with one version built by hand, as the update engine
// would build it (its status recorders are the recording stand-in's).
#pragma once

#include <json-c/json.h>

#include <chrono>
#include <string>
#include <vector>

#include <uthash.h>

#include "support/fake_engine.h"
#include "http_fixture.h"
#include "session/download.h"

namespace dltest {

// A package with its versions, owned by the test. Texts are the record's own heap copies.
struct package_record {
    package_context pkg{};
    std::vector<download_binary *> versions;
    package_record(nodeagent_tree_t *tree, const std::string &name, campaign_context *group);
    ~package_record();
    package_record(const package_record &) = delete;
    package_record &operator=(const package_record &) = delete;
    update_info &info() { return pkg.info; }
    // Adds a version whose full image is at url with this content (its SHA-256 and length expected).
    download_binary *add_version(const std::string &version, const std::string &url, const std::string &content);
};

struct DownloadTest : httptest::HttpTest {
    campaign_context group{};  // the packages outside any campaign
    std::unique_ptr<package_record> package;
    download_binary *one = nullptr;
    std::string content;       // what the server's file "blob" holds

    void SetUp() override;
    void TearDown() override;
    // Serves content as files/<name>.
    void serve(const std::string &name, const std::string &bytes);
    std::string url(const std::string &query = "") const;  // /dl/blob[?query]
    // Points the version at url (with the expected content unchanged).
    void set_url(const std::string &u);
    // The messages sent on the bus since the last call, and their "stage" texts (download reports).
    std::vector<std::string> sent();
    static std::vector<std::string> stages(const std::vector<std::string> &messages);
    // The recorded status calls (pui_*) as "reason:message code".
    static std::vector<std::string> outcomes();
    std::string node_chr(const std::string &leaf, int flags = 0);
    bool node_exists(const std::string &leaf);
    int64_t node_int64(const std::string &leaf, int flags = 0);
    std::string file_content() const;
};

// While it lives, the tree's abort bit is set once, when the first DS_DOWNLOAD report goes on the bus:
// inside the transfer, as the messaging reader sets it for an orvix.connection-info.
struct abort_on_first_progress {
    explicit abort_on_first_progress(nodeagent_tree_t *tree);
    ~abort_on_first_progress();
    static std::chrono::steady_clock::time_point aborted_at;
};

std::string pattern(size_t n, unsigned seed = 1);
std::string sha256_of(const std::string &bytes);

}  // namespace dltest
