// Pieces of the archive check that the fuzz targets drive directly, without a file on disk.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/zip_verify.h"

namespace nac {

inline constexpr size_t sha512_bytes = 64;

// The parsed signature text: each listed entry with its expected SHA-512, in listing order, and
// the text's exact bytes (the signed content).
struct signature_list {
    std::unordered_map<std::string, std::array<uint8_t, sha512_bytes>> digests;
    std::vector<std::string> order;
    nodeagent_buf_t *text = nullptr;

    signature_list() = default;
    signature_list(const signature_list &) = delete;
    signature_list &operator=(const signature_list &) = delete;
    ~signature_list() { nodeagent_free_buf(text); }
};

// Reads "qm7-signature.txt" of an open archive. 0, or -4 with the reason in error.
[[nodiscard]] int read_signature_text(zip_t *archive, signature_list &list, std::string &error);

// verify_zip_file on an archive that is already open (the caller keeps and closes it).
[[nodiscard]] int verify_zip_archive(zip_t *archive, const certificate_chain_t *trust, zip_signer_check_fn signer_check,
                                     void *signer_check_data, char **manifest_out, char **error_out);

}  // namespace nac
