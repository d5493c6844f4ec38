// The sign reply of the provisioning service, processed into a unit's files below a temporary
// directory: members, Base64 certificates, the server URL and the boot configuration updates. The unit's
// key is a fixed test key; a reply whose certificate was issued for it reaches the files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "basekit_log.h"
#include "enroller.h"

namespace {

// The unit's directories, removed when the process ends.
struct Unit {
    std::string root;
    enroller::Context ctx;
    Unit() {
        root = std::filesystem::temp_directory_path() / ("fuzz-enroller-" + std::to_string(getpid()));
        ctx.home = root + "/home";
        ctx.data = root + "/data";
        ctx.device_id = "02005e102030";
        reset();
    }
    // What every input starts from: the boot configuration, the unit's key, nothing stored.
    void reset() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::create_directories(ctx.home + "/etc");
        std::filesystem::create_directories(ctx.data + "/misc/certs_server");
        std::filesystem::copy_file(FUZZ_UNIT_KEY, ctx.data + "/misc/certs_server/server_key_file.pem");
        std::ofstream(ctx.home + "/etc/eolkeeper.json")
            << R"({"vehicle_status":{"sn":""},"dm_tree":{"dm_tree_node":{"a":"b"},"production_url":""}})";
    }
    ~Unit() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Unit &unit() {
    static Unit u;
    return u;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dbg_level = -2; // quiet
    Unit &u = unit();
    enroller::process_sign_reply(u.ctx, std::string_view(reinterpret_cast<const char *>(data), size));
    u.reset();
    return 0;
}
