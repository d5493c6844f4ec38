// The evaluation of a response's headers: any table of "name: value" lines.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/alloc.h"
#include "core/log.h"
#include "session/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The lambda runs on the first call only, sending log output to /dev/null for the whole
    // process.
    static bool quiet = [] {
        output_file = fopen("/dev/null", "w");
        return true;
    }();
    (void)quiet;
    http_input in{};
    if (init_http(&in, "https://127.0.0.1/") != 0)
        return 0;
    in.public_url = 1;
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    // Lines split on '\n' only. A line without a colon is dropped, and the value keeps its leading
    // space and any '\r': "A: b\r" adds name "A" with value " b\r".
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            nodeagent_http_header_add(in.http->response_headers, line.substr(0, colon).c_str(),
                                      line.substr(colon + 1).c_str());
        pos = end + 1;
    }
    accept_headers(in.http);
    has_server_feature(&in, SF_TIMED_REPORTS);
    cleanup_receiver(&in);
    return 0;
}
