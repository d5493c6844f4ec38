// A program that ends by returning from main while an install is still finishing, without ua_stop:
// exit_agent <broker url> <certificate directory> <ready file>. It writes the ready file once the DM
// client is on the bus; an install makes main return, then fails a moment later.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "updateagent.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_installing = false;
const char *g_ready_file = nullptr;

int install(void *arg) {
    auto *req = static_cast<ua_request *>(arg);
    {
        std::lock_guard lk(g_mu);
        g_installing = true;
        g_cv.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ua_set_custom_message(req->package_name, "stopped while the program ended");
    return 4;
}

int presence(void *arg) {
    if (static_cast<ua_presence *>(arg)->connected)
        std::ofstream(g_ready_file) << "ready\n";
    return 0;
}

ua_routine_table g_table = {{nullptr, nullptr, nullptr, install, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, presence, nullptr, nullptr, nullptr, nullptr}};
ua_routine_table *table() { return &g_table; }
ua_handler g_handlers[] = {{"/ECU/T", table, nullptr}};

} // namespace

int main(int argc, char **argv) {
    if (argc != 4)
        return 2;
    g_ready_file = argv[3];
    ua_config config{};
    config.broker_url = argv[1];
    config.cert_dir = argv[2];
    if (ua_init(&config) != 0)
        return 1;
    ua_register(g_handlers, 1);
    std::unique_lock lk(g_mu);
    g_cv.wait(lk, [] { return g_installing; });
    return 0;
}
