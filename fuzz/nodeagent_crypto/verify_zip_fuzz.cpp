// The archive check on arbitrary archive bytes, held in memory: nothing touches the disk. The
// seeds are archives signed under fuzz_ca.pem, so mutations of their payload reach the digest
// checks behind the signature.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "crypto/zip_verify_internal.hpp"

namespace {
certificate_chain_t *trust;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (PEM_to_chain(FUZZ_CA_PEM, &trust) != 0)
        abort();
    zip_verify_set_signer_policy("QPKG", "QM7Signing");  // what the seed signer carries
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *src = zip_source_buffer_create(data, size, 0, &error);
    zip_t *archive = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        zip_source_free(src);
        zip_error_fini(&error);
        return 0;
    }
    char *manifest = nullptr, *why = nullptr;
    int rc = nac::verify_zip_archive(archive, trust, nullptr, nullptr, &manifest, &why);
    if ((rc == 0) != (manifest != nullptr) || (rc == -4 && !why) || (rc != 0 && rc != -4 && rc != -2))
        abort();
    free(manifest);
    free(why);
    zip_discard(archive);
    zip_error_fini(&error);
    return 0;
}
