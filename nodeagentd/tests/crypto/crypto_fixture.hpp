// Shared fixtures of the crypto tests: a test PKI made once per test program with the openssl
// tool, scratch directories, and small file and process helpers.
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

namespace crypto_test {

// Directory holding the PKI of crypto_fixtures.sh (made on first use, removed at exit).
const std::string &pki();
std::string pki_file(const std::string &name);

// A new empty directory for one test (removed at exit).
std::string scratch_dir();

// Runs a shell command; returns its exit status (-1 when it could not run).
int sh(const std::string &command);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
std::string random_text(size_t n);

// A TCP socket bound to an ephemeral loopback port (stored in port), listening when asked.
int loopback_listener(int &port, bool listening);

// The DER bytes of the first certificate of a PEM file.
std::string cert_der(const std::string &pem_path);

std::string hex(const std::string &bytes);
std::string sha256(const std::string &bytes);
std::string sha512(const std::string &bytes);

}  // namespace crypto_test
