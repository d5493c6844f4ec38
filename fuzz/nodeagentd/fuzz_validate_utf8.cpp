// UTF-8 checks of texts from outside, whole and streamed in two pieces.
#include <stdint.h>
#include <stdlib.h>

#include "core/helpers.h"

// The first byte chooses a split point from 0 to size-1, which is never past the remaining text.
// For example, with size 5, data[0]=7 gives cut 2 in a 4-byte text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    size_t cut = data[0] % size;
    const uint8_t *text = data + 1;
    size_t len = size - 1;
    size_t off = 0;
    uint32_t whole = validate_utf8(nullptr, text, len, &off);
    // A reject or control result must leave off on a byte inside the text, not at or past its end.
    if ((whole == UTF8_REJECT || whole == UTF8_CONTROL) && off >= len)
        abort();
    if (cut > len)
        cut = len;
    uint32_t state = 0;
    uint32_t first = validate_utf8(&state, text, cut, nullptr);
    // Once the first piece already ends in control or reject, that answer stands. Otherwise state
    // carries any partial sequence into the second call, and the streamed result must equal the
    // whole one.
    uint32_t streamed = first == UTF8_CONTROL || first == UTF8_REJECT ? first
                                                                      : validate_utf8(&state, text + cut, len - cut, nullptr);
    if (streamed != whole)
        abort();
    return 0;
}
