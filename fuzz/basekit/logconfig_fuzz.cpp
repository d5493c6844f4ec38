// Arbitrary bytes as the content of a logger configuration file: the reader must give its error lines
// or a configuration, never crash, and leave nothing allocated behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "basekit_log.h"
#include "internal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The error lines go to standard output; keep the fuzzer's own output readable.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size); // NUL-terminated, as read from a file
    LoggitConfig cfg = defaultCfg;
    bool owned = false;
    if (basekit::loggit_parse_config(text.c_str(), &cfg, &owned) == 0) {
        // What the logger does with the result at start: report it.
        LoggitConfig *saved = gLogger->cfg;
        gLogger->cfg = &cfg;
        const char *report = logReportConfig();
        gLogger->cfg = saved;
        if (std::strlen(report) > 1022)
            std::abort();
        if (cfg.compress < 0 || cfg.compress > 2)
            std::abort();
    } else if (owned) {
        std::abort(); // a failed parse hands out nothing
    }
    if (owned)
        std::free(const_cast<char *>(cfg.logpath));
    return 0;
}
