// The supervisor's argument text: program arguments, "|", a log consumer's command line.
#include <cstdint>
#include <string>

#include "supervisor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    eolk::AppCommand cmd;
    // Only an accepted command is checked: each program or consumer argument must be non-empty and
    // contain no space, otherwise the trap records the input.
    if (eolk::parse_app_command("/opt/orvix/bin/app", text, cmd)) {
        for (const auto &a : cmd.app)
            if (a.empty() || a.find(' ') != std::string::npos)
                __builtin_trap();
        for (const auto &a : cmd.consumer)
            if (a.empty() || a.find(' ') != std::string::npos)
                __builtin_trap();
    }
    return 0;
}
