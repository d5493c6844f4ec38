// Install description ("install.xml"): the entries of a package, each image converted as it is read.
#include "install_desc.h"
#include "file_io.h"
#include "xml_util.h"

#include <cctype>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace flashecu {
uint64_t install_images_limit = INSTALL_IMAGES_MAX_SIZE;
}

using flashecu::node_name;
using flashecu::node_text;

namespace {

bool named(const xmlNode *n, const char *name) { return strcmp(node_name(n), name) == 0; }

// Copies text into a fixed field, cut to the field.
template <size_t N> void store(char (&field)[N], const std::string &text) { strcpy_s(field, text.c_str(), N); }

int dataformat_code(const std::string &text) {
    static const struct {
        const char *word;
        int code;
    } formats[] = {{"INTEL-HEX", DATAFORMAT_INTEL_HEX},
                   {"INTEL-HEX-FILE", DATAFORMAT_INTEL_HEX_FILE},
                   {"MOTOROLA_FORMAT", DATAFORMAT_MOTOROLA},
                   {"VELQUORA_BBMS_FORMAT", DATAFORMAT_VELQUORA_BBMS}};
    for (const auto &f : formats)
        if (strcasecmp(text.c_str(), f.word) == 0)
            return f.code;
    return DATAFORMAT_BINARY;
}

// HEADER and FOOTER: hexadecimal text, two digits a byte, a last odd digit a byte of its own. Blanks
// around the text are ignored. false for another character or more than 255 bytes.
bool parse_hex_bytes(std::string_view text, uint8_t **bytes, uint8_t *len) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    size_t n = (text.size() + 1) / 2;
    if (n > 255)
        return false;
    auto *out = static_cast<uint8_t *>(f_malloc(n ? n : 1));
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = flashecu::hex_digit(text[i]);
        int lo = i + 1 < text.size() ? flashecu::hex_digit(text[i + 1]) : 0;
        if (hi < 0 || lo < 0) {
            free(out);
            return false;
        }
        out[i / 2] = static_cast<uint8_t>(i + 1 < text.size() ? (hi << 4 | lo) : hi);
    }
    free(*bytes);
    *bytes = out;
    *len = static_cast<uint8_t>(n);
    return true;
}

// The image's full path: pkg_dir "/" name, cut to the field. false when the name is absolute or has a
// ".." component (also after the cut), which would reach outside the package.
bool image_path(const char *pkg_dir, const std::string &name, char (&out)[512]) {
    std::string full = std::string(pkg_dir) + "/" + name;
    if (full.size() > sizeof out - 1)
        full.resize(sizeof out - 1);
    size_t prefix = strlen(pkg_dir) + 1;
    if (full.size() < prefix || name.empty() || name[0] == '/')
        return false;
    std::string_view rest(full.c_str() + prefix, full.size() - prefix);
    for (size_t start = 0; start <= rest.size();) {
        size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos)
            slash = rest.size();
        if (rest.substr(start, slash - start) == "..")
            return false;
        start = slash + 1;
    }
    store(out, full);
    return true;
}

uint32_t add_saturating(uint32_t a, unsigned long long b) {
    unsigned long long s = a + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

// A decimal number from 0 to max, blanks around it allowed: false for anything else, so that a value
// out of range is refused rather than cut or saturated.
bool decimal(std::string_view text, uint64_t max, uint64_t *value) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > max)
            return false;
    }
    *value = v;
    return true;
}

// A size field: empty, or a number that fits the 32 bits it is read into.
bool size_text(const xmlNode *c, const std::string &text) {
    uint64_t v;
    if (text.empty() || decimal(text, UINT32_MAX, &v))
        return true;
    FA_LOG(FA_LOG_ERR, "%s %s is not a number from 0 to %u\n", node_name(c), text.c_str(), UINT32_MAX);
    return false;
}

// Reads one FILE element's children into e: false for a refused value.
bool read_file_entry(const xmlNode *file, const char *pkg_dir, install_entry *e) {
    for (const xmlNode *c = xmlFirstElementChild(const_cast<xmlNode *>(file)); c;
         c = xmlNextElementSibling(const_cast<xmlNode *>(c))) {
        std::string text = node_text(c).value_or("");
        bool counted = true;
        if (named(c, "FW-CHECKSUM") || named(c, "CHECKSUM")) {
            store(e->checksum, text);
        } else if (named(c, "SOURCE-START-ADDRESS")) {
            store(e->start_address, text);
        } else if (named(c, "COMPRESSED-SIZE")) {
            if (!size_text(c, text))
                return false;
            store(e->compressed_size, text);
        } else if (named(c, "UNCOMPRESSED-SIZE")) {
            if (!size_text(c, text))
                return false;
            store(e->uncompressed_size, text);
        } else if (named(c, "FILENAME")) {
            if (!image_path(pkg_dir, text, e->image_path)) {
                FA_LOG(FA_LOG_ERR, "FILENAME %s is outside the package\n", text.c_str());
                return false;
            }
        } else if (named(c, "ENCRYPT-COMPRESS-METHOD")) {
            e->encrypt_method[0] = text.empty() ? '\0' : text[0];
        } else if (named(c, "HASH-SIGNATURE")) {
            store(e->u.hash_signature, text);
        } else {
            counted = false;
            if (named(c, "DATAFORMAT")) {
                e->data_format = dataformat_code(text);
            } else if (named(c, "HEADER") || named(c, "FOOTER")) {
                bool header = named(c, "HEADER");
                if (!parse_hex_bytes(text, header ? &e->header : &e->footer, header ? &e->header_len : &e->footer_len)) {
                    FA_LOG(FA_LOG_ERR, "%s is not hexadecimal text of at most 255 bytes\n", node_name(c));
                    return false;
                }
            }
        }
        if (counted)
            ++e->field_count;
    }
    return true;
}

// The earlier entry whose conversion serves e (the same image file, converted the same way), or none.
// false when e names an Intel HEX file converted before with other header or footer bytes: the .bin
// both would write is one file.
bool shared_conversion(const install_desc *d, const install_entry *e, install_entry **owner) {
    *owner = nullptr;
    auto hex = [](int32_t f) { return f == DATAFORMAT_INTEL_HEX || f == DATAFORMAT_INTEL_HEX_FILE; };
    for (install_entry *o = d->first; o && o != e; o = o->next) {
        if (o->kind != INSTALL_FILE || o->image_owner || strcmp(o->image_path, e->image_path) != 0)
            continue;
        if (hex(o->data_format) && hex(e->data_format)) {
            if (o->header_len != e->header_len || o->footer_len != e->footer_len ||
                (o->header_len && memcmp(o->header, e->header, o->header_len) != 0) ||
                (o->footer_len && memcmp(o->footer, e->footer, o->footer_len) != 0)) {
                FA_LOG(FA_LOG_ERR, "%s is named twice with other HEADER or FOOTER bytes\n", e->image_path);
                return false;
            }
            *owner = o;
            return true;
        }
        if (o->data_format == DATAFORMAT_MOTOROLA && e->data_format == DATAFORMAT_MOTOROLA) {
            *owner = o;
            return true;
        }
    }
    return true;
}

// Adds an entry's image size to the description: false when the converted images pass their bound.
bool add_image(install_desc *d, uint64_t size, uint64_t *images) {
    *images += size;
    if (*images > flashecu::install_images_limit) {
        FA_LOG(FA_LOG_ERR, "The package's images total more than %llu bytes\n",
               static_cast<unsigned long long>(flashecu::install_images_limit));
        return false;
    }
    d->total_size = add_saturating(d->total_size, size);
    return true;
}

// Converts the entry's image as its DATAFORMAT asks and adds its size to the description. An image
// converted for an earlier entry is not converted again: the entry uses that conversion.
bool convert_entry(install_desc *d, install_entry *e, const char *type_name, const char *package_name,
                   uint64_t *images) {
    install_entry *owner;
    if (!shared_conversion(d, e, &owner))
        return false;
    if (owner) {
        e->image_owner = owner;
        owner->image_shared = 1;
        if (e->data_format == DATAFORMAT_MOTOROLA) {
            e->srec = owner->srec;
            store(e->compressed_size, owner->compressed_size);
            store(e->uncompressed_size, owner->uncompressed_size);
            store(e->start_address, owner->start_address);
            d->data_format = DATAFORMAT_MOTOROLA;
            return add_image(d, e->srec.total, images);
        }
        e->hex = owner->hex;
        d->data_format = e->data_format;
        return add_image(d, e->hex->total, images);
    }
    switch (e->data_format) {
    case DATAFORMAT_INTEL_HEX:
    case DATAFORMAT_INTEL_HEX_FILE:
        e->hex = static_cast<hex_image *>(f_malloc(sizeof(hex_image)));
        if (convert_intel_hex_2_binary(e->image_path, e->hex, &d->hex_segment_count, &d->hex_segments, e->header_len,
                                       e->header, e->footer_len, e->footer) != 0) {
            FA_LOG(FA_LOG_ERR, "Can not convert to binary format\n");
            return false;
        }
        d->data_format = e->data_format;
        return add_image(d, e->hex->total, images);
    case DATAFORMAT_MOTOROLA:
        if (convert_motorola_srec_2_binary(e->image_path, &e->srec) != 0) {
            FA_LOG(FA_LOG_ERR, "SREC to bin conversion failed!!\n");
            return false;
        }
        snprintf(e->compressed_size, sizeof e->compressed_size, "%u", e->srec.total);
        if (e->srec.segments) {
            snprintf(e->uncompressed_size, sizeof e->uncompressed_size, "%u", e->srec.segments->length);
            snprintf(e->start_address, sizeof e->start_address, "%X", e->srec.segments->address);
        } else {
            store(e->uncompressed_size, "0");
        }
        d->data_format = DATAFORMAT_MOTOROLA;
        return add_image(d, e->srec.total, images);
    case DATAFORMAT_VELQUORA_BBMS:
        if (convert_velquora_bbms_2_binary(type_name, e->image_path, &e->bbms, package_name) != 0)
            return false;
        snprintf(e->compressed_size, sizeof e->compressed_size, "%u", e->bbms.image_len);
        snprintf(e->uncompressed_size, sizeof e->uncompressed_size, "%u", e->bbms.image_len);
        snprintf(e->start_address, sizeof e->start_address, "%02X%02X%02X%02X", e->bbms.check_value[0],
                 e->bbms.check_value[1], e->bbms.check_value[2], e->bbms.check_value[3]);
        store(e->image_path, e->bbms.bin_path);
        d->data_format = DATAFORMAT_VELQUORA_BBMS;
        return add_image(d, e->bbms.image_len, images);
    default:
        d->total_size = add_saturating(d->total_size, strtoull(e->compressed_size, nullptr, 10));
        return true;
    }
}

// A description that fails leaves none of its converted files behind.
void remove_converted(const install_desc *d) {
    for (const install_entry *e = d->first; e; e = e->next) {
        char bin[512];
        if ((e->data_format == DATAFORMAT_INTEL_HEX || e->data_format == DATAFORMAT_INTEL_HEX_FILE) && e->hex &&
            e->hex->total && image_bin_path(e->image_path, bin, sizeof bin) == 0)
            unlink(bin);
        else if (e->data_format == DATAFORMAT_VELQUORA_BBMS && e->bbms.bin_path[0] &&
                 strcmp(e->image_path, e->bbms.bin_path) == 0)  // converted
            unlink(e->bbms.bin_path);
    }
}

void append(install_desc *d, install_entry *e) {
    (d->last ? d->last->next : d->first) = e;
    d->last = e;
}

}  // namespace

extern "C" install_desc *parse_install_xml(const char *type_name, const char *path, const char *pkg_dir,
                                           const char *package_name) {
    if (!path) {
        printf("No Such file or directory\n");
        return nullptr;
    }
    if (!pkg_dir)
        pkg_dir = ".";
    flashecu::xmldoc_ptr doc = flashecu::read_package_xml(path);
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root) {
        FA_LOG(FA_LOG_ERR, "Unable to read %s as XML\n", path);
        return nullptr;
    }
    auto *d = static_cast<install_desc *>(f_malloc(sizeof(install_desc)));
    uint64_t images = 0;
    for (xmlNode *n = xmlFirstElementChild(root); n; n = xmlNextElementSibling(n)) {
        if (named(n, "FILE")) {
            auto *e = static_cast<install_entry *>(f_malloc(sizeof(install_entry)));
            e->kind = INSTALL_FILE;
            append(d, e);
            if (!read_file_entry(n, pkg_dir, e) ||
                !convert_entry(d, e, type_name ? type_name : "", package_name, &images)) {
                FA_LOG(FA_LOG_ERR, "Parsing file failed\n");
                remove_converted(d);
                free_seq_file_parser(d);
                return nullptr;
            }
        } else if (named(n, "SECURITY-ACCESS")) {
            auto *e = static_cast<install_entry *>(f_malloc(sizeof(install_entry)));
            e->kind = INSTALL_SECURITY_ACCESS;
            append(d, e);
            for (xmlNode *c = xmlFirstElementChild(n); c; c = xmlNextElementSibling(c)) {
                if (named(c, "FW-SIGNATURE")) {
                    store(e->u.sec.fw_signature, node_text(c).value_or(""));
                } else if (named(c, "SECURITY-LEVEL")) {
                    std::string text = node_text(c).value_or("");
                    uint64_t level;
                    if (!decimal(text, UINT8_MAX, &level)) {
                        FA_LOG(FA_LOG_ERR, "SECURITY-LEVEL %s is not a number from 0 to 255\n", text.c_str());
                        FA_LOG(FA_LOG_ERR, "Parsing failed\n");
                        remove_converted(d);
                        free_seq_file_parser(d);
                        return nullptr;
                    }
                    e->u.sec.security_level = static_cast<uint8_t>(level);
                }
            }
        }
    }
    return d;
}

extern "C" void free_seq_file_parser(install_desc *d) {
    if (!d) {
        FA_LOG(FA_LOG_DBG, "Seq Parser file already NULL\n");
        return;
    }
    free_intel_hex_buffer(nullptr, &d->hex_segment_count, &d->hex_segments);
    for (install_entry *e = d->first; e;) {
        install_entry *next = e->next;
        if (!e->image_owner && !e->hex_taken)
            free_intel_hex_buffer(e->hex, nullptr, nullptr);
        if (!e->image_owner && !e->srec_taken)
            free_srec_segments(e->srec.segments);
        free(e->footer);
        free(e->header);
        free(e);
        e = next;
    }
    free(d);
}
