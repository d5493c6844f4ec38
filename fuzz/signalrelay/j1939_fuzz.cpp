// J1939 version requests: the configuration object parsed, then its signals decoded from a frame
// taken from the input's first eight bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dtn_dbg_level = -2;
    uint8_t frame[8] = {};
    size_t n = size < 8 ? size : 8;
    memcpy(frame, data, n);
    json_tokener *tok = json_tokener_new();
    sr_json obj(json_tokener_parse_ex(tok, reinterpret_cast<const char *>(data + n), static_cast<int>(size - n)));
    json_tokener_free(tok);
    if (!obj)
        return 0;
    j1939_version_config cfg;
    if (parse_j1939_config(obj.get(), cfg))
        (void)j1939_version_text(cfg, frame);
    return 0;
}
