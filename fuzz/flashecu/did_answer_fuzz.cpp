// A ReadDataByIdentifier answer against a request: byte 0 is the request's length, the request
// follows, the rest is the answer. The data found is then rendered as the version text.
#include <cstdint>
#include <cstring>

#include "flashecu_internal.h"
#include "../driver/scratch_dir.h"

// The code prints its log lines on standard output; a run of millions of inputs must not.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_scratch::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    size_t req_len = data[0];
    if (req_len == 0 || req_len > size - 1)
        return 0;
    const uint8_t *req = data + 1;
    const uint8_t *resp = req + req_len;
    size_t resp_len = size - 1 - req_len;
    dbg_level = 0;
    uint8_t out[128];
    size_t len = 0;
    if (parse_did_response(resp, resp_len, req, req_len, out, &len) == 0) {
        char version[128];
        render_version(version, out, len, resp_len ? resp[resp_len - 1] : 0);
        if (strlen(version) > 127)
            __builtin_trap();
    }
    return 0;
}
