// Signed update archives for tests, built with libzip and signed with `openssl smime -sign -binary
// -outform DER` by the test CA's signers (crypto_fixtures.sh).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto_fixture.hpp"

namespace crypto_test {

extern const char *const sha512_oid;
// The manifest of the default archive.
extern const std::string manifest;

std::string base64(const std::string &bytes);

struct entry {
    std::string name, content;
};

// What goes into one test archive. `listed` names the entries of the signature text (with their
// content's digest); the text is signed by `signer` unless p7 is given.
struct archive_spec {
    std::vector<entry> entries{{"manifest.xml", manifest}, {"payload.bin", random_text(40000)}, {"dir/", ""}};
    std::vector<entry> listed = {entries[0], entries[1]};
    std::string oid = sha512_oid;
    std::string eol = "\n";
    std::string extra_text;          // appended to the signature text
    std::string signer = "signer-good";
    std::optional<std::string> text; // replaces the generated signature text
    std::optional<std::string> p7;   // replaces the signature
    std::optional<std::string> signed_text;  // what the signer signs, when not the text itself
    bool with_text = true, with_p7 = true;
};

std::string signature_text(const archive_spec &a);
std::string sign(const std::string &dir, const std::string &text, const std::string &signer);
// Builds the archive in a new scratch directory; its path.
std::string build(const archive_spec &a);

}  // namespace crypto_test
