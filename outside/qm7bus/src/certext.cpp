/*
 * Pulls bus addresses out of an X.509 certificate. cert_items lists every extension by its dotted
 * OID along with the raw value. cert_chain passes the two bus extensions to parse_bus_addresses
 * and parse_bus_groups, which walk the DER with read_tlv and fill one CertAddresses. The resulting
 * chain holds the update agents first, then the groups, then the special addresses. A malformed
 * bus extension, or one that appears twice, makes cert_chain return nullopt for the whole
 * certificate.
 */
#include "certext.hpp"

#include <cstring>

namespace qm7 {

namespace {

// DER body of 1.3.6.1.4.1.61827.2 (the arc of the address kinds), followed by one byte 1..4.
constexpr uint8_t kKindArc[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xe3, 0x03, 0x02};

// body points into the caller's buffer and is valid only as long as that buffer is.
struct Tlv {
    uint8_t tag = 0;
    const uint8_t *body = nullptr;
    size_t len = 0;
};

// Reads one DER element (single-byte tag, definite length) at *p within [*p, end).
bool read_tlv(const uint8_t *&p, const uint8_t *end, Tlv &t) {
    if (end - p < 2)
        return false;
    t.tag = *p++;
    if ((t.tag & 0x1f) == 0x1f)
        return false; // multi-byte tags never occur here
    size_t len = *p++;
    // Long form: the low 7 bits give the number of length bytes, so 0x82 0x01 0x00 gives nb=2 and
    // len=256. At most 4 length bytes are accepted.
    if (len & 0x80) {
        size_t nb = len & 0x7f;
        if (nb == 0 || nb > 4 || static_cast<size_t>(end - p) < nb)
            return false;
        len = 0;
        for (size_t i = 0; i < nb; ++i)
            len = (len << 8) | *p++;
        // Lengths under 128 must use the one-byte short form, so each length has only one accepted
        // encoding.
        if (len < 0x80)
            return false; // not the shortest form
    }
    if (static_cast<size_t>(end - p) < len)
        return false;
    t.body = p;
    t.len = len;
    p += len;
    return true;
}

bool good_name(const Tlv &t) {
    // A UTF8String of 1 to 65535 bytes that contains no zero byte, so the name can also be used as
    // a C string.
    return t.tag == 0x0c && t.len > 0 && t.len <= 0xffff && std::memchr(t.body, 0, t.len) == nullptr;
}

} // namespace

bool parse_bus_addresses(const uint8_t *der, size_t n, CertAddresses &out) {
    const uint8_t *p = der;
    const uint8_t *end = der + n;
    Tlv outer;
    // The value must be exactly one SEQUENCE, with no bytes after it.
    if (!read_tlv(p, end, outer) || outer.tag != 0x30 || p != end)
        return false;
    const uint8_t *q = outer.body;
    const uint8_t *qend = outer.body + outer.len;
    while (q < qend) {
        Tlv entry;
        if (!read_tlv(q, qend, entry) || entry.tag != 0x30)
            return false;
        const uint8_t *e = entry.body;
        const uint8_t *eend = entry.body + entry.len;
        Tlv oid, detail;
        // Each entry is an OID followed by exactly one detail, which must be a NULL or a
        // UTF8String.
        if (!read_tlv(e, eend, oid) || oid.tag != 0x06 || !read_tlv(e, eend, detail) || e != eend)
            return false;
        bool is_null = detail.tag == 0x05 && detail.len == 0;
        if (!is_null && detail.tag != 0x0c)
            return false;
        // An entry with some other OID is skipped, but it has already been checked for correct
        // shape above, so a badly formed unknown entry still fails the whole extension.
        if (oid.len != sizeof kKindArc + 1 || std::memcmp(oid.body, kKindArc, sizeof kKindArc) != 0)
            continue; // a kind this bus does not know gives no address
        switch (oid.body[sizeof kKindArc]) {
        case 1: // the broker
        case 2: // the DM client
            if (!is_null)
                return false;
            // Kinds 1 and 2 both go into the special list, told apart by the second field; neither
            // may carry a name.
            out.special.push_back(Address{1, oid.body[sizeof kKindArc] == 1 ? 1 : 0, {}});
            break;
        case 3: // an update agent by path
            if (is_null || !good_name(detail))
                return false;
            out.uas.push_back(Address{2, 0, std::string(reinterpret_cast<const char *>(detail.body), detail.len)});
            break;
        default: // 4: no address of its own
            break;
        }
    }
    return true;
}

bool parse_bus_groups(const uint8_t *der, size_t n, CertAddresses &out) {
    const uint8_t *p = der;
    const uint8_t *end = der + n;
    Tlv outer;
    // Groups form a SET, and every element in it must be a valid name.
    if (!read_tlv(p, end, outer) || outer.tag != 0x31 || p != end)
        return false;
    const uint8_t *q = outer.body;
    const uint8_t *qend = outer.body + outer.len;
    while (q < qend) {
        Tlv name;
        if (!read_tlv(q, qend, name) || !good_name(name))
            return false;
        out.groups.push_back(Address{3, 0, std::string(reinterpret_cast<const char *>(name.body), name.len)});
    }
    return true;
}

Items cert_items(X509 *cert) {
    Items items;
    int count = X509_get_ext_count(cert);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION *ext = X509_get_ext(cert, i);
        char oid[128];
        // The final argument 1 asks for the numeric dotted form; an OID whose text would not fit
        // the 128-byte buffer is skipped.
        int len = OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
        if (len <= 0 || static_cast<size_t>(len) >= sizeof oid)
            continue;
        const ASN1_OCTET_STRING *v = X509_EXTENSION_get_data(ext);
        items.push_back(Item{oid, std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(v)),
                                              static_cast<size_t>(ASN1_STRING_length(v)))});
    }
    return items;
}

std::optional<Chain> cert_chain(X509 *cert) {
    CertAddresses a;
    bool seen_addr = false, seen_groups = false;
    for (const auto &item : cert_items(cert)) {
        const auto *der = reinterpret_cast<const uint8_t *>(item.value.data());
        if (item.oid == kOidBusAddresses) {
            // A second bus-address or bus-group extension is rejected, as is one that fails to
            // parse.
            if (seen_addr || !parse_bus_addresses(der, item.value.size(), a))
                return std::nullopt; // two of them would be ambiguous
            seen_addr = true;
        } else if (item.oid == kOidBusGroups) {
            if (seen_groups || !parse_bus_groups(der, item.value.size(), a))
                return std::nullopt;
            seen_groups = true;
        }
    }
    Chain c;
    c.insert(c.end(), a.uas.begin(), a.uas.end());
    c.insert(c.end(), a.groups.begin(), a.groups.end());
    c.insert(c.end(), a.special.begin(), a.special.end());
    return c;
}

} // namespace qm7
