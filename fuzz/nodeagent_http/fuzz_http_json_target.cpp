// The JSON response target fed any bytes in any pieces: the first byte chooses the piece size.
#include <stddef.h>
#include <stdint.h>

#include "core/alloc.h"
#include "core/log.h"
#include "session/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // This runs once per process, so log output goes to /dev/null for every input.
    static bool quiet = [] {
        output_file = fopen("/dev/null", "w");
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    // The first byte sets the piece size from 1 to 64: 0x45 is 69, and 69 % 64 + 1 gives 6 bytes
    // per call.
    const size_t piece = data[0] % 64 + 1;
    ++data;
    --size;
    http_input in{};
    if (init_http(&in, "https://127.0.0.1/") != 0)
        return 0;
    in.public_url = 1;
    in.target_how = HTTP_TARGET_JSON;
    nodeagent_http_header_add(in.http->response_headers, "content-type", "application/json");
    in.http->response_status(in.http, 200);
    for (size_t off = 0; off < size; off += piece) {
        const size_t n = size - off < piece ? size - off : piece;
        // A nonzero return stops the feeding, and the final piece may be shorter than the rest.
        if (in.http->response_body_data(in.http, reinterpret_cast<const char *>(data) + off, n) != 0)
            break;
    }
    cleanup_receiver(&in);
    return 0;
}
