// The per-node CA configuration file (ca.conf) with the bus-address and bus-group extensions.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "certkit.h"
#include "ck_internal.h"

#ifndef CERTKIT_LOCALITY
#error "CERTKIT_LOCALITY must be set by the build"
#endif

using namespace certkit;

namespace {

// Writes the OpenSSL configuration that signs one bus node's certificate. It holds fixed ca and
// req sections with the pki directory and validity days put in, a usr_cert extension built from
// bus addresses, an optional group extension, and a dn section. Each address is a
// SEQUENCE:address_seq_N line plus an [address_seq_N] section holding an identifier from
// kOidFormats and either a UTF8String path or NULL; each group is a UTF8String line. The builders
// share one counter that numbers every fN field, and they collect lines in line_list buffers that
// create_ca_conf_file joins and writes at once.
const char *const kOidFormats[] = {
    "f%d=OID:1.3.6.1.4.1.61827.2.1",  // broker
    "f%d=OID:1.3.6.1.4.1.61827.2.2",  // DM client
    "f%d=OID:1.3.6.1.4.1.61827.2.3",  // update agent
    "f%d=OID:1.3.6.1.4.1.61827.2.4",  // node without an address of its own
};
// Indices into kOidFormats, passed to add_address as kind.
enum { kOidBroker, kOidClient, kOidAgent, kOidPlain };

// Fails once CERTKIT_CONF_LINES lines are stored or when the copy cannot be made. On success the
// copy takes the next free slot and count grows by one.
int append_line(char **lines, int *count, std::string line) {
    if (!lines || !count || *count < 0 || *count >= CERTKIT_CONF_LINES)
        return -1;
    char *p = dup_cstr(line);
    if (!p)
        return -1;
    lines[(*count)++] = p;
    return 0;
}

// Frees the first count entries when it goes out of scope, including on every early return in
// create_ca_conf_file.
struct line_list {
    char *lines[CERTKIT_CONF_LINES] = {};
    int count = 0;
    ~line_list() {
        for (int i = 0; i < count; ++i)
            free(lines[i]);
    }
};

// With counter at 1 and no ua, this writes f1=SEQUENCE:address_seq_1 to addr and [address_seq_1],
// f2=OID:... and f3=NULL to detail, leaving counter at 4.
int add_address(line_list &addr, line_list &detail, int kind, const char *ua, int &counter) {
    if (create_bus_addresses(addr.lines, &addr.count, &counter) != 0 ||
        create_bus_address_details(detail.lines, &detail.count, kOidFormats[kind], &counter) != 0)
        return -1;
    return ua ? create_bus_address_detail_ua(detail.lines, &detail.count, ua, &counter)
              : append_bus_address_detail_null(detail.lines, &detail.count, &counter);
}

// Ends with [ CA_default ] still open, so the dir line appended next belongs to that section.
const char kConfHead[] = R"(#
# Certificate configuration of one bus node.
#

HOME			= .
oid_section		= new_oids

[ new_oids ]
tsa_policy1 = 1.2.3.4.1
tsa_policy2 = 1.2.3.4.5.6
tsa_policy3 = 1.2.3.4.5.7

####################################################################
[ ca ]
default_ca	= CA_default		# The default ca section

####################################################################
[ CA_default ]

)";

}  // namespace

extern "C" {

int create_bus_addresses(char **lines, int *count, int *counter) {
    if (!counter)
        return -1;
    char buf[52];
    // A line that would not fit buf is refused rather than cut short.
    if (snprintf(buf, sizeof buf, "f%d=SEQUENCE:address_seq_%d", *counter, *counter) >= static_cast<int>(sizeof buf))
        return -1;
    if (append_line(lines, count, buf) != 0)
        return -1;
    ++*counter;
    return 0;
}

int create_bus_address_details(char **lines, int *count, const char *oid_fmt, int *counter) {
    if (!counter || !oid_fmt || !count)
        return -1;
    int kind = -1;
    // oid_fmt must equal one of the kOidFormats strings. The string later used as a printf format
    // is therefore always one of these four.
    for (int i = 0; i < 4; ++i)
        if (strcmp(oid_fmt, kOidFormats[i]) == 0)
            kind = i;
    // Room for both lines is checked first, so the header is not stored without its identifier
    // line because slots ran out.
    if (kind < 0 || *count + 2 > CERTKIT_CONF_LINES)
        return -1;
    char head[29];
    // counter - 1 is used because create_bus_addresses already moved counter past the SEQUENCE
    // line that names this section; the two calls must come in that order.
    if (snprintf(head, sizeof head, "[address_seq_%d]", *counter - 1) >= static_cast<int>(sizeof head))
        return -1;
    char line[64];
    snprintf(line, sizeof line, kOidFormats[kind], *counter);
    if (append_line(lines, count, head) != 0 || append_line(lines, count, line) != 0)
        return -1;
    ++*counter;
    return 0;
}

int append_bus_address_detail_null(char **lines, int *count, int *counter) {
    if (!counter)
        return -1;
    if (append_line(lines, count, "f" + std::to_string(*counter) + "=NULL") != 0)
        return -1;
    ++*counter;
    return 0;
}

int create_bus_address_detail_ua(char **lines, int *count, const char *path, int *counter) {
    // The path follows UTF8String: unquoted, so conf_value_ok must accept it first.
    if (!counter || !path || !conf_value_ok(path))
        return -1;
    if (append_line(lines, count, "f" + std::to_string(*counter) + "=UTF8String:" + path) != 0)
        return -1;
    ++*counter;
    return 0;
}

int create_bus_group_addresses(char **lines, int *count, const char *group, int *counter) {
    if (!counter || !group || !conf_value_ok(group))
        return -1;
    if (append_line(lines, count, "f" + std::to_string(*counter) + "=UTF8String:" + group) != 0)
        return -1;
    ++*counter;
    return 0;
}

// Returns 0 once the whole text is written and flushed, -1 otherwise. fopen with "w" truncates
// first, so a later failure leaves the file empty or partial.
int create_ca_conf_file(const char *path, const char *certs, const char *days, const char *label, int nodeagent,
                        int broker, char **ua_paths, int ua_count, char **groups, int group_count) {
    return c_boundary(-1, [&]() -> int {
        if (!path || !certs || !days)
            return -1;
        file_ptr f(fopen(path, "w"));
        if (!f) {
            printf("Failed to open file %s, error: %s", path, strerror(errno));
            return -1;
        }
        if (chkdirp(path) != 0) {
            printf("Failed to create directory for ca config file at %s\n", path);
            return -1;
        }
        // Every value below lands in an OpenSSL configuration: one value must never make more lines,
        // comments or variable expansions.
        bool values_ok = conf_value_ok(certs) && conf_value_ok(days) && (!label || conf_value_ok(label));
        for (int i = 0; values_ok && ua_paths && i < ua_count; ++i)
            values_ok = ua_paths[i] && conf_value_ok(ua_paths[i]);
        for (int i = 0; values_ok && groups && i < group_count; ++i)
            values_ok = groups[i] && conf_value_ok(groups[i]);
        if (!values_ok) {
            CK_ERR("Refusing a value unfit for %s", path);
            return -1;
        }
        // Negative counts, or a count without its array, are refused before any address is built.
        if (ua_count < 0 || group_count < 0 || (ua_count && !ua_paths) || (group_count && !groups))
            return -1;

        line_list addr, detail, grp;
        int counter = 1;
        // made counts client, broker and agent addresses. When there are none, one kOidPlain
        // address is added, so bus_addresses is never empty.
        int made = 0;
        if (nodeagent) {
            if (add_address(addr, detail, kOidClient, nullptr, counter) != 0)
                return -1;
            ++made;
        }
        if (broker) {
            if (add_address(addr, detail, kOidBroker, nullptr, counter) != 0)
                return -1;
            ++made;
        }
        for (int i = 0; i < ua_count; ++i) {
            if (add_address(addr, detail, kOidAgent, ua_paths[i], counter) != 0)
                return -1;
            ++made;
        }
        if (!made && add_address(addr, detail, kOidPlain, nullptr, counter) != 0)
            return -1;
        // Groups follow all addresses on the same counter: after a single plain address ends at 4,
        // the first group becomes f4=UTF8String:<group>.
        for (int i = 0; i < group_count; ++i)
            if (create_bus_group_addresses(grp.lines, &grp.count, groups[i], &counter) != 0)
                return -1;

        std::string o = kConfHead;
        // certs is the pki directory. Every $dir path below resolves under it, for example the CA
        // key at $dir/ca/ca_private.pem.
        o += std::string("dir\t\t= ") + certs + "\t\t# Where everything is kept\n";
        o += R"(certs		= $dir/issued_certs		# Where the issued certs are kept
crl_dir		= $dir/crl		# Where the issued crl are kept
database	= $dir/ca/index.txt	# database index file.
unique_subject	= no			# Set to 'no' to allow creation of
					# several certs with same subject.
new_certs_dir	= $dir/issued_certs		# default place for new certs.

certificate	= $dir/ca/ca.pem 	# The CA certificate
serial		= $dir/ca/serial 		# The current serial number
crlnumber	= $dir/crlnumber	# the current crl number
					# must be commented out to leave a V1 CRL
crl		= $dir/crl.pem 		# The current CRL
private_key	= $dir/ca/ca_private.pem # The private key

x509_extensions	= usr_cert		# The extensions to add to the cert

name_opt 	= ca_default		# Subject Name options
cert_opt 	= ca_default		# Certificate field options

)";
        // days arrives as text, so a value of 365 is written as default_days = 365.
        o += std::string("default_days\t= ") + days + "\t\t\t# how long to certify for\n";
        o += R"(default_crl_days= 30			# how long before next CRL
default_md	= default		# use public key default MD
preserve	= no			# keep passed DN ordering

policy		= policy_match

[ policy_match ]
countryName		= optional
stateOrProvinceName	= optional
organizationName	= optional
organizationalUnitName	= optional
commonName		= supplied
emailAddress		= optional

[ policy_anything ]
countryName		= optional
stateOrProvinceName	= optional
localityName		= optional
organizationName	= optional
organizationalUnitName	= optional
commonName		= supplied
emailAddress		= optional

####################################################################
[ req ]
default_bits		= 2048
default_md		= sha1
default_keyfile 	= privkey.pem
x509_extensions	= v3_ca	# The extensions to add to the self signed cert
prompt			= no
distinguished_name	= dn
req_extensions		= ext
string_mask = utf8only
req_extensions = v3_req # The extensions to add to a certificate request

[ req_distinguished_name ]
countryName			= Country Name (2 letter code)
countryName_default		= XX
countryName_min			= 2
countryName_max			= 2
stateOrProvinceName		= State or Province Name (full name)
localityName			= Locality Name (eg, city)
localityName_default		= Default City
0.organizationName		= Organization Name (eg, company)
0.organizationName_default	= Default Company Ltd
organizationalUnitName		= Organizational Unit Name (eg, section)
commonName			= Common Name (eg, your name or your server\'s hostname)
commonName_max			= 64
emailAddress			= Email Address
emailAddress_max		= 64

[ req_attributes ]
challengePassword		= A challenge password
challengePassword_min		= 4
challengePassword_max		= 20
unstructuredName		= An optional company name

[ usr_cert ]
basicConstraints=CA:FALSE
# nsCertType			= server
# keyUsage = nonRepudiation, digitalSignature, keyEncipherment
nsComment			= "Vantrelli device cert"
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer
# subjectAltName=email:copy
1.3.6.1.4.1.61827.1.6=ASN1:SEQUENCE:bus_addresses
)";
        // The group extension is declared only when a group line exists; the [ bus_groups ]
        // section below is written even when empty.
        if (grp.count)
            o += "1.3.6.1.4.1.61827.1.7=ASN1:SET:bus_groups\n";
        o += "# nsCaRevocationUrl		= http://www.domain.dom/ca-crl.pem\n\n[ bus_addresses ]\n";
        for (int i = 0; i < addr.count; ++i)
            o += std::string(addr.lines[i]) + "\n";
        o += "\n";
        for (int i = 0; i < detail.count; ++i)
            o += std::string(detail.lines[i]) + "\n";
        o += "\n[ bus_groups ]\n";
        for (int i = 0; i < grp.count; ++i)
            o += std::string(grp.lines[i]) + "\n";
        o += R"(
[ v3_req ]
basicConstraints = CA:FALSE
keyUsage = nonRepudiation, digitalSignature, keyEncipherment

[ v3_ca ]
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always,issuer
basicConstraints = CA:true

[ crl_ext ]
authorityKeyIdentifier=keyid:always

[ proxy_cert_ext ]
basicConstraints=CA:FALSE
nsComment			= "OpenSSL Generated Certificate"
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer

[dn]
#CN = $cn
#OU = $group
)";
        // With a label, the dn gets CN = label; without one, a fixed dn with no CN line is
        // written. CERTKIT_LOCALITY comes from the build, which fails when it is not set.
        if (label) {
            o += std::string("CN = ") + label + "\n";
            o += "OU = qm7bus\nO = Vantrelli\nL = " CERTKIT_LOCALITY "\nC = DE\n";
        } else {
            o += "OU = qm7_device\nO = Koravex\nL = " CERTKIT_LOCALITY "\nC = DE\n\nDC = Vantrelli Orvix\n";
        }
        o += "\n[ext]\n";
        // The text goes out in one fwrite and is then flushed, so a short write or a failed flush
        // returns -1.
        if (fwrite(o.data(), 1, o.size(), f.get()) != o.size() || fflush(f.get()) != 0)
            return -1;
        return 0;
    });
}

}  // extern "C"
