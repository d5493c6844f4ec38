// The ECU configuration file: an XML file with one `config` element per ECU, read into ecu_config
// records with libxml2's tree API.
#include "ecu_config.h"
#include "nm_port.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Owns one libxml2 string and frees it when the scope ends, also when an EntryFault unwinds past
// it; copying is deleted so that no string is freed twice.
struct XmlText {
    xmlChar *p;
    explicit XmlText(xmlChar *v) : p(v) {}
    ~XmlText() { xmlFree(p); }
    XmlText(const XmlText &) = delete;
    XmlText &operator=(const XmlText &) = delete;
    const char *c() const { return reinterpret_cast<const char *>(p); }
};

// Lets a unique_ptr free the parsed document on every return from ParsingXMLFile.
struct DocDeleter {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

// Only element nodes match, so the text and comment nodes between elements are skipped by every
// caller.
bool named(const xmlNode *n, const char *name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// Unsigned number in base 10 or 16 (optional 0x for 16); reading stops at the first non-digit; a
// text without a leading digit is 0; a wider number keeps its low-order bits.
uint64_t number(const char *s, int base) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
        ++s;
    // The 0x is skipped only when a hex digit follows it, so "0x" alone reads as 0 from its
    // leading '0'.
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit(static_cast<unsigned char>(s[2])))
        s += 2;
    uint64_t v = 0;
    for (;; ++s) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            break;
        // Example, "7E0" in base 16: 7, then 7*16+14 = 126, then 126*16+0 = 2016 (0x7E0).
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

// Any other character counts as 0, so "G1" reads as byte 0x01.
int nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// Two characters per byte, high nibble first; a last odd digit is not counted.
std::string hex_bytes(const char *s) {
    // Example: "10F" gives n = 1 and the single byte 0x10; "0x12" gives 0x00 then 0x12, since 'x'
    // counts as 0.
    std::string out;
    size_t n = strlen(s) / 2;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back(static_cast<char>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1])));
    return out;
}

// What version_source points to depends on version_method: a linked list of requests for UDS, one
// allocation otherwise. It is reset to null, so a second call frees nothing.
void free_version_source(ecu_config *e) {
    if (e->version_method == VERSION_METHOD_UDS) {
        for (auto *r = static_cast<version_request *>(e->version_source); r;) {
            auto *next = r->next;
            free(r->req);
            free(r);
            r = next;
        }
    } else {
        free(e->version_source);
    }
    e->version_source = nullptr;
}

// Frees the settings and their frame without touching a socket or timer, so it fits only settings
// whose port is not open; free_config_parser closes the port first.
void discard_nm(ecu_config *e) {
    if (!e->nm)
        return;
    free(e->nm->frame);
    free(e->nm);
    e->nm = nullptr;
}

// Releases what the parser gave a record that never reached the list.
void free_unlisted(ecu_config *e) {
    free_version_source(e);
    discard_nm(e);
    free(e->extract_path);
    free(e->atomic_name);
    pthread_mutex_destroy(&e->lock);
    free(e);
}

// A file-refusing fault in one entry, named by the ECU when its name is known.
struct EntryFault {
    std::string what;
};

// The record is zeroed by calloc, so its name is empty until a name element has been read.
const char *entry_name(const ecu_config *e) { return e->name[0] ? e->name : "(unnamed)"; }

void read_uds(ecu_config *e, const xmlNode *uds) {
    e->version_method = VERSION_METHOD_UDS;
    // A pointer to the last next field appends each SEQ in document order without walking the
    // list; version_source itself serves as the list head.
    version_request **tail = reinterpret_cast<version_request **>(&e->version_source);
    for (const xmlNode *c = uds->children; c; c = c->next) {
        if (!named(c, "SEQ"))
            continue;
        XmlText t(xmlNodeListGetString(c->doc, c->children, 1));
        if (!t.p)
            continue;
        std::string bytes = hex_bytes(t.c());
        // r->len is a uint8_t, so 255 bytes is the most a request can carry.
        if (bytes.size() > 255)
            throw EntryFault{"SEQ longer than 255 bytes"};
        auto *r = static_cast<version_request *>(calloc(1, sizeof(version_request)));
        // One byte more than the request so that an empty SEQ still gets a buffer. On failure the
        // requests read so far stay and the entry is still listed.
        if (!r || !(r->req = static_cast<uint8_t *>(malloc(bytes.size() + 1)))) {
            free(r);
            FA_LOG(FA_LOG_ERR, "Memory Allocation failed\n");
            return;
        }
        memcpy(r->req, bytes.data(), bytes.size());
        r->len = static_cast<uint8_t>(bytes.size());
        *tail = r;
        tail = &r->next;
    }
}

void read_j1939(ecu_config *e, const xmlNode *j) {
    e->version_method = VERSION_METHOD_J1939;
    // Attached before any child is read, so free_unlisted releases it when a fault is thrown
    // below.
    auto *v = static_cast<j1939_version *>(calloc(1, sizeof(j1939_version)));
    if (!v) {
        FA_LOG(FA_LOG_ERR, "Memory Allocation failed\n");
        return;
    }
    e->version_source = v;
    for (const xmlNode *c = j->children; c; c = c->next) {
        bool canid = named(c, "CANID"), byte_no = named(c, "BYTE_NO");
        if (!canid && !byte_no)
            continue;
        XmlText t(xmlNodeListGetString(c->doc, c->children, 1));
        if (!t.p)
            continue;
        if (canid) {
            // CANID is hexadecimal, BYTE_NO decimal.
            v->can_id = static_cast<uint32_t>(number(t.c(), 16));
            continue;
        }
        // Example: "3::4:5" gives count 3 and byte_no {3, 4, 5}, since empty fields between colons
        // are skipped; a ninth position throws. Each value keeps its low 8 bits, so 300 becomes
        // 44.
        for (const char *p = t.c(); *p;) {
            const char *end = strchr(p, ':');
            size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
            if (n > 0) {
                if (v->count >= J1939_MAX_POSITIONS)
                    throw EntryFault{"BYTE_NO holds more than 8 positions"};
                v->byte_no[v->count++] = static_cast<uint8_t>(number(std::string(p, n).c_str(), 10));
            }
            p += n;
            if (*p == ':')
                ++p;
        }
    }
}

void read_get_version(ecu_config *e, const xmlNode *gv) {
    for (const xmlNode *c = gv->children; c; c = c->next) {
        bool uds = named(c, "UDS"), j1939 = named(c, "J1939");
        if (!uds && !j1939)
            continue;
        // The method stays set once read, so a second UDS or J1939 element, even in a second
        // GET-VERSION element, refuses the entry.
        if (e->version_method != VERSION_METHOD_NONE)
            throw EntryFault{"more than one version source"};
        if (uds)
            read_uds(e, c);
        else
            read_j1939(e, c);
    }
}

void read_nm(ecu_config *e, const xmlNode *nm) {
    for (const xmlNode *c = nm->children; c; c = c->next) {
        bool frame = named(c, "NM-FRAME"), period = named(c, "TIME-PERIOD"), canid = named(c, "NM-CANID");
        if (!frame && !period && !canid)
            continue;
        XmlText t(xmlNodeListGetString(c->doc, c->children, 1));
        if (!t.p)
            continue;
        if (frame) {
            // Each NM-FRAME replaces earlier settings; "NONE" leaves none and ends reading the
            // rest of the NM element.
            discard_nm(e);
            if (strcmp(t.c(), "NONE") == 0) {
                FA_LOG(FA_LOG_DBG, "NM Frame not required\n");
                return;
            }
            FA_LOG(FA_LOG_DBG, "NM Frame Required\n");
            std::string bytes = hex_bytes(t.c());
            auto *s = static_cast<nm_settings *>(calloc(1, sizeof(nm_settings)));
            // A frame shorter than 8 bytes is padded with zero bytes: the frame always sends 8.
            uint8_t *fb = static_cast<uint8_t *>(calloc(bytes.size() > NM_FRAME_BYTES ? bytes.size() : NM_FRAME_BYTES, 1));
            if (!s || !fb) {
                free(s);
                free(fb);
                FA_LOG(FA_LOG_ERR, "NM Memory Allocation Failed\n");
                return;
            }
            // A frame longer than 8 bytes is kept whole, though only the first NM_FRAME_BYTES are
            // sent.
            memcpy(fb, bytes.data(), bytes.size());
            s->frame = fb;
            // -1 marks the socket and timer as not opened, so close_nm_port closes neither.
            s->sock = -1;
            s->timer.fd = -1;
            e->nm = s;
            continue;
        }
        if (!e->nm)
            continue;  // before NM-FRAME: nothing to apply it to
        if (period) {
            e->nm->period = number(t.c(), 10);
            // A zero period drops all NM settings for the entry, but the entry itself is kept.
            if (e->nm->period == 0) {
                FA_LOG(FA_LOG_ERR, "Time Period must be greater than 0\n");
                discard_nm(e);
                return;
            }
        } else {
            e->nm->can_id = static_cast<uint32_t>(number(t.c(), 16));
            FA_LOG(FA_LOG_DBG, "%x\n", e->nm->can_id);
            if (e->nm->can_id == 0) {
                FA_LOG(FA_LOG_ERR, "Request ID must be greater than 0\n");
                discard_nm(e);
                return;
            }
        }
    }
    // A period or identifier left out would send nothing or send on identifier 0.
    if (e->nm && e->nm->period == 0) {
        FA_LOG(FA_LOG_ERR, "Time Period must be greater than 0\n");
        discard_nm(e);
    } else if (e->nm && e->nm->can_id == 0) {
        FA_LOG(FA_LOG_ERR, "Request ID must be greater than 0\n");
        discard_nm(e);
    }
}

// Handles one element of an entry. false: out of memory, the rest of the entry is not read.
bool read_element(ecu_config *e, const xmlNode *n) {
    const char *name = reinterpret_cast<const char *>(n->name);
    if (strcmp(name, "GET-VERSION") == 0) {
        read_get_version(e, n);
        return true;
    }
    if (strcmp(name, "NM") == 0) {
        read_nm(e, n);
        return true;
    }
    // Null for an element without text.
    XmlText t(xmlNodeListGetString(n->doc, n->children, 1));
    if (strcmp(name, "PKG-EXTRACT-PATH") == 0) {
        if (!t.p) {
            FA_LOG(FA_LOG_DBG, "WARN: Path Not defined, UA will use default path!!\n");
            return true;
        }
        char *copy = strdup(t.c());
        if (!copy)
            return false;
        // A later PKG-EXTRACT-PATH replaces an earlier one; the old path is freed only after the
        // copy succeeds.
        free(e->extract_path);
        e->extract_path = copy;
        FA_LOG(FA_LOG_DBG, "Extract Path: %s\n", copy);
        return true;
    }
    if (strcmp(name, "ATOMIC-UPDATE") == 0) {
        // Cleared first, so a later empty ATOMIC-UPDATE removes a name set by an earlier one.
        free(e->atomic_name);
        e->atomic_name = nullptr;
        if (!t.p) {
            FA_LOG(FA_LOG_WARN,
                   "skipping ATOMIC_UPDATE node, as present in XML but dont have any handler name\n");
            return true;
        }
        if (!(e->atomic_name = strdup(t.c()))) {
            FA_LOG(FA_LOG_ERR, "Memory Allocation failed!!\n");
            return false;
        }
        FA_LOG(FA_LOG_DBG, "Atomic Handler: %s\n", e->atomic_name);
        return true;
    }
    // Empty elements from here on, and unknown element names further down, change nothing and let
    // reading go on.
    if (!t.p)
        return true;
    const char *s = t.c();
    if (strcmp(name, "name") == 0)
        strcpy_s(e->name, s, sizeof e->name);
    else if (strcmp(name, "ReqID") == 0)
        e->can.req_id = static_cast<uint32_t>(number(s, 16));
    else if (strcmp(name, "RespID") == 0)
        e->can.resp_id = static_cast<uint32_t>(number(s, 16));
    else if (strcmp(name, "candev") == 0)
        strcpy_s(e->can.ifname, s, sizeof e->can.ifname);
    else if (strcmp(name, "bsize") == 0)
        e->can.block_size = static_cast<uint8_t>(number(s, 16));
    else if (strcmp(name, "stime") == 0)
        e->can.stmin = static_cast<uint8_t>(number(s, 16));
    else if (strcmp(name, "txdl") == 0) {
        // txdl applies only to CANFD entries; the protocol is already set, since read_entry reads
        // the mode before any element.
        if (e->protocol == PROTOCOL_CANFD)
            e->can.tx_dl = static_cast<uint8_t>(number(s, 10));
    } else if (strcmp(name, "VERSION-LENGTH") == 0)
        e->version_length = static_cast<uint8_t>(number(s, 10));
    else if (strcmp(name, "ROLLBACK-WAIT-TIME") == 0)
        e->rollback_wait = static_cast<uint32_t>(number(s, 10));
    else if (strcmp(name, "REQ-RETRY-COUNT") == 0)
        e->retry_count = static_cast<uint8_t>(number(s, 10));
    else if (strcmp(name, "CHECK-VERSION-POST-INSTALL") == 0)
        e->check_version = strcasecmp(s, "true") == 0 ? 1 : 0;
    else if (strcmp(name, "CHECK-VERSION-WAIT_TIME") == 0)
        e->check_version_wait = static_cast<uint8_t>(number(s, 10));
    else if (strcmp(name, "SEC-LIB-PATH") == 0) {
        // On a failed expansion sec_lib_flag stays 0 and no library path is set.
        char *expanded = expand_values_if_any(s);
        if (expanded) {
            snprintf(e->sec_lib_path, sizeof e->sec_lib_path, "%s/libecusecalgo.so", expanded);
            e->sec_lib_flag = 1;
            free(expanded);
        }
    } else if (strcmp(name, "PRE-PROGRAMMING-REQ-ID") == 0)
        e->pre_req_id = static_cast<uint32_t>(number(s, 16));
    else if (strcmp(name, "PRE-PROGRAMMING-RESP-ID") == 0)
        e->pre_resp_id = static_cast<uint32_t>(number(s, 16));
    else if (strcmp(name, "POST-PROGRAMMING-REQ-ID") == 0)
        e->post_req_id = static_cast<uint32_t>(number(s, 16));
    else if (strcmp(name, "POST-PROGRAMMING-RESP-ID") == 0)
        e->post_resp_id = static_cast<uint32_t>(number(s, 16));
    return true;
}

// Walks to the end each time so that entries keep the order of the file.
void append(ecu_config **list, ecu_config *e) {
    while (*list)
        list = &(*list)->next;
    *list = e;
}

// One entry: the mode element and every element after it in its config element. 0 or -1.
int read_entry(const xmlNode *mode, ecu_config **list) {
    // The mode text must be exactly "CAN" or "CANFD"; anything else, or an empty mode, refuses the
    // entry and with it the file.
    XmlText t(xmlNodeListGetString(mode->doc, mode->children, 1));
    int32_t protocol;
    if (t.p && strcmp(t.c(), "CAN") == 0)
        protocol = PROTOCOL_CAN;
    else if (t.p && strcmp(t.c(), "CANFD") == 0)
        protocol = PROTOCOL_CANFD;
    else {
        FA_LOG(FA_LOG_ERR, "Invalid Mode type\n");
        FA_LOG(FA_LOG_ERR, "Please Contact Vantrelli for support!!\n");
        return -1;
    }
    auto *e = static_cast<ecu_config *>(calloc(1, sizeof(ecu_config)));
    if (!e) {
        FA_LOG(FA_LOG_ERR, "Memory Allocation failed\n");
        return -1;
    }
    e->protocol = protocol;
    // -1 means no transport, so free_config_parser calls transport_deinit only for an opened one.
    e->conn = -1;
    pthread_mutex_init(&e->lock, nullptr);
    try {
        // Only siblings after the mode element are read; elements before it belong to no entry,
        // and other mode elements are skipped.
        for (const xmlNode *n = mode->next; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE || named(n, "mode"))
                continue;
            // Out of memory stops reading, but the entry read so far is still appended.
            if (!read_element(e, n))
                break;
        }
    } catch (const EntryFault &f) {
        FA_LOG(FA_LOG_ERR, "ECU %s: %s, configuration refused\n", entry_name(e), f.what.c_str());
        free_unlisted(e);
        return -1;
    } catch (const std::bad_alloc &) {
        FA_LOG(FA_LOG_ERR, "Memory Allocation failed\n");
        free_unlisted(e);
        return -1;
    }
    append(list, e);
    return 0;
}

}  // namespace

// Entries are appended to whatever *list already holds; entries appended before a refused one stay
// on the list for the caller to free.
extern "C" int ParsingXMLFile(const char *path, ecu_config **list) {
    if (!path || !list) {
        FA_LOG(FA_LOG_ERR, "No Such file or directory\n");
        return -1;
    }
    if (!check_file_existance(path)) {
        FA_LOG(FA_LOG_ERR, "%s not present\n", path);
        return -1;
    }
    // libxml2 is set up once for the process and never cleaned up here: another thread may parse.
    xmlInitParser();
    std::unique_ptr<xmlDoc, DocDeleter> doc(
        xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        FA_LOG(FA_LOG_ERR, "%s is not well-formed XML\n", path);
        return -1;
    }
    // Entity declarations could expand a short file into gigabytes when element texts are read; a
    // configuration file has no use for them (the predefined entities and character references need none).
    const xmlDtd *dtd = doc->intSubset;
    if (dtd && (dtd->entities || dtd->pentities)) {
        FA_LOG(FA_LOG_ERR, "%s declares entities: refused\n", path);
        return -1;
    }
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!root) {
        FA_LOG(FA_LOG_ERR, "%s has no root element\n", path);
        return -1;
    }
    // Only config elements directly under the root are read, and only mode elements directly
    // inside them start entries.
    for (const xmlNode *cfg = root->children; cfg; cfg = cfg->next) {
        if (!named(cfg, "config"))
            continue;
        for (const xmlNode *n = cfg->children; n; n = n->next)
            if (named(n, "mode") && read_entry(n, list) != 0)
                return -1;
    }
    return 0;
}

// Example: with HOME set, "$HOME/lib" becomes HOME's value followed by "/lib". An unset variable
// gives null, and so does a result that is empty.
extern "C" char *expand_values_if_any(const char *text) {
    char *copy = text ? strdup(text) : nullptr;
    if (!copy) {
        FA_LOG(FA_LOG_WARN, "Invalid args\n");
        return nullptr;
    }
    constexpr size_t kMax = 1023;
    std::string out, name;
    bool in_name = false;
    auto resolve = [&]() -> bool {
        const char *value = getenv(name.c_str());
        if (!value) {
            FA_LOG(FA_LOG_ERR, "Failed to find env $%s\n", name.c_str());
            return false;
        }
        out += value;
        in_name = false;
        name.clear();
        return true;
    };
    for (const char *p = copy;; ++p) {
        char c = *p;
        if (in_name) {
            // Names hold letters, digits and '_'; characters past 1023 are dropped from the name
            // that is looked up.
            if (c && (isalnum(static_cast<unsigned char>(c)) || c == '_')) {
                if (name.size() < kMax)
                    name.push_back(c);
                continue;
            }
            // The name ends at the first other character, including the terminator, and its value
            // is added before that character is handled.
            if (!resolve()) {
                free(copy);
                return nullptr;
            }
        }
        if (!c)
            break;
        if (c == '$')
            in_name = true;  // a "$" inside a name ends it and starts the next one
        else
            out.push_back(c);
    }
    free(copy);
    // The result is cut to 1023 characters.
    if (out.size() > kMax)
        out.resize(kMax);
    if (out.empty())
        return nullptr;
    return strdup(out.c_str());
}

// Logs each entry numbered from 1; the Tx DL line appears only for CANFD entries.
extern "C" void print_parsed_config(const ecu_config *list) {
    int i = 1;
    for (const ecu_config *e = list; e; e = e->next, ++i) {
        bool fd = e->protocol == PROTOCOL_CANFD;
        FA_LOG(FA_LOG_INFO, "\n**** Configuration %d *****\n", i);
        FA_LOG(FA_LOG_INFO, "CAN Device: %s\n", e->can.ifname);
        FA_LOG(FA_LOG_INFO, "Communication Type: %s\n", fd ? "CANFD" : "CAN");
        FA_LOG(FA_LOG_INFO, "CAN Request ID: %x\n", e->can.req_id);
        FA_LOG(FA_LOG_INFO, "CAN Response ID: %x\n", e->can.resp_id);
        FA_LOG(FA_LOG_INFO, "ECU Name: %s\n", e->name);
        if (fd)
            FA_LOG(FA_LOG_INFO, "CAN Tx DL: %d\n", e->can.tx_dl);
    }
}

// Releases every record of a list; always returns 0.
extern "C" int free_config_parser(diag_timer_ctx *timer, ecu_config *list) {
    while (list) {
        ecu_config *next = list->next;
        free_version_source(list);
        if (list->nm) {
            // The NM port is closed before the settings are freed, since the timer callback reads
            // the socket and the frame.
            close_nm_port(timer, list->nm);
            discard_nm(list);
        }
        free(list->extract_path);
        free(list->atomic_name);
        pthread_mutex_destroy(&list->lock);
        // The state lock and condition are destroyed only when state_sync marks them as set up.
        if (list->state_sync) {
            pthread_mutex_destroy(&list->state_lock);
            pthread_cond_destroy(&list->state_cond);
        }
        if (list->conn >= 0)
            transport_deinit(list->conn, list->protocol);
        free(list);
        list = next;
    }
    return 0;
}
