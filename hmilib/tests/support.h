// Test helpers: captured debug lines, a host callback table, JSON parsing, temporary directories.
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness.hpp" // the bus stand-in's test helpers: TempDir, eventually, BrokerThread
#include "internal.h"

namespace pbtest {

using qm7test::eventually;
using qm7test::TempDir;
namespace fs = std::filesystem;

// Collects every debug line while alive (and turns the debug output on).
class LogCapture {
  public:
    LogCapture() {
        std::lock_guard lk(mu());
        lines().clear();
        hmi_debug = 1;
        panelbridge::set_log_hook(&LogCapture::hook);
    }
    ~LogCapture() {
        panelbridge::set_log_hook(nullptr);
        hmi_debug = 0;
    }
    bool has(const std::string &part) const {
        std::lock_guard lk(mu());
        for (const auto &l : lines())
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    size_t count(const std::string &part) const {
        std::lock_guard lk(mu());
        size_t n = 0;
        for (const auto &l : lines())
            n += l.find(part) != std::string::npos;
        return n;
    }
    std::string all() const {
        std::lock_guard lk(mu());
        std::string s;
        for (const auto &l : lines())
            s += l + "\n";
        return s;
    }

  private:
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void hook(const char *line) {
        std::lock_guard lk(mu());
        lines().emplace_back(line);
    }
};

struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

inline json_ptr parse(const std::string &text) {
    json_ptr o(json_tokener_parse(text.c_str()));
    EXPECT_TRUE(o) << text;
    return o;
}

// The table get_routine (defined in host_table.cpp) hands to the library; NULL makes it return NULL.
extern std::atomic<hmi_routines *> g_host_table;
extern std::atomic<int> g_get_routine_calls;

} // namespace pbtest
