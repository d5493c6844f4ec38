// Certificate checks before the supervisor starts, and the renewal of an expired local root CA.
#pragma once

#include <string>

namespace eolk {

// The certificate must be within its validity (and, with check_ca_date, the CA too) and verify
// against the CA file; the key is checked against the certificate for the log only. 0 or -1.
[[nodiscard]] int check_certificate(const std::string &cert, const std::string &ca, const std::string &key,
                                    bool check_ca_date);

// Renews <data>/InVehicle-Certs/pki/certs/ca/ca.pem when it is outside its validity (the old file
// kept as ca.pem.orig). 0 when it was valid, 1 when renewed, -1 when it could not be renewed.
[[nodiscard]] int renew_ca_if_expired(const std::string &data_dir);

// Checks every issued certificate against the CA and the broker certificate of the tree against its
// CA bundle. 0 or -1.
[[nodiscard]] int verify_unit_certs(const std::string &data_dir);

}  // namespace eolk
