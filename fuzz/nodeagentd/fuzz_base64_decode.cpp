// Base64 text from the server, the tree and the bus, decoded whole and in pieces; any bytes
// survive an encode and decode round trip.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/buf.h"
#include "core/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    size_t cut = data[0] % size;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    nodeagent_buf_t *whole = base64_decode(text.c_str());
    // Streaming over a split gives the same bytes as one call over the text up to its first NUL.
    size_t len = strlen(text.c_str());
    if (cut > len)
        cut = len;
    base64_state st{};
    st.target = dbuf_new();
    base64_decode_part(text.data(), cut, &st, 0);
    base64_decode_part(text.data() + cut, len - cut, &st, 1);
    if (whole->len != st.target->len || (whole->len && memcmp(whole->data, st.target->data, whole->len) != 0)) {
        // "=" ends only the span it is in: a split after it may decode more. Anything else is a fault.
        if (memchr(text.data(), '=', len) == nullptr)
            abort();
    }
    nodeagent_free_buf(st.target);
    nodeagent_free_buf(whole);
    // Any bytes encoded and decoded again come back unchanged.
    nodeagent_buf_t *encoded = base64_encode(data, static_cast<int32_t>(size));
    if (encoded->len != (size + 2) / 3 * 4 || encoded->data[encoded->len] != '\0')
        abort();
    nodeagent_buf_t *back = base64_decode(encoded->data);
    if (back->len != size || (size && memcmp(back->data, data, size) != 0))
        abort();
    nodeagent_free_buf(back);
    nodeagent_free_buf(encoded);
    return 0;
}
