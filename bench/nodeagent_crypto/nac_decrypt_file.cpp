// Decrypts one file in place with the download cipher and prints the SHA-256 of the plaintext:
//   nac_decrypt_file FILE KEY-HEX [LENGTH]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto/nac_cipher.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s FILE KEY-HEX [LENGTH]\n", argv[0]);
        return 2;
    }
    std::string key;
    for (const char *p = argv[2]; p[0] && p[1]; p += 2)
        key += char(std::stoi(std::string(p, 2), nullptr, 16));
    nodeagent_buf_t buf = {};
    buf.data = key.data();
    buf.len = buf.cap = uint32_t(key.size());
    nac_cipher_t *cipher = nullptr;
    if (nac_cipher_new("AES/CTR/NoPadding", &buf, &cipher, nullptr) != 0)
        return 1;
    uint8_t digest[32];
    int64_t length = argc > 3 ? atoll(argv[3]) : -1;
    int rc = nac_cipher_decrypt_file(cipher, digest, argv[1], length, nullptr, nullptr);
    nac_cipher_free(cipher);
    if (rc != 0)
        return 1;
    for (uint8_t b : digest)
        printf("%02x", b);
    printf("\n");
    return 0;
}
