// nodeagent_parse_pkcs12 over any bytes and password. Input: one byte n, then the password (n bytes;
// n = 255: no password), then the PKCS#12 data. A failed parse must leave the out-pointers alone; a
// successful one hands over records that are freed here (the leak check sees the rest).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "nodeagent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const size_t n = data[0] == 255 ? 0 : data[0];
    if (size < 1 + n)
        return 0;
    const std::string password(reinterpret_cast<const char *>(data + 1), n);
    std::string der(reinterpret_cast<const char *>(data + 1 + n), size - 1 - n);
    nodeagent_buf_t p12{};
    p12.data = der.data();
    p12.len = p12.cap = static_cast<uint32_t>(der.size());
    certificate_chain_t sentinel{};
    crypto_key_t sentinel_key{};
    certificate_chain_t *cert = &sentinel, *cas = &sentinel;
    crypto_key_t *key = &sentinel_key;
    const int rc = nodeagent_parse_pkcs12(&p12, data[0] == 255 ? nullptr : password.c_str(), &cert, &cas, &key);
    if (rc != 0) {
        if (cert != &sentinel || cas != &sentinel || key != &sentinel_key)
            abort();
        return 0;
    }
    for (const certificate_chain_t *c = cert; c; c = c->next)
        if (!c->data || !c->length)
            abort();
    free_certificate_chain(cert);
    free_certificate_chain(cas);
    free_crypto_key(key);
    // The same input once more without outputs: everything is freed inside.
    if (nodeagent_parse_pkcs12(&p12, data[0] == 255 ? nullptr : password.c_str(), nullptr, nullptr, nullptr) != 0)
        abort();
    return 0;
}
