// A stat line of any bytes: names with ")" and blanks, cut lines, huge numbers. The line is copied
// to a buffer of its exact size, so a read past it is caught.
#include <cstdint>
#include <cstring>
#include <memory>

#include "proc_find.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<char[]> line(new char[size ? size : 1]);
    if (size) memcpy(line.get(), data, size);
    proc_stat_fields f{};
    if (proc_stat_parse(line.get(), size, &f) == 0) {
        char buf[64];
        proc_format_duration(static_cast<unsigned>(f.utime + f.stime), buf, sizeof buf);
    }
    return 0;
}
