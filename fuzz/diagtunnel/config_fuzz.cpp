// UDS configuration file loader: any file text, then every request the table allows is built (the
// handle has no bus, so nothing is sent and no call waits).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal.h"
#include "../driver/scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Computed once per process; the pid keeps parallel fuzz workers from sharing a file, and the
    // file is registered for removal when the run ends.
    static const std::string path = [] {
        std::string p =
            std::filesystem::temp_directory_path() / ("dtn-config-fuzz-" + std::to_string(getpid()) + ".json");
        fuzz_scratch::remove_at_exit(p);
        return p;
    }();
    dtn_dbg_level = -1;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    dtn_handle h;
    // With a zero timeout, no call waits for a reply.
    h.reply_timeout = std::chrono::milliseconds(0);
    if (dtn_load_uds_config(&h, path.c_str()) != 0)
        return 0;
    h.uds_config_path = path;
    // Besides every configured target address, -1 is tried, so each call also runs on an address
    // not taken from the table.
    std::vector<int32_t> targets = {-1};
    for (const auto &e : h.ecus)
        targets.push_back(e.target_address);
    for (int32_t t : targets) {
        uint8_t version[16];
        DiagTunnelDTCBuffer buffer{};
        DiagTunnelResponse response{};
        (void)DiagTunnel_ReadECUVersionInformation(&h, t, version, sizeof version);
        (void)DiagTunnel_ReadDTCInfo(&h, t, 2, 0xFF, &buffer);
        (void)DiagTunnelClearDTC(&h, t, 0xFFFFFF, &response);
        // At most 8 hex digits are added (t = -1 prints as FFFFFFFF), so the 160-byte buffer holds
        // the whole command.
        char command[160];
        snprintf(command, sizeof command,
                 R"({"ecu":{"ServerAddress":"%X"},"commands":[{"type":"predefined","command":"SelfTest"}]})",
                 static_cast<unsigned>(t));
        (void)DiagTunnel_ExecuteRemoteCommand(&h, command, sizeof command, &response);
        // A target that has a name is looked up back by that name, so both lookups run on fuzzed
        // text.
        if (const char *name = DiagTunnelGetECUNameFromTargetAddress(&h, static_cast<uint32_t>(t)))
            (void)DiagTunnelGetTargetAddressFromECUName(&h, name);
    }
    // Printing every loaded entry runs the dump paths over fuzzed names and addresses.
    dtn_dump_ecus(&h);
    return 0;
}
