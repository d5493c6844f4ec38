// The key table and the tree tool's invocations.
#include "dmtree.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "basekit_log.h"
#include "sysutil.h"

namespace eolk {

namespace {

// Searched in this order; the first row whose key is a prefix of the configuration key wins.
constexpr TreeKey kTreeKeys[] = {
    {"device_id", "chr", "DevInfo/DevId", "V"},
    {"wireless-wifi", "chr", "DevInfo/Network/wireless-wifi", "V"},
    {"wireless-lte", "chr", "DevInfo/Network/wireless-lte", "V"},
    {"wired-mmi", "chr", "DevInfo/Network/wired-rmi", "V"},
    {"wired-smi", "chr", "DevInfo/Network/wired-smi", "V"},
    {"ws_port", "int", "DADiz/Port", "V"},
    {"tmp_dir", "chr", "DADiz/TmpDir", "V"},
    {"next_session_time", "int", "DADiz/NextSessionTime", "V"},
    {"log_resend_time", "int", "DADiz/Logging/Interval", "V"},
    {"hardware", "chr", "DevInfo/Ext/Vantrelli/Hardware/1", "V"},
    {"server_key_file", "bin", "DMAcc/Vantrelli/AppAuth/lumivark/AAuthData/PrivateKey", "V"},
    {"server_cert_file", "bin", "DMAcc/Vantrelli/AppAuth/lumivark/AAuthData/Certificate", "V"},
    {"server_key_password", "chr", "DMAcc/Vantrelli/AppAuth/lumivark/AAuthData/PrivateKeyPassword", "VE"},
    {"server_ca_file", "bin", "DMAcc/Vantrelli/AppAuth/lumivark/CABundle", "V"},
    {"signature_ca_file", "bin", "DMAcc/Vantrelli/AppAuth/lumivark/SigCABundle", "V"},
    {"server_url", "chr", "DMAcc/Vantrelli/AppAddr/lumivark/Addr", "V"},
    {"otp_key", "bin", "DMAcc/Vantrelli/AppAuth/lumivark/OTPKey", "VES"},
    {"recovery_url", "chr", "DMAcc/Vantrelli/AppAddr/lumivark/Recovery", "V"},
    {"broker_addr", "chr", "DADiz/Broker/Address", "V"},
    {"qm7bus_ca_file", "bin", "DADiz/Broker/CABundle", "V"},
    {"qm7bus_cert_file", "bin", "DADiz/Broker/Certificate", "V"},
    {"qm7bus_key_file", "bin", "DADiz/Broker/PrivateKey", "V"},
    {"qm7bus_key_password", "chr", "DADiz/Broker/PrivateKeyPassword", "VE"},
    {"ua_timeout_non_fatal", "bool", "DADiz/Config/UATimeoutNonFatal", "V"},
    {"server_id", "chr", "DMAcc/Vantrelli/ServerID", "V"},
    {"app_auth_type", "chr", "DMAcc/Vantrelli/AppAuth/lumivark/AAuthType", "V"},
    {"app_auth_level", "chr", "DMAcc/Vantrelli/AppAuth/lumivark/AAuthLevel", "V"},
    {"app_addr_type", "chr", "DMAcc/Vantrelli/AppAddr/lumivark/AddrType", "V"},
    {"devinfo_hardware", "node", "DevInfo/Ext/Vantrelli/Hardware", ""},
    {"campaign_execute_before_download", "bool", "DADiz/Config/CampaignExecuteBeforeDownload", ""},
    {"serialize_campaigns", "bool", "DADiz/Config/SerializeCampaigns", ""},
    {"campaign_lockout", "bool", "DADiz/Config/CampaignLockout", ""},
    {"campaign_mode", "bool", "DADiz/Config/CampaignMode", ""},
    {"oma_read_timeout", "int", "DADiz/Config/OMAReadTimeout", "V"},
    {"server_download_report", "bool", "DADiz/Config/ServerDownloadReport", ""},
    {"max_postpone_count", "int", "DADiz/Config/MaxPostponeCount", ""},
    {"max_verify_failures", "int", "DADiz/Config/MaxVerifyFailures", ""},
    {"serialize_ready_update", "bool", "DADiz/Config/SerializeReadyUpdate", ""},
    {"public_urls", "bool", "DADiz/Config/PublicURLs", ""},
    {"download_read_timeout", "int", "DADiz/Config/DownloadReadTimeout", ""},
    {"download_connect_timeout", "int", "DADiz/Config/DownloadConnectTimeout", ""},
};

// The same node path as the server_url row of the table. It is read back by tree_read_server_url.
constexpr const char *kServerUrlPath = "DMAcc/Vantrelli/AppAddr/lumivark/Addr";
// The byte cap handed to run_program when a node is read for the change check. 1 << 20 is 1048576
// bytes.
constexpr size_t kReadCap = 1 << 20;

std::string tool(const TreeHandle &t) { return t.home + "/bin/treeforge"; }

bool is_bin(const TreeKey &row) { return strcmp(row.type, "bin") == 0; }

// Reads the node; -1 when the tool cannot be run.
int read_node(const TreeHandle &t, const char *path, std::string &out, size_t cap) {
    out.clear();
    // Only a negative status, meaning the tool could not be run, is an error. A non-zero exit
    // still returns 0 with whatever output was captured.
    int st = run_program({tool(t), "-t", t.root, "-W", path, "-c"}, &out, cap);
    return st < 0 ? -1 : 0;
}

int write_row(const TreeHandle &t, const TreeKey &row, const std::string &key, const std::string &value) {
    // The vector becomes: tool -t root -W path [-N<flags>] -T type -V value. For
    // server_key_password that is: ... -W <path> -NVE -T chr -V <value>.
    std::vector<std::string> argv = {tool(t), "-t", t.root, "-W", row.path};
    if (*row.flags)
        argv.push_back(std::string("-N") + row.flags);
    argv.insert(argv.end(), {"-T", row.type, "-V"});
    // A copy taken before the value is appended, so what run_program gets as its last argument
    // never contains the value.
    std::vector<std::string> shown = argv;
    // For a binary row, "-" stands in the value's place and the value string is given to the tool
    // on standard input.
    argv.push_back(is_bin(row) ? "-" : value);
    int st = run_program(argv, nullptr, 0, is_bin(row) ? value : std::string(), shown);
    // Rows with E or S in their flags log *** in place of the value, on success and on failure
    // alike.
    const char *logged = secret_row(row) ? "***" : value.c_str();
    if (st == 0) {
        dbglog(LOGGIT_INFO, "Successfully write \"%s\" to \"%s\", path=%s\n", logged, key.c_str(), row.path);
        return 0;
    }
    // The log shows the raw status when the tool could not be run, and the decoded exit code
    // otherwise. The caller always gets the raw status.
    dbglog(LOGGIT_ERR, "Failed to write %s to %s, ret=%d\n", logged, key.c_str(), st < 0 ? st : exit_code(st));
    return st;
}

}  // namespace

// The scan is linear in table order and matches by prefix. For example, "wireless-wifi0" finds the
// wireless-wifi row. An empty key matches no row, because no row key is empty.
const TreeKey *find_tree_key(const std::string &key) {
    for (const auto &row : kTreeKeys) {
        if (key.compare(0, strlen(row.key), row.key) == 0)
            return &row;
    }
    return nullptr;
}

// Flags "VE" and "VES" are secret; flags "V" and "" are not.
bool secret_row(const TreeKey &row) { return strchr(row.flags, 'E') || strchr(row.flags, 'S'); }

int tree_write_key(const TreeHandle &tree, const std::string &key, const std::string &value) {
    // An empty root fails before the table lookup, so even an unknown key returns -1 here.
    if (tree.root.empty()) {
        dbglog(LOGGIT_ERR, "Invalid dmtree root dir");
        return -1;
    }
    const TreeKey *row = find_tree_key(key);
    if (!row) {
        dbglog(LOGGIT_ERR, "Failed to get config by %s\n", key.c_str());
        // An unknown key returns 0, not -1. eol_procedure therefore counts it as written and its
        // walk goes on.
        return 0;
    }
    dbglog(LOGGIT_DBG, "find param=%s, path=%s\n", key.c_str(), row->path);
    return write_row(tree, *row, key, value);
}

int tree_write_if_changed(const TreeHandle &tree, const TreeKey &row, const std::string &value) {
    if (tree.root.empty()) {
        dbglog(LOGGIT_ERR, "Invalid dmtree root dir");
        return -1;
    }
    std::string current;
    // When the node cannot be read, nothing is written.
    if (read_node(tree, row.path, current, kReadCap) != 0)
        return -1;
    std::string wanted = value;
    if (is_bin(row)) {
        // A binary row names a file: its bytes are what the node holds.
        std::ifstream in(value, std::ios::binary);
        wanted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            wanted = value;
    }
    // The comparison is exact byte equality with no trimming of the read output. A trailing line
    // end in the output makes the two differ and causes a rewrite.
    if (current == wanted)
        return 0;
    // The row's own key stands in for the configuration key in the log line.
    return write_row(tree, row, row.key, value);
}

int tree_read_server_url(const TreeHandle &tree, std::string &out) {
    return read_node(tree, kServerUrlPath, out, 1023);
}

// Trace of "::a::b:c:SN1:x": the leading colons are skipped, then a, b and c are fields 1 to 3,
// and SN1 is field 4, which is returned. For "a:b:c" the loop ends after three fields, so the
// result is false and serial is left untouched.
bool devid_serial(const std::string &devid, std::string &serial) {
    size_t i = 0;
    int field = 0;
    while (i < devid.size()) {
        while (i < devid.size() && devid[i] == ':')
            ++i;
        if (i >= devid.size())
            break;
        size_t end = devid.find(':', i);
        if (end == std::string::npos)
            end = devid.size();
        if (++field == 4) {
            serial = devid.substr(i, end - i);
            return true;
        }
        i = end;
    }
    return false;
}

}  // namespace eolk
