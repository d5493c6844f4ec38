// Time texts from the server and the agents.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/timeutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    int64_t ms = 0;
    if (extract_rfc3339_time(text.c_str(), &ms) == 0 && ms >= 0 && ms < 253402300800000LL) {
        // An accepted UTC time with milliseconds reads back to itself once written.
        char *again = make_rfc3339_time_ms(ms);
        int64_t back = -1;
        if (extract_rfc3339_time(again, &back) != 0 || back != ms)
            abort();
        free(again);
    }
    return 0;
}
