// ODX flash data: the blocks of the active session, found by their position in the tree and their names.
#include "file_io.h"
#include "odx_parser.h"
#include "xml_util.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

using flashecu::node_attr;
using flashecu::node_name;
using flashecu::node_text;

namespace {

// Working record of one parse.
struct ImData {
    // Set by a SESSION's LONG-NAME reading ACTIVE (any case) and never cleared afterwards, so
    // every later session and container in the same parse is read as active too.
    bool active = false;
    int nblock = 0;    // stored block references
    int nflash = 0;    // stored flash-data references
    int segcount = 0;  // block references counted in the session being read
    // Filled by read_sessions, with nblock restarting at each SESSION; entry k names the DATABLOCK
    // whose values go to odx_data[k].
    std::string block_ref[MAX_SEGMENT_SUPPORT];
    // Appended by read_block in the order FLASHDATA-REF elements are met, and nflash is never
    // reset during a parse, so entry k is the k-th reference found overall, not necessarily the
    // one of block k.
    std::string flash_ref[MAX_SEGMENT_SUPPORT];
};

// Structure names match in any case; the five value elements only as spelled here.
bool is(const xmlNode *n, const char *name) { return strcasecmp(node_name(n), name) == 0; }
bool exactly(const xmlNode *n, const char *name) { return strcmp(node_name(n), name) == 0; }

// Visits element children only, so text, comments and whitespace between elements are skipped; c
// exists only inside the loop.
#define FOR_CHILDREN(c, parent) for (xmlNode *c = xmlFirstElementChild(parent); c; c = xmlNextElementSibling(c))

// A hexadecimal or decimal text read as a signed 32-bit number (beyond its range: the nearest end).
int64_t read_int32(const std::string &text, int base) {
    long long v = strtoll(text.c_str(), nullptr, base);
    // Example: "FFFFFFFF" in base 16 gives 4294967295, which becomes INT32_MAX, so a start address
    // read this way is 0x7FFFFFFF. Text without digits gives 0.
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
}

// Content of a value element, logging the one error the format knows.
bool value_of(const xmlNode *n, std::string &out) {
    auto v = node_text(n);
    if (!v) {
        FA_LOG(FA_LOG_ERR, "Error: attribute value is null\n");
        return false;
    }
    out = *v;
    return true;
}

// An ID or ID-REF value, refused beyond ODX_ID_MAX characters.
bool id_of(const xmlNode *n, const char *attr, std::string &out) {
    auto v = node_attr(n, attr);
    // An absent or empty attribute is refused without a log line; only an over-long one is logged.
    if (!v || v->empty())
        return false;
    if (v->size() > ODX_ID_MAX) {
        FA_LOG(FA_LOG_ERR, "%s of %s longer than %d characters refused\n", attr, node_name(n), ODX_ID_MAX);
        return false;
    }
    out = *v;
    return true;
}

// Only SESSION children of the container are read. Each one restarts the block list, so the
// references kept are those of the last session read while active. odx->segment_count is rewritten
// after every child of such a session.
void read_sessions(xmlNode *container, ImData &im, odx_file *odx) {
    FOR_CHILDREN(s, container) {
        if (!is(s, "SESSION"))
            continue;
        im.nblock = 0;
        im.segcount = 0;
        FOR_CHILDREN(c, s) {
            if (is(c, "LONG-NAME")) {
                std::string state = node_text(c).value_or("");
                FA_LOG(FA_LOG_INFO, "state :  %s\n", state.c_str());
                if (strcasecmp(state.c_str(), "ACTIVE") == 0) {
                    im.active = true;
                    FA_LOG(FA_LOG_INFO, "active state found: %d %s\n", 1, node_name(c));
                }
            }
            // The ACTIVE LONG-NAME must come before the elements holding DATABLOCK-REFs; children
            // met before it are skipped.
            if (!im.active)
                continue;
            FA_LOG(FA_LOG_INFO, "*************** active\n");
            FOR_CHILDREN(r, c) {
                std::string ref;
                if (!is(r, "DATABLOCK-REF") || !id_of(r, "ID-REF", ref))
                    continue;
                // References past the array limit are still counted, so the check below sees the
                // true number.
                if (im.nblock < MAX_SEGMENT_SUPPORT)
                    im.block_ref[im.nblock++] = ref;
                ++im.segcount;
                FA_LOG(FA_LOG_INFO, "Node: %s, ID-REF: %s\n", node_name(r), ref.c_str());
                FA_LOG(FA_LOG_INFO, "*************** segment count = %d\n", im.segcount);
            }
            // If MAX_SEGMENT_SUPPORT is 4, five DATABLOCK-REFs give segcount 5. Both counters then
            // drop to 0 and the rest of this session is skipped, while segment_count keeps what
            // the previous child set.
            if (im.segcount > MAX_SEGMENT_SUPPORT) {
                FA_LOG(FA_LOG_ERR, "Error : Readed segmentCount(%d) exceeds MAX_SEGMENT_SUPPORT (%d)\n", im.segcount,
                       MAX_SEGMENT_SUPPORT);
                // None of this session's references is used.
                im.nblock = 0;
                im.segcount = 0;
                break;
            }
            odx->segment_count = im.segcount;
            FA_LOG(FA_LOG_INFO, "segment count : %d\n", im.segcount);
        }
    }
}

// Values go into entry e of block k. When a block holds several SEGMENT elements, each later one
// overwrites the fields it sets.
void read_segment(xmlNode *seg, odx_segment *e, int k) {
    std::string compressed, uncompressed;
    bool have_c = false, have_u = false;
    FOR_CHILDREN(c, seg) {
        std::string v;
        if (exactly(c, "SOURCE-START-ADDRESS")) {
            if (!value_of(c, v))
                continue;
            FA_LOG(FA_LOG_INFO, "start_addr : %s\n", v.c_str());
            e->start_addr = static_cast<uint64_t>(read_int32(v, 16));
            FA_LOG(FA_LOG_INFO, "%s[%d] : 0x%" PRIX64 "\n", node_name(c), k, e->start_addr);
        } else if (is(c, "COMPRESSED-SIZE")) {
            // Sizes are only kept as text here; which one becomes the block size depends on the
            // method read afterwards.
            have_c = value_of(c, compressed);
            FA_LOG(FA_LOG_INFO, "%s : %s\n", node_name(c), compressed.c_str());
        } else if (is(c, "UNCOMPRESSED-SIZE")) {
            have_u = value_of(c, uncompressed);
            FA_LOG(FA_LOG_INFO, "%s : %s\n", node_name(c), uncompressed.c_str());
        } else if (exactly(c, "ENCRYPT-COMPRESS-METHOD")) {
            if (!value_of(c, v))
                continue;
            FA_LOG(FA_LOG_INFO, "%s : %s\n", node_name(c), v.c_str());
            // Read as decimal and cut to 8 bits: "10" gives 0x0A, "300" gives 44.
            e->method = static_cast<uint8_t>(strtol(v.c_str(), nullptr, 10));
            FA_LOG(FA_LOG_INFO, "%s[%d] : 0x%x\n", node_name(c), k, e->method);
            bool plain = strcasecmp(v.c_str(), "00") == 0;
            // A size element that follows ENCRYPT-COMPRESS-METHOD in the document is not seen yet,
            // so the block size stays unset. Method "00" picks UNCOMPRESSED-SIZE and any other
            // text picks COMPRESSED-SIZE. "0" therefore parses as method 0 yet takes the
            // compressed size, since this test compares text.
            if (plain ? !have_u : !have_c) {
                FA_LOG(FA_LOG_ERR, "Error: attribute value is null\n");
                continue;
            }
            // Decimal here, unlike the hexadecimal start address: "4096" gives 0x1000.
            e->block_size = static_cast<uint64_t>(read_int32(plain ? uncompressed : compressed, 10));
            FA_LOG(FA_LOG_INFO, "%s[%d] : 0x%" PRIX64 "\n", "BINARY-SIZE", k, e->block_size);
        }
    }
}

// IDENT-VALUE: hexadecimal digit pairs, at most ODX_IDENT_MAX bytes; a last odd digit is not used.
void read_ident(xmlNode *n, odx_segment *e, int k) {
    std::string v;
    if (!value_of(n, v))
        return;
    if (v.size() > 2 * ODX_IDENT_MAX) {
        FA_LOG(FA_LOG_ERR, "IDENT-VALUE longer than %d digits refused\n", 2 * ODX_IDENT_MAX);
        return;
    }
    // Filling a zeroed local buffer means a non-hexadecimal pair leaves e->ident untouched, and a
    // short value leaves the remaining bytes zero: "0A1" stores 0x0A followed by zeros.
    uint8_t bytes[ODX_IDENT_MAX] = {};
    // The condition i + 1 < size stops before a lone last digit.
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
        int b = flashecu::hex_pair(v.c_str() + i);
        if (b < 0) {
            FA_LOG(FA_LOG_ERR, "IDENT-VALUE %s is not hexadecimal\n", v.c_str());
            return;
        }
        bytes[i / 2] = static_cast<uint8_t>(b);
    }
    // Copies all ODX_IDENT_MAX bytes, replacing any earlier ident, so the last IDENT-VALUE of the
    // block wins.
    memcpy(e->ident, bytes, sizeof bytes);
    FA_LOG(FA_LOG_INFO, "%s : %s\n\n", node_name(n), v.c_str());
    FA_LOG(FA_LOG_INFO, "%s[%d] : \n", node_name(n), k);
}

void read_block(xmlNode *block, ImData &im, odx_segment *e, int k) {
    FOR_CHILDREN(c, block) {
        std::string v;
        if (exactly(c, "LOGICAL-BLOCK-INDEX") && value_of(c, v)) {
            FA_LOG(FA_LOG_INFO, "LOGICAL-BLOCK-INDEX : %s\n", v.c_str());
            // Hexadecimal, cut to 16 bits: "1A" gives 0x1A, "10001" gives 1.
            e->block_index = static_cast<uint16_t>(strtoul(v.c_str(), nullptr, 16));
            FA_LOG(FA_LOG_INFO, "%s[%d] : 0x%X\n", node_name(c), k, e->block_index);
        }
        if (is(c, "FLASHDATA-REF") && id_of(c, "ID-REF", v)) {
            FA_LOG(FA_LOG_INFO, "ID-REF : %s\n", v.c_str());
            if (im.nflash < MAX_SEGMENT_SUPPORT)
                im.flash_ref[im.nflash++] = v;
            else
                FA_LOG(FA_LOG_ERR, "More than %d FLASHDATA-REF elements: %s not used\n", MAX_SEGMENT_SUPPORT, v.c_str());
        }
        // Any grandchild named SEGMENT is read, whatever its parent element is called.
        FOR_CHILDREN(g, c) {
            if (is(g, "SEGMENT"))
                read_segment(g, e, k);
        }
        if (is(c, "OWN-IDENTS")) {
            FOR_CHILDREN(oi, c) {
                if (!is(oi, "OWN-IDENT"))
                    continue;
                FOR_CHILDREN(iv, oi) {
                    if (exactly(iv, "IDENT-VALUE"))
                        read_ident(iv, e, k);
                }
            }
        }
    }
}

// The first child of the given name whose ID equals id (case ignored).
xmlNode *find_by_id(xmlNode *container, const char *name, const std::string &id, bool log_ids) {
    // Elements of another name, or whose ID is absent, empty or too long, are passed over; with
    // log_ids every ID compared is logged.
    FOR_CHILDREN(c, container) {
        std::string v;
        if (!is(c, name) || !id_of(c, "ID", v))
            continue;
        if (log_ids)
            FA_LOG(FA_LOG_INFO, "ID : %s\n", v.c_str());
        if (strcasecmp(v.c_str(), id.c_str()) == 0)
            return c;
    }
    return nullptr;
}

void read_container(xmlNode *container, ImData &im, odx_file *odx) {
    // Must run first: it fills block_ref and segcount, which both loops below depend on.
    read_sessions(container, im, odx);
    // Bounded by nblock as well as segcount, so k stays inside block_ref and odx_data. After an
    // overflow both are 0 and nothing is read. A DATABLOCK that is not found leaves odx_data[k] as
    // it was.
    for (int k = 0; k < im.segcount && k < im.nblock; ++k) {
        if (xmlNode *b = find_by_id(container, "DATABLOCK", im.block_ref[k], false))
            read_block(b, im, &odx->odx_data[k], k);
    }
    // Only the first segcount flash references are looked up, and flash_ref[k] is paired with
    // odx_data[k].
    for (int k = 0; k < im.segcount && k < im.nflash; ++k) {
        xmlNode *f = find_by_id(container, "FLASHDATA", im.flash_ref[k], true);
        if (!f)
            continue;
        FOR_CHILDREN(c, f) {
            std::string v;
            if (!exactly(c, "DATAFILE") || !value_of(c, v))
                continue;
            // An over-long name is skipped and the entry keeps its previous file name; with
            // several DATAFILE children, the last accepted one wins.
            if (v.size() > ODX_DATAFILE_MAX) {
                FA_LOG(FA_LOG_ERR, "DATAFILE longer than %d characters refused\n", ODX_DATAFILE_MAX);
                continue;
            }
            strcpy_s(odx->odx_data[k].data_file, v.c_str(), sizeof odx->odx_data[k].data_file);
            FA_LOG(FA_LOG_INFO, "%s[%d] : %s\n", node_name(c), k, v.c_str());
        }
    }
}

// Depths 1 to 5 below the root, in document order; the depth-5 elements are the containers.
void walk(xmlNode *parent, int depth, ImData &im, odx_file *odx) {
    // Example: root → A (depth 1) → … → E (depth 5). E goes to read_container and its descendants
    // are not walked further; branches ending above depth 5 contribute nothing.
    FOR_CHILDREN(c, parent) {
        if (dbg_level >= FA_LOG_D2BG) {
            // Only text held directly as the first child is shown; other elements log empty
            // content.
            std::string content = c->children && c->children->type == XML_TEXT_NODE ? node_text(c).value_or("") : "";
            FA_LOG(FA_LOG_D2BG, "%s -> %s, type: %i content: %s\n", node_name(parent), node_name(c), c->type,
                   content.c_str());
        }
        if (depth == 5)
            read_container(c, im, odx);
        else
            walk(c, depth + 1, im, odx);
    }
}

odx_file *new_odx_file() {
    // calloc zeroes every field, so counts start at 0 and segments that are never filled read as
    // zero.
    auto *odx = static_cast<odx_file *>(calloc(1, sizeof(odx_file)));
    if (!odx) {
        FA_LOG(FA_LOG_ERR, "Unable to allocate parser\n");
        return nullptr;
    }
    odx->odx_data = static_cast<odx_segment *>(calloc(MAX_SEGMENT_SUPPORT, sizeof(odx_segment)));
    if (!odx->odx_data) {
        FA_LOG(FA_LOG_ERR, "Unable to allocate odx_data\n");
        // Frees the outer record so a failed second allocation leaves nothing allocated.
        free(odx);
        return nullptr;
    }
    return odx;
}

}  // namespace

// The record returned is owned by the caller and released with free_odx_parser. A null path, an
// unreadable file or a missing root gives nullptr, while a file with no active session still
// yields a record with segment_count 0.
extern "C" odx_file *parse_odx_file(const char *path) {
    if (!path)
        return nullptr;
    odx_file *odx = new_odx_file();
    if (!odx)
        return nullptr;
    flashecu::xmldoc_ptr doc = flashecu::read_package_xml(path);
    if (!doc) {
        FA_LOG(FA_LOG_ERR, "Failed xmlReadFile : %s\n", path);
        free_odx_parser(odx);
        return nullptr;
    }
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!root) {
        FA_LOG(FA_LOG_ERR, "Failed xmlDocGetRootElement : %s\n", path);
        free_odx_parser(odx);
        return nullptr;
    }
    FA_LOG(FA_LOG_INFO, "odx root element : %s\n", node_name(root));
    // One working record serves the whole walk, so the active state and flash references carry
    // from one container to the next.
    ImData im;
    walk(root, 1, im, odx);
    return odx;
}

// A record with one zeroed segment, so callers iterating segment_count see a single empty entry.
extern "C" odx_file *null_odx_file(void) {
    odx_file *odx = new_odx_file();
    if (odx)
        odx->segment_count = 1;
    return odx;
}

// Null is ignored; the segment array is freed before the record that points to it.
extern "C" void free_odx_parser(odx_file *odx) {
    if (!odx)
        return;
    free(odx->odx_data);
    free(odx);
}

extern "C" void print_odx_info(const odx_file *odx) {
    if (!odx)
        return;
    FA_LOG(FA_LOG_INFO, "Files=%d\n", odx->segment_count);
    // Bounded by the array size as well as by segment_count.
    for (int i = 0; i < odx->segment_count && i < MAX_SEGMENT_SUPPORT; ++i) {
        const odx_segment *s = &odx->odx_data[i];
        FA_LOG(FA_LOG_INFO, "\n");
        FA_LOG(FA_LOG_INFO, "%d: Name           = %s\n", i, s->data_file);
        FA_LOG(FA_LOG_INFO, "  : BlockId        = %04x\n", s->block_index);
        // Only the low 32 bits of the address and of the size below are printed.
        FA_LOG(FA_LOG_INFO, "  : Start Address  = 0x%08lx\n", static_cast<unsigned long>(s->start_addr & 0xFFFFFFFFu));
        FA_LOG(FA_LOG_INFO, "  : Block Size     = 0x%08lx\n", static_cast<unsigned long>(s->block_size & 0xFFFFFFFFu));
        FA_LOG(FA_LOG_INFO, "  : Compress Method= %d\n", s->method);
        FA_LOG(FA_LOG_INFO, "\n");
    }
}
