/*
 * Feeds arbitrary bytes to the diagnostic gateway's HTTP server as one raw request, and aborts if
 * the response names a content type. Before the first input, a per-process directory gets a
 * two-ECU UDS configuration, and the tunnel helper is pointed at it. The directory is removed at
 * exit.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http_server.h"

namespace {

std::filesystem::path g_dir;

void remove_dir() { std::filesystem::remove_all(g_dir); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = std::filesystem::temp_directory_path() / ("diaggate_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(g_dir);
    // The CANFD entry has no bus section, so a full ECU entry and a sparse one both get parsed.
    std::ofstream(g_dir / "uds.json") << R"({"configs":[
      {"type":"CAN","targetAddress":"0x7E0","name":"ENGINE",
       "can":{"ifname":"can0","func-addr":"0x7DF","phy-req-id":"0x7E0","phy-resp-id":"0x7E8"}},
      {"type":"CANFD","targetAddress":"0x7E1","name":"BMS"}]})";
    DiagTunnelHelper::setConfigLocations((g_dir / "uds.json").string(), (g_dir / "broker.json").string());
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Static, so the endpoints and the server are built once and reused for every input; the
    // endpoints are declared first so they exist before the server takes them.
    static diaggate::DiscoveryEndpoints endpoints;
    static diaggate::HttpServer server(endpoints);
    const std::string out = server.serve_bytes(std::string_view(reinterpret_cast<const char *>(data), size));
    // Whatever came in, nothing that went out names a content type.
    if (out.find("Content-Type") != std::string::npos)
        std::abort();
    return 0;
}
