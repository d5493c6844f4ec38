// Reading the PEM files an operator names on the command line of buscli and qm7broker.
#pragma once

#include <cstddef>
#include <string>

namespace qm7 {

// Largest certificate, key or CA file read: a CA bundle of a few hundred certificates fits.
inline constexpr size_t kMaxPemFileBytes = 1024 * 1024;

// The whole text of a regular file of at most kMaxPemFileBytes, opened without blocking: a FIFO, a
// device or a huge file in its place is refused at once. false with *why set ("PATH: reason").
bool read_pem_file(const std::string &path, std::string *text, std::string *why);

} // namespace qm7
