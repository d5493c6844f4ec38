// The window arithmetic over any start, end, zone and current time: the input is "start|end|zone|now"
// with now in epoch milliseconds (any 64-bit value); a missing part is absent. Local times are those
// of a zone with daylight saving time.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "core/alloc.h"
#include "engine/windows.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    output_file = fopen("/dev/null", "w");
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    size_t from = 0;
    for (int i = 0; i < 3; i++) {
        size_t bar = text.find('|', from);
        if (bar == std::string::npos)
            break;
        parts.push_back(text.substr(from, bar - from));
        from = bar + 1;
    }
    parts.push_back(text.substr(from));
    auto part = [&](size_t i) -> const char * { return i < parts.size() && parts[i] != "-" ? parts[i].c_str() : nullptr; };
    int64_t ms = parts.size() > 3 ? strtoll(parts[3].c_str(), nullptr, 10) : 0;
    struct timeval now;
    now.tv_sec = static_cast<time_t>(ms / 1000);
    now.tv_usec = static_cast<suseconds_t>((ms % 1000 + 1000) % 1000) * 1000;
    time_t next = 0;
    int expired = 0;
    int r = check_install_time2(nullptr, part(0), part(1), part(2), &next, &expired, &now);
    if (r != 0 && r != 1)
        abort();
    // Inside a window there is nothing to wait for.
    if (r == 0 && next != 0)
        abort();
    return 0;
}
