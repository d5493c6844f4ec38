// Writes the benchmark's tree: the daemon's bus identity and C campaigns of P packages, each package
// with a target version that has a usable full image, as the server would write them.
//   bench_campaign_tree TREE BROKER_URL DAEMON_CERT_DIR CA_PEM CAMPAIGNS PACKAGES
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "nodeagent_node.h"
#include "tree/tree.h"

namespace {
// Reads the whole file at path into a string; used for the PEM files named on the command line.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

int main(int argc, char **argv) {
    // Exactly six arguments are required; any other count exits with 2 and no message.
    if (argc != 7)
        return 2;
    nodeagent_tree_t *tree = dm_init(argv[1], 1);
    if (!tree)
        return 1;
    // Each save's nonzero result is ORed in, so one failed node marks the run as failed while the
    // remaining nodes are still written.
    int failed = 0;
    auto chr = [&](const std::string &path, const std::string &v) {
        failed |= nodeagent_node_save_chr(tree, path.c_str(), 0, v.c_str(), nullptr);
    };
    std::string certs = argv[3];
    chr("./DADiz/Broker/Address", argv[2]);
    chr("./DADiz/Broker/PrivateKey", slurp(certs + "/private.pem"));
    chr("./DADiz/Broker/Certificate", slurp(certs + "/cert.pem"));
    chr("./DADiz/Broker/CABundle", slurp(argv[4]));
    failed |= nodeagent_node_save_int(tree, "./DADiz/NextSessionTime", 0, 3600, nullptr);
    const std::string sha(32, 'h');
    // atoi is re-read on every pass; a non-numeric CAMPAIGNS gives 0 and writes no campaigns.
    for (int c = 0; c < atoi(argv[5]); ++c) {
        std::string campaign = "campaign-" + std::to_string(c);
        failed |= nodeagent_node_save_json(tree, ("./DevInfo/Ext/Vantrelli/Campaigns/" + campaign + "/Policies").c_str(), 0,
                                           R"([{"type":"TIME_WINDOW","source":"user"}])", nullptr);
        for (int p = 0; p < atoi(argv[6]); ++p) {
            // For c=1, p=2 the package is ecu-1-2 under ./FUMO/ecu-1-2, and its state lives under
            // ./FUMO/ecu-1-2/Ext/State/corr-ecu-1-2.
            std::string name = "ecu-" + std::to_string(c) + "-" + std::to_string(p), f = "./FUMO/" + name;
            std::string state = f + "/Ext/State/corr-" + name;
            chr(f + "/Ext/Correlator", "corr-" + name);
            chr(f + "/Ext/Type", "/ECU/" + name);
            chr(f + "/PkgVersion", "1.0");
            chr(state + "/Campaign", campaign);
            chr(state + "/UpdateTo", "2.0");
            failed |= nodeagent_node_save_int64(tree, (f + "/Ext/Versions/2.0/Length").c_str(), 0, 4096, nullptr);
            // The Sha256 node is made in binary format with the 32-byte value, then set and saved
            // explicitly; a null node counts as a failure and short-circuits the set and save.
            nodeagent_node_t *n = nodeagent_node_find_or_make2(tree, (f + "/Ext/Versions/2.0/Sha256").c_str(), 0,
                                                               NODE_FORMAT_BIN, 1, sha.data(), 32u);
            failed |= !n || nodeagent_node_set_value_bin(n, sha.data(), 32, nullptr) || nodeagent_node_save(n);
            nodeagent_node_free(n);
            chr(f + "/Ext/Versions/2.0/URL", "https://127.0.0.1:1/" + name);
        }
    }
    nodeagent_tree_free(tree, nullptr);
    if (failed)
        fprintf(stderr, "bench_campaign_tree: a node could not be written\n");
    // Exit status is 1 if any node write failed, else 0.
    return failed ? 1 : 0;
}
