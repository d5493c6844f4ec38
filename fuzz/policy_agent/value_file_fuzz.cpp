// rulesd's KEY=VALUE reader over arbitrary texts: the first line of the input is the key looked for, the
// rest the file's text (copied to a buffer of its exact size so a read past it is caught).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "rulesd_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(memchr(text, '\n', size));
    size_t key_len = nl ? static_cast<size_t>(nl - text) : size;
    std::string key(text, key_len);
    size_t rest = nl ? size - key_len - 1 : 0;
    std::unique_ptr<char[]> file(new char[rest ? rest : 1]);
    if (rest)
        memcpy(file.get(), nl + 1, rest);
    double value = 0;
    rulesd::find_value(file.get(), rest, key.c_str(), &value);
    return 0;
}
