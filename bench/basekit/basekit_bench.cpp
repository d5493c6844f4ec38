// Lines per second through the logger into a rotating file, and records per second through msg_queue,
// measured in the same run as spdlog's asynchronous logger doing the same work.
//
// Each iteration starts a logger in a fresh directory, logs a batch of lines and closes the logger, so
// the time includes writing every line to disk. items_per_second counts the lines delivered: the logger
// drops a line rather than block its caller when its queue is full ("dropped" says how many). With
// retry=1 the caller offers a dropped line again until it is taken, which gives the rate at which the
// logger writes without loss, the way spdlog's blocking queue works.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "basekit_log.h"
#include "basekit_queue.h"

namespace {

constexpr int kLines = 200000; // default batch; the logger benchmarks take it as an argument
constexpr uint32_t kMaxSize = 1000000;
constexpr int kMaxFiles = 5;

using Clock = std::chrono::steady_clock;

struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "bench-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

long rss_kb() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_basekit_logger(benchmark::State &state) {
    const int compress = static_cast<int>(state.range(0));
    const bool retry = state.range(1) != 0;
    const int lines = static_cast<int>(state.range(2));
    long delivered = 0, dropped = 0, growth = 0;
    for (auto _ : state) {
        TempDir dir;
        std::string path = dir.path + "/bench.log";
        LoggitConfig cfg = defaultCfg;
        cfg.color = false;
        cfg.logpath = path.c_str();
        cfg.compress = compress;
        cfg.maxsize = kMaxSize;
        cfg.maxfiles = kMaxFiles;
        logInitCfg(&cfg);
        const long rss0 = rss_kb();
        long lost = 0;
        auto t0 = Clock::now();
        for (int i = 0; i < lines; ++i) {
            // The caller's side of a log statement: the level test, then the call.
            if (dbg_level >= LOGGIT_ERR) {
                while (_dbglog(LOGGIT_ERR, __FILE__, __LINE__, "update step %d of campaign %s: %s", i, "c-17",
                               "payload chunk written") == 0) {
                    if (!retry) {
                        ++lost;
                        break;
                    }
                    std::this_thread::yield();
                }
            }
        }
        delivered += lines - lost;
        dropped += lost;
        logClose();
        auto t1 = Clock::now();
        growth = std::max(growth, rss_kb() - rss0);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(delivered);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["rss_growth_kb"] = static_cast<double>(growth);
}

void BM_spdlog_async_logger(benchmark::State &state) {
    const int lines = static_cast<int>(state.range(0));
    long growth = 0;
    for (auto _ : state) {
        TempDir dir;
        spdlog::init_thread_pool(8192, 1);
        auto logger = spdlog::create_async<spdlog::sinks::rotating_file_sink_mt>(
            "bench", dir.path + "/bench.log", kMaxSize, kMaxFiles);
        logger->set_pattern("[%m-%d:%H:%M:%S.%e] %l %s:%# %v");
        const long rss0 = rss_kb();
        auto t0 = Clock::now();
        for (int i = 0; i < lines; ++i)
            SPDLOG_LOGGER_CALL(logger, spdlog::level::err, "update step {} of campaign {}: {}", i, "c-17",
                               "payload chunk written");
        logger.reset();
        spdlog::shutdown(); // drains the queue and joins the worker
        auto t1 = Clock::now();
        growth = std::max(growth, rss_kb() - rss0);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["dropped"] = 0;
    state.counters["rss_growth_kb"] = static_cast<double>(growth);
}

constexpr int kRecords = 400000; // in all, spread over the writers
constexpr unsigned kRecordSize = 64;

void BM_msg_queue(benchmark::State &state) {
    const int writers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        msg_queue *q = msg_queue_new(4096, 0);
        const int per = kRecords / writers;
        auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([q, per] {
                char rec[kRecordSize] = {};
                for (int i = 0; i < per; ++i)
                    while (!msg_queue_put(q, "r", rec, kRecordSize, 1000)) {
                    }
            });
        for (int n = 0; n < per * writers; ++n) {
            const void *p;
            unsigned len;
            while (!msg_queue_get(q, nullptr, &p, &len, 1000)) {
            }
            benchmark::DoNotOptimize(p);
            msg_queue_pop(q);
        }
        for (auto &t : threads)
            t.join();
        auto t1 = Clock::now();
        msg_queue_free(q);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * (kRecords / writers) * writers);
}

// spdlog's queue path: the asynchronous logger with a sink that discards.
void BM_spdlog_async_queue(benchmark::State &state) {
    const int writers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        spdlog::init_thread_pool(8192, 1);
        auto logger = spdlog::create_async<spdlog::sinks::null_sink_mt>("queue");
        const int per = kRecords / writers;
        auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&logger, per] {
                for (int i = 0; i < per; ++i)
                    logger->error("record {}", i);
            });
        for (auto &t : threads)
            t.join();
        logger.reset();
        spdlog::shutdown();
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * (kRecords / writers) * writers);
}

} // namespace

BENCHMARK(BM_basekit_logger)
    ->ArgNames({"compress", "retry", "lines"})
    ->Args({LOGGIT_COMPRESS_NONE, 0, kLines})
    ->Args({LOGGIT_COMPRESS_NONE, 1, kLines})
    ->Args({LOGGIT_COMPRESS_ZSTD, 0, kLines})
    ->Args({LOGGIT_COMPRESS_ZSTD, 1, kLines})
    ->Args({LOGGIT_COMPRESS_ZSTD, 1, 5 * kLines}) // memory must not grow with the number of lines
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spdlog_async_logger)
    ->ArgName("lines")
    ->Arg(kLines)
    ->Arg(5 * kLines)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_msg_queue)->ArgName("writers")->Arg(1)->Arg(4)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_spdlog_async_queue)->ArgName("writers")->Arg(1)->Arg(4)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
