// dtncall: an example caller of libdiagtunnel. Reads or clears DTCs, reads an ECU version, runs a
// remote command file or asks for external consent, and prints the result code and the data.
//
//   dtncall --host H --port P --cert DIR --uds FILE [--node NAME] [--log N] COMMAND ARGS...
//     read TA SUBFN MASK              DiagTunnel_ReadDTCInfo
//     read-record TA SUBFN DTC REC    DiagTunnel_ReadDTCInfoByDTCAndRecordNumber
//     version TA [SIZE]               DiagTunnel_ReadECUVersionInformation (buffer of SIZE, 64 by default)
//     clear TA GROUP                  DiagTunnelClearDTC
//     command FILE                    DiagTunnel_ExecuteRemoteCommand with the file's text
//     consent TYPE CAMPAIGN           DiagTunnelSendExternalConsent
// Numbers are decimal or 0x-hexadecimal; TA may be -1 (every ECU). Output: "result=N", then the data
// ("record I ta=0x%04X name=NAME data=HEX", "version=TEXT", "response=JSON").
// Exit status: 0 when the call succeeded, 1 when it failed, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diagtunnel.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: dtncall --host H --port P --cert DIR --uds FILE [--node NAME] [--log N] COMMAND ARGS...\n"
            "  read TA SUBFN MASK | read-record TA SUBFN DTC REC | version TA [SIZE] |\n"
            "  clear TA GROUP | command FILE | consent TYPE CAMPAIGN\n");
    return 2;
}

bool number(const char *text, long long *out) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (errno || end == text || *end)
        return false;
    *out = v;
    return true;
}

void print_records(DiagTunnelDTCBuffer &buffer) {
    for (int i = 0; i < buffer.count; ++i) {
        DiagTunnelDTCRecord *r = buffer.records[i];
        printf("record %d ta=0x%04X name=%s data=", i, static_cast<unsigned>(r->targetAddress),
               r->ecuName ? r->ecuName : "-");
        for (int j = 0; j < r->length; ++j)
            printf("%02X", r->data[j]);
        printf("\n");
        free(r->data);
        free(r->ecuName);
        free(r);
    }
    free(buffer.records);
}

int run(dtn_handle *h, const std::string &command, const std::vector<long long> &n, const std::vector<std::string> &args) {
    int result = -1;
    if (command == "read" || command == "read-record") {
        DiagTunnelDTCBuffer buffer{};
        if (command == "read")
            result = DiagTunnel_ReadDTCInfo(h, static_cast<int32_t>(n[0]), static_cast<uint32_t>(n[1]),
                                            static_cast<uint32_t>(n[2]), &buffer);
        else
            result = DiagTunnel_ReadDTCInfoByDTCAndRecordNumber(h, static_cast<int32_t>(n[0]), static_cast<uint32_t>(n[1]),
                                                                static_cast<uint32_t>(n[2]), static_cast<uint8_t>(n[3]),
                                                                &buffer);
        printf("result=%d\n", result);
        print_records(buffer);
        return result >= 0 ? 0 : 1;
    }
    if (command == "version") {
        std::vector<uint8_t> buffer(n.size() > 1 ? static_cast<size_t>(n[1]) : 64, 0);
        result = DiagTunnel_ReadECUVersionInformation(h, static_cast<int32_t>(n[0]), buffer.data(),
                                                      static_cast<uint32_t>(buffer.size()));
        printf("result=%d\n", result);
        if (result == 0)
            printf("version=%.*s\n", static_cast<int>(strnlen(reinterpret_cast<char *>(buffer.data()), buffer.size())),
                   reinterpret_cast<char *>(buffer.data()));
        return result == 0 ? 0 : 1;
    }
    if (command == "clear" || command == "command") {
        DiagTunnelResponse response{};
        if (command == "clear") {
            result = DiagTunnelClearDTC(h, static_cast<int32_t>(n[0]), static_cast<uint32_t>(n[1]), &response);
        } else {
            std::ifstream in(args[0], std::ios::binary);
            if (!in) {
                fprintf(stderr, "dtncall: cannot read %s\n", args[0].c_str());
                return 1;
            }
            std::stringstream text;
            text << in.rdbuf();
            std::string s = text.str();
            result = DiagTunnel_ExecuteRemoteCommand(h, s.c_str(), static_cast<uint32_t>(s.size()), &response);
        }
        printf("result=%d\n", result);
        if (response.response)
            printf("response=%s\n", response.response);
        free(response.response);
        return result == 0 ? 0 : 1;
    }
    result = DiagTunnelSendExternalConsent(h, static_cast<uint32_t>(n[0]), args[0].c_str());
    printf("result=%d\n", result);
    return result == 1 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::string host, cert, uds, node = "dtncall";
    long long port = 9133, log = 0;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc)
            return usage();
        std::string opt = argv[i];
        const char *v = argv[i + 1];
        if (opt == "--host")
            host = v;
        else if (opt == "--cert")
            cert = v;
        else if (opt == "--uds")
            uds = v;
        else if (opt == "--node")
            node = v;
        else if (opt == "--port" ? !number(v, &port) : opt == "--log" ? !number(v, &log) : true)
            return usage();
    }
    if (i >= argc || host.empty() || cert.empty() || uds.empty())
        return usage();
    std::string command = argv[i++];
    // How many numeric arguments, and the text arguments after them.
    struct shape {
        const char *name;
        int numbers, min_numbers, texts;
    };
    static const shape shapes[] = {{"read", 3, 3, 0},  {"read-record", 4, 4, 0}, {"version", 2, 1, 0},
                                   {"clear", 2, 2, 0}, {"command", 0, 0, 1},     {"consent", 1, 1, 1}};
    const shape *s = nullptr;
    for (const auto &c : shapes)
        if (command == c.name)
            s = &c;
    if (!s)
        return usage();
    std::vector<long long> numbers;
    std::vector<std::string> texts;
    int left = argc - i;
    if (left < s->min_numbers + s->texts || left > s->numbers + s->texts)
        return usage();
    int count = left - s->texts;
    for (int k = 0; k < count; ++k) {
        long long v = 0;
        if (!number(argv[i + k], &v))
            return usage();
        numbers.push_back(v);
    }
    for (int k = count; k < left; ++k)
        texts.emplace_back(argv[i + k]);

    dtn_broker_config config{};
    config.host = host.data();
    config.port = static_cast<int32_t>(port);
    config.node = node.data();
    config.cert_path = cert.data();
    config.log_level = static_cast<int32_t>(log);
    dtn_dbg_level = config.log_level; // already for the version line of DiagTunnel_Init
    dtn_handle *h = DiagTunnel_Init(&config, uds.c_str());
    if (!h) {
        printf("result=init-failed\n");
        return 1;
    }
    int rc = run(h, command, numbers, texts);
    fflush(stdout);
    DiagTunnel_Terminate(h);
    return rc;
}
