// The broker's and the client's frame decoder and frame parser, on a byte stream cut into pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the size of the pieces the stream arrives in.
    size_t piece = (data[0] % 32) + 1;
    qm7::FrameDecoder dec;
    for (size_t off = 1; off < size && !dec.error(); off += piece) {
        size_t n = size - off < piece ? size - off : piece;
        dec.feed(data + off, n);
        std::string payload;
        while (dec.next(payload)) {
            auto f = qm7::parse_frame(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
            if (f && f->type == qm7::FrameType::Send) {
                // What parses must encode back to the same bytes.
                std::string again = qm7::make_send(f->seq, f->chain, f->content_type, f->data.data(), f->data.size());
                if (again.substr(4) != payload)
                    __builtin_trap();
            }
        }
    }
    return 0;
}
