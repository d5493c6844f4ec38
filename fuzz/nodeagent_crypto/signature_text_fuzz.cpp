// The signature-text parser on arbitrary bytes, as the content of "qm7-signature.txt" in an
// archive held in memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>

#include "crypto/zip_verify_internal.hpp"

namespace {

// Little-endian: 0x0403 is written as 03 then 04.
void put16(std::string &out, unsigned v) {
    out += char(v & 0xff);
    out += char(v >> 8 & 0xff);
}
// The low half goes first, so all four bytes come out little-endian.
void put32(std::string &out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// A ZIP with one stored entry.
std::string one_entry_zip(const std::string &name, const uint8_t *data, size_t size) {
    // The CRC covers the raw entry bytes. The entry is stored uncompressed, so both size fields
    // below hold the same input length.
    uint32_t crc = uint32_t(crc32(0, data, uInt(size)));
    std::string z;
    // Local header: version 20, then zero flags, method, time and date; method 0 stores the bytes
    // as they are.
    put32(z, 0x04034b50);
    put16(z, 20), put16(z, 0), put16(z, 0), put16(z, 0), put16(z, 0);
    put32(z, crc), put32(z, uint32_t(size)), put32(z, uint32_t(size));
    put16(z, unsigned(name.size())), put16(z, 0);
    z += name;
    z.append(reinterpret_cast<const char *>(data), size);
    // The central directory starts here, and the end record below carries this offset.
    uint32_t central = uint32_t(z.size());
    put32(z, 0x02014b50);
    put16(z, 20), put16(z, 20), put16(z, 0), put16(z, 0), put16(z, 0), put16(z, 0);
    put32(z, crc), put32(z, uint32_t(size)), put32(z, uint32_t(size));
    put16(z, unsigned(name.size())), put16(z, 0), put16(z, 0), put16(z, 0), put16(z, 0);
    put32(z, 0), put32(z, 0);
    z += name;
    uint32_t central_size = uint32_t(z.size()) - central;
    // End record: disk numbers 0, one entry on this disk and in total, the directory's size and
    // offset, and no comment.
    put32(z, 0x06054b50);
    put16(z, 0), put16(z, 0), put16(z, 1), put16(z, 1);
    put32(z, central_size), put32(z, central), put16(z, 0);
    return z;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 200000)
        return 0;
    std::string archive_bytes = one_entry_zip("qm7-signature.txt", data, size);
    zip_error_t error;
    zip_error_init(&error);
    // freep 0 leaves archive_bytes owned here. It outlives the archive, which is discarded at the
    // end.
    zip_source_t *src = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
    zip_t *archive = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        zip_source_free(src);
        zip_error_fini(&error);
        abort();  // the archive above is always well formed
    }
    nac::signature_list list;
    std::string why;
    int rc = nac::read_signature_text(archive, list, why);
    if (rc == 0) {
        // Accepted: the signed content is exactly the entry, and every listed name has its digest.
        if (list.text->len != size || (size && memcmp(list.text->data, data, size) != 0))
            abort();
        // An accepted list has one digest per listed name.
        if (list.order.size() != list.digests.size())
            abort();
    } else if (rc != -4 || why.empty()) {
        // Any rejection must be -4 and carry a reason.
        abort();
    }
    zip_discard(archive);
    zip_error_fini(&error);
    return 0;
}
