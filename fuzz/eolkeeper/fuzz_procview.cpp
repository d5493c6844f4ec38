// What /proc shows of a process (any process may set its argument list and kernel name): comm,
// status, cmdline and the exe link, separated by the byte 0x01, judged against one program name.
#include <cstdint>
#include <string>
#include <string_view>

#include "procstop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::string parts[4];
    for (int i = 0; i < 4; ++i) {
        size_t sep = i < 3 ? in.find('\x01') : std::string_view::npos;
        parts[i] = std::string(in.substr(0, sep));
        in = sep == std::string_view::npos ? std::string_view() : in.substr(sep + 1);
    }
    const eolk::ProcessView view{parts[0], parts[1], parts[2], parts[3]};
    const std::string name = "application_with_a_long_name";
    // A match always has the name's kernel name: the first 15 characters.
    if (eolk::runs_program(view, name, 1000) && parts[0].rfind(name.substr(0, 15), 0) != 0)
        __builtin_trap();
    eolk::runs_program(view, "", 0);
    return 0;
}
