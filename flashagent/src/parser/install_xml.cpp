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
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// How an entry's image is converted: entries converted the same way from one file share the result.
enum class Conversion { None, IntelHex, Srec, Bbms };

Conversion conversion_of(int32_t format) {
    switch (format) {
    case DATAFORMAT_INTEL_HEX:
    case DATAFORMAT_INTEL_HEX_FILE:
        return Conversion::IntelHex;
    case DATAFORMAT_MOTOROLA:
        return Conversion::Srec;
    case DATAFORMAT_VELQUORA_BBMS:
        return Conversion::Bbms;
    default:
        return Conversion::None;
    }
}

// One path spelled one way: "a.hex", "./a.hex" and ".//a.hex" are one file.
std::string one_spelling(const std::string &path) {
    return std::filesystem::path(path).lexically_normal().string();
}

// A FILE entry's image file, the file its conversion writes (none for S-records, which stay in
// memory, and for images sent as they are), and the entry whose conversion it uses.
struct ImageFiles {
    install_entry *e;
    std::string in, out;
    install_entry *owner = nullptr;
};

ImageFiles image_files(install_entry *e) {
    ImageFiles f{e, one_spelling(e->image_path), {}};
    Conversion c = conversion_of(e->data_format);
    if (c == Conversion::IntelHex || c == Conversion::Bbms) {
        std::string bin(strlen(e->image_path) + 5, '\0');
        if (image_bin_path(e->image_path, bin.data(), bin.size()) == 0)
            f.out = one_spelling(bin.c_str());
    }
    return f;
}

bool same_bytes(const uint8_t *a, uint8_t alen, const uint8_t *b, uint8_t blen) {
    return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

// Whether b's conversion gives what a's gave: the same file converted the same way (an Intel HEX image
// with the same HEADER and FOOTER bytes).
bool same_conversion(const ImageFiles &a, const ImageFiles &b) {
    Conversion c = conversion_of(a.e->data_format);
    if (c == Conversion::None || c != conversion_of(b.e->data_format) || a.in != b.in)
        return false;
    return c != Conversion::IntelHex || (same_bytes(a.e->header, a.e->header_len, b.e->header, b.e->header_len) &&
                                         same_bytes(a.e->footer, a.e->footer_len, b.e->footer, b.e->footer_len));
}

// Checks the FILE entries before anything is converted, by the files they resolve to rather than by
// how FILENAME spells them: an entry converted the same way from the same file as an earlier one uses
// that conversion (owner); two entries whose conversions would write one file with different content,
// and a conversion that would overwrite an image another entry names, are refused. One look-up per
// entry in each table: every writer of a file converts the same way (or is refused), so the first
// writer and the first reader of a path stand for all of them.
bool plan_conversions(std::vector<ImageFiles> &files) {
    std::unordered_map<std::string, const ImageFiles *> writer_of, reader_of, srec_of;
    auto overwrites = [](const ImageFiles &writer) {
        FA_LOG(FA_LOG_ERR, "Converting %s would overwrite %s, which another entry names\n", writer.in.c_str(),
               writer.out.c_str());
        return false;
    };
    for (ImageFiles &e : files) {
        if (auto w = writer_of.find(e.in); w != writer_of.end() && !same_conversion(*w->second, e))
            return overwrites(*w->second);
        if (!e.out.empty()) {
            if (auto w = writer_of.find(e.out); w != writer_of.end()) {
                const ImageFiles &o = *w->second;
                if (same_conversion(o, e)) {
                    e.owner = o.e;
                } else if (conversion_of(o.e->data_format) == Conversion::IntelHex &&
                           conversion_of(e.e->data_format) == Conversion::IntelHex && o.in == e.in) {
                    FA_LOG(FA_LOG_ERR, "%s is named twice with other HEADER or FOOTER bytes\n", e.e->image_path);
                    return false;
                } else {
                    FA_LOG(FA_LOG_ERR, "%s and %s would both be converted into %s\n", o.in.c_str(), e.in.c_str(),
                           e.out.c_str());
                    return false;
                }
            }
            if (auto r = reader_of.find(e.out); r != reader_of.end() && !same_conversion(*r->second, e))
                return overwrites(e);
            writer_of.emplace(e.out, &e);
        } else if (conversion_of(e.e->data_format) == Conversion::Srec) {
            // Kept in memory, written nowhere: one conversion per file.
            if (auto [first, added] = srec_of.emplace(e.in, &e); !added)
                e.owner = first->second->e;
        }
        reader_of.emplace(e.in, &e);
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
// converted for an earlier entry (owner) is not converted again: the entry uses that conversion.
bool convert_entry(install_desc *d, install_entry *e, install_entry *owner, const char *type_name,
                   const char *package_name, uint64_t *images) {
    if (owner) {
        e->image_owner = owner;
        owner->image_shared = 1;
        switch (e->data_format) {
        case DATAFORMAT_MOTOROLA:
            e->srec = owner->srec;
            store(e->compressed_size, owner->compressed_size);
            store(e->uncompressed_size, owner->uncompressed_size);
            store(e->start_address, owner->start_address);
            d->data_format = DATAFORMAT_MOTOROLA;
            return add_image(d, e->srec.total, images);
        case DATAFORMAT_VELQUORA_BBMS:
            e->bbms = owner->bbms;
            store(e->compressed_size, owner->compressed_size);
            store(e->uncompressed_size, owner->uncompressed_size);
            store(e->start_address, owner->start_address);
            store(e->image_path, owner->image_path);
            d->data_format = DATAFORMAT_VELQUORA_BBMS;
            return add_image(d, e->bbms.image_len, images);
        default:
            e->hex = owner->hex;
            d->data_format = e->data_format;
            return add_image(d, e->hex->total, images);
        }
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
    auto failed = [d](const char *what) {
        FA_LOG(FA_LOG_ERR, "%s", what);
        remove_converted(d);
        free_seq_file_parser(d);
        return nullptr;
    };
    // Every entry is read before any image is converted, so that two entries that cannot both be
    // converted are refused before either writes a file.
    std::vector<ImageFiles> files;
    for (xmlNode *n = xmlFirstElementChild(root); n; n = xmlNextElementSibling(n)) {
        if (named(n, "FILE")) {
            auto *e = static_cast<install_entry *>(f_malloc(sizeof(install_entry)));
            e->kind = INSTALL_FILE;
            append(d, e);
            if (!read_file_entry(n, pkg_dir, e))
                return failed("Parsing file failed\n");
            files.push_back(image_files(e));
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
                        return failed("Parsing failed\n");
                    }
                    e->u.sec.security_level = static_cast<uint8_t>(level);
                }
            }
        }
    }
    if (!plan_conversions(files))
        return failed("Parsing file failed\n");
    uint64_t images = 0;
    for (const ImageFiles &f : files)
        if (!convert_entry(d, f.e, f.owner, type_name ? type_name : "", package_name, &images))
            return failed("Parsing file failed\n");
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
