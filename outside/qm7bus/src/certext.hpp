// Bus identity of a certificate: the addresses and groups its two private extensions name, and
// its extensions as identity items.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string_view>

#include "wire.hpp"

namespace qm7 {

inline constexpr const char *kOidBusAddresses = "1.3.6.1.4.1.61827.1.6";
inline constexpr const char *kOidBusGroups = "1.3.6.1.4.1.61827.1.7";

struct CertAddresses {
    Chain uas;     // kind 2, in the certificate's order
    Chain groups;  // kind 3
    Chain special; // kind 1: the DM client (0) and/or the broker (1)
};

// Parses the DER value of the bus-address extension (SEQUENCE OF SEQUENCE { OID, NULL | UTF8String })
// into `out`. Kind OIDs other than the four known ones are skipped. false on malformed DER.
[[nodiscard]] bool parse_bus_addresses(const uint8_t *der, size_t n, CertAddresses &out);
// Parses the DER value of the bus-group extension (SET OF UTF8String) into out.groups.
[[nodiscard]] bool parse_bus_groups(const uint8_t *der, size_t n, CertAddresses &out);

// The certificate's bus chain in the order the broker stamps it: update-agent paths, groups, special
// nodes. nullopt when one of the two extensions is malformed.
[[nodiscard]] std::optional<Chain> cert_chain(X509 *cert);
// One item per extension of the certificate (dotted OID, DER value).
Items cert_items(X509 *cert);

} // namespace qm7
