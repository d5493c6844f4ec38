// dldrive: runs the daemon's download engine (download_update) on one package version built by hand,
// as the update engine would build it, for tests, the demo and the benchmark.
//   dldrive -t TREE -u URL -l LENGTH -s SHA256HEX [-n PACKAGE] [-V VERSION] [-f FILE] [-k KEYHEX]
//           [-B] [-b] [-w KiB] [-a] [-m] [-d] [-T]
//   -u, -l, -s  the version's URL, its expected length and SHA-256 (hex) of the plaintext
//   -n, -V      package and version ("demo", "1.0"); -f the file name in the tree's temporary directory
//   -k KEYHEX   the content is AES/CTR encrypted with this key (saved as the version's key nodes)
//   -B, -b, -w  as the daemon's options (no resume; ask for a broken transfer; write block in KiB)
//   -a          the package's update agent downloads the version itself (orvix.start-download)
//   -m          join the bus with the tree's identity, so that the download reports go out
//   -d          debug lines
//   -T          the daemon's clocks stand still (a crash test's transfer then saves DownloadLen only
//               for its first block)
// The update engine's status recorders are the recording stand-in; each recorded status is printed
// as "status: REASON (message CODE)". The signed-archive check is not run. Exit status 0 when the
// version ended downloaded and verified, 1 when not, 2 for bad usage.
#include <getopt.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/alloc.h"
#include "core/clock_seam.h"
#include "core/options.h"
#include "core/startup.h"
#include "support/fake_engine.h"
#include "nodeagent_node.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "runtime/update_records.h"
#include "runtime/ws.h"
#include "session/download.h"

namespace {

const char kUsage[] =
    "usage: dldrive -t TREE -u URL -l LENGTH -s SHA256HEX [-n PACKAGE] [-V VERSION] [-f FILE] [-k KEYHEX] "
    "[-B] [-b] [-w KiB] [-a] [-m] [-d] [-T]\n";

bool from_hex(const char *hex, std::string *out) {
    out->clear();
    const size_t n = strlen(hex);
    if (n % 2)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char *end = nullptr;
        const long v = strtol(pair, &end, 16);
        if (*end)
            return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const char *tree_dir = nullptr, *url = nullptr, *sha_hex = nullptr, *key_hex = nullptr, *file_name = nullptr;
    std::string package = "demo", version = "1.0";
    uint64_t length = 0;
    bool join_bus = false, agent_downloads = false;
    int opt;
    while ((opt = getopt(argc, argv, "t:u:l:s:n:V:f:k:Bbw:amdT")) != -1) {
        switch (opt) {
        case 't': tree_dir = optarg; break;
        case 'u': url = optarg; break;
        case 'l': length = strtoull(optarg, nullptr, 10); break;
        case 's': sha_hex = optarg; break;
        case 'n': package = optarg; break;
        case 'V': version = optarg; break;
        case 'f': file_name = optarg; break;
        case 'k': key_hex = optarg; break;
        case 'B': resume_download_ok = 0; break;
        case 'b': request_broken_dl = 1; break;
        case 'w': download_write_buffer = atoi(optarg) * 1024; break;
        case 'a': agent_downloads = true; break;
        case 'm': join_bus = true; break;
        case 'd': debug = 1; break;
        case 'T': clock_seam_freeze(1000000, 1700000000000); break;
        default: fputs(kUsage, stderr); return 2;
        }
    }
    std::string digest, key;
    if (!tree_dir || !url || !sha_hex || optind != argc || !from_hex(sha_hex, &digest) || digest.size() != 32 ||
        (key_hex && !from_hex(key_hex, &key)) || download_write_buffer <= 0) {
        fputs(kUsage, stderr);
        return 2;
    }
    nodeagent_core_init();
    nodeagent_tree_t *tree = nodeagent_tree_open(tree_dir);
    if (!tree)
        return 1;
    if (join_bus) {
        my_init(tree);
        // The bus tells a newcomer who is there, and the daemon answers presence news by asking for its
        // "update" task: that request is the sign of a connection. No task runs here; it is dropped.
        for (int i = 0; i < 100 && tree_waiting_tasks(tree) == 0; ++i)
            usleep(50000);
        drop_waiting_tasks(tree);
    }
    fake_engine::answer().verify_zip = fake_engine::returns(0);

    campaign_context group{};
    package_context pkg{};
    pkg.name = f_strdup(package.c_str());
    pkg.c_campaign = &group;
    update_info &info = pkg.info;
    info.tree = tree;
    info.package = pkg.name;
    info.type = f_strdup("/ECU/ROM");
    info.correlator = f_strdup(("urn:demo:" + package).c_str());
    info.target_version = f_strdup(version.c_str());
    info.pkg_ctx = &pkg;
    info.flags = UI_DOWNLOAD_SET_UP;
    download_binary one{};
    download_binary *list[1] = {&one};
    info.binaries = list;
    info.binary_count = 1;
    one.refs = 1;
    one.info = &info;
    one.version = f_strdup(version.c_str());
    one.file = temp_node_file(&one, "/File", file_name ? file_name : (package + "-" + version + ".bin").c_str(), nullptr);
    one.full.url = f_strdup(url);
    one.full.flags = DI_USABLE;
    one.full.length = length;
    one.full.sha256 = nodeagent_buf_add(nullptr, digest.data(), digest.size());
    one.current = &one.full;
    if (agent_downloads) {
        one.flags |= DB_UA_DOWNLOAD;
        info.version_info = json_object_new_object();
    }
    if (key_hex) {
        nodeagent_node_save_chr(tree, version_node_path4(pkg.name, one.version, "/EncryptionMethod"), 1,
                                "AES/CTR/NoPadding", nullptr);
        nodeagent_buf_t *k = nodeagent_buf_add(nullptr, key.data(), key.size());
        nodeagent_node_save_bin(tree, version_node_path4(pkg.name, one.version, "/EncryptionKey"), 1, k, nullptr);
        explicit_bzero(k->data, k->len);
        nodeagent_free_buf(k);
    }

    const int rc = download_update(&pkg);
    for (const auto &c : fake_engine::calls())
        if (c.name.rfind("pui_", 0) == 0 && c.name != "pui_update_user_state" && c.name != "pui_update_version_info")
            printf("status: %s (message %d)\n", c.reason.c_str(), c.message);
    const char *error = one.status == SDR_OK || !info.download_error ? "none" : info.download_error;
    printf("dldrive: %s, error %s, file %s\n", sdr_name(one.status), error, one.file ? one.file : "<none>");
    fflush(stdout);

    if (join_bus) {
        stop_run_loop();  // lets the reader thread end
        ws_stop();
        drop_waiting_tasks(tree);
    }
    nac_cipher_free(one.cipher);
    free(one.stored_etag);
    free(one.file);
    free(one.version);
    free(one.full.url);
    nodeagent_free_buf(one.full.sha256);
    json_object_put(info.version_info);
    free(info.type);
    free(info.correlator);
    free(info.target_version);
    free(pkg.name);
    // A tree that joined the bus keeps its messaging record to the end of the process.
    if (!join_bus)
        nodeagent_tree_free(tree, nullptr);
    return rc == 0 && one.status == SDR_OK ? 0 : 1;
}
