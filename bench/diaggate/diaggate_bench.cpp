// What one request costs the server without the network: parsing, routing, the resource library's
// handler and the JSON answer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http_server.h"
#include "json_writer.h"

namespace {

// Built once per process: a temporary directory named after the process id, holding uds.json with
// 32 CANFD entries ECU_0 to ECU_31, whose target address is "0x7" followed by the index (ECU_17
// gets "0x717"). DiagTunnelHelper's config locations are then pointed at that file.
struct Setup {
    Setup() {
        dir = std::filesystem::temp_directory_path() / ("diaggate_bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::string configs;
        for (int i = 0; i < 32; ++i)
            configs += std::string(i ? "," : "") + R"({"type":"CANFD","targetAddress":"0x7)" + std::to_string(i) +
                       R"(","name":"ECU_)" + std::to_string(i) + R"("})";
        std::ofstream(dir / "uds.json") << R"({"configs":[)" << configs << "]}";
        DiagTunnelHelper::setConfigLocations((dir / "uds.json").string(), (dir / "broker.json").string());
    }
    // Runs at static destruction on exit and removes the directory together with uds.json.
    ~Setup() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    diaggate::DiscoveryEndpoints endpoints;
    diaggate::HttpServer server{endpoints};
};

// The function-local static makes all three benchmarks share one Setup, which is built on first
// use.
Setup &setup() {
    static Setup s;
    return s;
}

// The whole path for one request: serve_bytes parses the raw bytes, routes them, runs the handler
// and writes the JSON answer. ECU_17 is one of the 32 configured entities.
void BM_EntityRequest(benchmark::State &state) {
    auto &s = setup();
    const std::string request = "GET /v1/components/ECU_17 HTTP/1.1\r\nHost: localhost\r\nUser-Agent: bench\r\n\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(s.server.serve_bytes(request));
}
BENCHMARK(BM_EntityRequest);

// The list answer with schema covers all 32 entities.
void BM_ListWithSchema(benchmark::State &state) {
    auto &s = setup();
    const std::string request = "GET /v1/components?includeSchema=true HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(s.server.serve_bytes(request));
}
BENCHMARK(BM_ListWithSchema);

// Only the endpoint lookup, with no HTTP parsing or serialisation. Its gap to BM_EntityRequest is
// the server's own share.
void BM_EntityEndpointOnly(benchmark::State &state) {
    auto &s = setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.endpoints.get("/v1/components/ECU_17"));
}
BENCHMARK(BM_EntityEndpointOnly);

}  // namespace

BENCHMARK_MAIN();
