// Intel HEX images: read and verify every record, then write the flat .bin (gaps filled with 0xFF)
// and build the segment and chunk lists the transfer sends.
#include "file_io.h"
#include "image_convert.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace flashecu {
uint64_t hex_bin_limit = HEX_BIN_MAX_SIZE;
}

namespace {

enum : uint8_t { REC_DATA = 0, REC_EOF = 1, REC_EXT_SEGMENT = 2, REC_START_SEGMENT = 3, REC_EXT_LINEAR = 4,
                 REC_START_LINEAR = 5 };

// Longest record line: 255 data bytes are 521 characters; room is left for a carriage return and blanks.
constexpr size_t kMaxLine = 1024;

// One data record: its linear address, the upper address it was read under, and where its bytes lie
// in the reading state's byte store.
struct Record {
    uint32_t addr;
    uint16_t upper;
    uint8_t count;
    uint32_t data;
};

// Reading state of one conversion.
struct HexReader {
    uint16_t upper = 0;
    // Whether the last record read was an end of file record. Files joined one after the other are
    // read on after each end record, but the last one must be ended too, or a cut file would pass.
    bool ended = false;
    std::vector<Record> records;
    std::vector<uint8_t> bytes;
};

// One parsed record line.
struct Parsed {
    uint8_t count;
    uint16_t offset;
    uint8_t type;
    const uint8_t *data;
};

// Appends a copy of a data record to the reading state.
void add_at_end(HexReader &st, uint32_t addr, const Parsed &rec) {
    st.records.push_back({addr, st.upper, rec.count, static_cast<uint32_t>(st.bytes.size())});
    st.bytes.insert(st.bytes.end(), rec.data, rec.data + rec.count);
}

// Applies one verified record to the reading state: 0, or -1 when the record makes the image unusable.
int process_record(const Parsed &rec, HexReader &st) {
    st.ended = rec.type == REC_EOF;
    switch (rec.type) {
    case REC_DATA: {
        if (rec.count == 0) {
            FA_LOG(FA_LOG_ERR, "Record Length is zero!!\n");
            return -1;
        }
        uint64_t addr = (static_cast<uint64_t>(st.upper) << 16) + rec.offset;
        if (addr + rec.count > 0x100000000ull) {
            FA_LOG(FA_LOG_ERR, "Record at %llX passes the end of the address space\n",
                   static_cast<unsigned long long>(addr));
            return -1;
        }
        add_at_end(st, static_cast<uint32_t>(addr), rec);
        return 0;
    }
    case REC_EOF:
        FA_LOG(FA_LOG_D2BG, "Processing EOF\n");
        // What follows is another file joined to this one: its addresses start from upper address 0,
        // as every file's do, not from this file's last type-4 record.
        st.upper = 0;
        return 0;
    case REC_EXT_SEGMENT:
        FA_LOG(FA_LOG_D2BG, "Processing Exteneded Segment Address\n");
        // A segment base moves the data that follows; only base 0 (no move) can be honoured here.
        if (rec.count != 2 || rec.data[0] != 0 || rec.data[1] != 0) {
            FA_LOG(FA_LOG_ERR, "Extended segment address with a non-zero base is not supported\n");
            return -1;
        }
        return 0;
    case REC_START_SEGMENT:
        FA_LOG(FA_LOG_D2BG, "Ignoring Intel Start Seg Addrr Record\n");
        return 0;
    case REC_EXT_LINEAR:
        FA_LOG(FA_LOG_D2BG, "Processing INTEL_LINEAR_ADDR_RECORD Segment Address\n");
        if (rec.count != 2) {
            FA_LOG(FA_LOG_ERR, "Error in line of hex file\n");
            return -1;
        }
        st.upper = static_cast<uint16_t>(rec.data[0] << 8 | rec.data[1]);
        FA_LOG(FA_LOG_D2BG, "Extended Linear Address record: %04X\n", st.upper);
        FA_LOG(FA_LOG_D2BG, "Physical Address: %08X\n", static_cast<unsigned>(st.upper) << 16);
        return 0;
    case REC_START_LINEAR:
        FA_LOG(FA_LOG_D2BG, "Ignoring Intel Start Linear Record\n");
        return 0;
    default:
        FA_LOG(FA_LOG_ERR, "Invalid Record Type: %x\n", rec.type);
        return -1;
    }
}

// Parses ":LLAAAATT<data>CC" (trailing blanks and a carriage return allowed) into out, checking the
// byte count against the line and the checksum. buf holds the decoded bytes.
bool parse_line(std::string_view line, uint8_t (&buf)[261], Parsed &out) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0)
        return false;
    size_t n = (line.size() - 1) / 2;
    if (n > sizeof buf)
        return false;
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        int b = flashecu::hex_pair(line.data() + 1 + 2 * i);
        if (b < 0)
            return false;
        buf[i] = static_cast<uint8_t>(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    if (buf[0] + 5u != n || sum != 0)
        return false;
    out = {buf[0], static_cast<uint16_t>(buf[1] << 8 | buf[2]), buf[3], buf + 4};
    return true;
}

}  // namespace

// Reads the whole file into st: 0, or -1 when it cannot be read or is not a complete, valid image.
static int convert_intel_hex_to_bin_(const char *path, HexReader &st) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FA_LOG(FA_LOG_ERR, "Unable to open file\n");
        return -1;
    }
    flashecu::LineReader in(fd, kMaxLine);
    struct stat sb {};
    if (fstat(fd, &sb) == 0 && sb.st_size > 0)
        st.bytes.reserve(static_cast<size_t>(sb.st_size) / 2);  // a record line carries at most half its length
    uint8_t buf[261];
    int ret = 0;
    for (;;) {
        std::string_view line;
        auto s = in.next(line);
        if (s == flashecu::LineReader::Error) {
            FA_LOG(FA_LOG_ERR, "Error while reading\n");
            ret = -1;
            break;
        }
        if (s == flashecu::LineReader::TooLong) {
            FA_LOG(FA_LOG_ERR, "Invalid record\n");
            ret = -1;
            break;
        }
        if (s == flashecu::LineReader::End || line.empty() || line == "\r") {
            FA_LOG(FA_LOG_D2BG, "EOF Reached\n");
            break;
        }
        Parsed rec;
        if (!parse_line(line, buf, rec)) {
            FA_LOG(FA_LOG_ERR, "Invalid record\n");
            ret = -1;
            break;
        }
        if (process_record(rec, st) != 0) {
            ret = -1;
            break;
        }
    }
    close(fd);
    if (ret == 0 && !st.ended) {
        FA_LOG(FA_LOG_ERR, "No end of file record\n");
        ret = -1;
    }
    return ret;
}

namespace {

void free_chunks(hex_chunk *c) {
    while (c) {
        hex_chunk *next = c->next;
        free(c);
        c = next;
    }
}

void free_segments(hex_segment *s) {
    while (s) {
        hex_segment *next = s->next;
        free(s);
        s = next;
    }
}

// Builds the chunk and segment lists from the sorted records. A chunk is closed when full, when its
// segment ends and when the upper address of the records changes (the end of an address group).
struct ListBuilder {
    hex_chunk *head = nullptr, *tail = nullptr, *open = nullptr;
    hex_segment *seg_head = nullptr, *seg_tail = nullptr;
    uint32_t seg_count = 0;
    uint32_t seg_base = 0, seg_size = 0;
    bool in_segment = false;

    ~ListBuilder() {
        free(open);
        free_chunks(head);
        free_segments(seg_head);
    }
    // Appends the chunk being filled to the image's list.
    void add_at_end_buffer() {
        if (!open)
            return;
        (tail ? tail->next : head) = open;
        tail = open;
        open = nullptr;
    }
    void close_segment() {
        if (!in_segment)
            return;
        FA_LOG(FA_LOG_INFO, "Segment Address: %x, Segment Size: %x\n", seg_base, seg_size);
        auto *s = static_cast<hex_segment *>(f_malloc(sizeof(hex_segment)));
        s->start_addr = seg_base;
        s->size = seg_size;
        (seg_tail ? seg_tail->next : seg_head) = s;
        seg_tail = s;
        ++seg_count;
        in_segment = false;
    }
    void add(uint32_t addr, const uint8_t *data, uint32_t count) {
        // In 64 bits: a segment ending at the top of the address space does not continue at 0.
        if (!in_segment || addr != static_cast<uint64_t>(seg_base) + seg_size) {
            add_at_end_buffer();
            close_segment();
            seg_base = addr;
            seg_size = 0;
            in_segment = true;
        }
        seg_size += count;
        // A record that does not fit the chunk being filled continues in the next one.
        while (count > 0) {
            if (!open) {
                open = static_cast<hex_chunk *>(f_malloc(sizeof(hex_chunk)));
                open->start_addr = addr;
            }
            uint32_t n = std::min<uint32_t>(count, HEX_CHUNK_SIZE - open->count);
            memcpy(open->data + open->count, data, n);
            open->count += n;
            addr += n;
            data += n;
            count -= n;
            if (open->count == HEX_CHUNK_SIZE)
                add_at_end_buffer();
        }
    }
};

}  // namespace

extern "C" int convert_intel_hex_2_binary(const char *path, hex_image *image, uint8_t *seg_count,
                                          hex_segment **seg_list, uint8_t header_len, const uint8_t *header,
                                          uint8_t footer_len, const uint8_t *footer) {
    if (!path || !image || !seg_count || !seg_list || (header_len && !header) || (footer_len && !footer)) {
        FA_LOG(FA_LOG_ERR, "Invalid parameter\n");
        return -1;
    }
    HexReader st;
    if (convert_intel_hex_to_bin_(path, st) != 0)
        return -1;
    if (st.records.empty()) {
        FA_LOG(FA_LOG_ERR, "No data records in %s\n", path);
        return -1;
    }
    // Records in address order (the groups ascending by upper address, as the file's type-4 records
    // may come in any order); overlapping records would make the image ambiguous.
    auto by_address = [](const Record &a, const Record &b) { return a.addr < b.addr; };
    if (!std::is_sorted(st.records.begin(), st.records.end(), by_address))
        std::stable_sort(st.records.begin(), st.records.end(), by_address);
    uint64_t end = st.records[0].addr;
    for (const Record &r : st.records) {
        if (r.addr < end) {
            FA_LOG(FA_LOG_ERR, "Overlapping records at %x\n", r.addr);
            return -1;
        }
        end = static_cast<uint64_t>(r.addr) + r.count;
    }
    uint64_t image_size = end - st.records[0].addr;
    if (image_size + header_len + footer_len > flashecu::hex_bin_limit) {
        FA_LOG(FA_LOG_ERR, "Image spans %llu bytes, more than %llu\n", static_cast<unsigned long long>(image_size),
               static_cast<unsigned long long>(flashecu::hex_bin_limit));
        return -1;
    }

    char bin_path[4096];
    if (image_bin_path(path, bin_path, sizeof bin_path) != 0) {
        FA_LOG(FA_LOG_ERR, "Path too long: %s\n", path);
        return -1;
    }
    printf("%s\n", bin_path);
    flashecu::AtomicFile out;
    if (!out.open(bin_path)) {
        FA_LOG(FA_LOG_ERR, "Unable to open file\n");
        return -1;
    }
    bool ok = out.write(header, header_len);
    uint32_t base = st.records[0].addr, written = 0;
    for (const Record &r : st.records) {
        if (!ok)
            break;
        uint64_t end_of_run = static_cast<uint64_t>(base) + written;
        if (r.addr != end_of_run) {
            FA_LOG(FA_LOG_INFO, "Segment Address: %x, Segment Size: %x\n", base, written);
            ok = out.fill(0xFF, r.addr - end_of_run);
            base = r.addr;
            written = 0;
        }
        ok = ok && out.write(st.bytes.data() + r.data, r.count);
        written += r.count;
    }
    ok = ok && out.write(footer, footer_len);
    uint64_t bin_size = out.size();
    if (!ok || !out.commit()) {
        FA_LOG(FA_LOG_ERR, "Unable to write %s: %s\n", bin_path, strerror(errno));
        return -1;
    }

    ListBuilder lists;
    uint16_t upper = st.records[0].upper;
    for (const Record &r : st.records) {
        if (r.upper != upper)
            lists.add_at_end_buffer();
        upper = r.upper;
        lists.add(r.addr, st.bytes.data() + r.data, r.count);
    }
    lists.add_at_end_buffer();
    lists.close_segment();
    FA_LOG(FA_LOG_INFO, "Total Segment Found: %x\n", lists.seg_count);
    for (hex_segment *s = lists.seg_head; s; s = s->next)
        FA_LOG(FA_LOG_INFO, "Segment Address: %x, Segment Size: %x\n", s->start_addr, s->size);

    hex_chunk **ct = &image->chunks;
    while (*ct)
        ct = &(*ct)->next;
    *ct = lists.head;
    lists.head = lists.tail = nullptr;
    hex_segment **st_tail = seg_list;
    while (*st_tail)
        st_tail = &(*st_tail)->next;
    *st_tail = lists.seg_head;
    lists.seg_head = lists.seg_tail = nullptr;
    *seg_count = static_cast<uint8_t>(std::min<uint32_t>(255u, *seg_count + lists.seg_count));
    image->total = static_cast<uint32_t>(bin_size);
    return 0;
}

extern "C" int free_intel_hex_buffer(hex_image *image, uint8_t *seg_count, hex_segment **seg_list) {
    if (image) {
        free_chunks(image->chunks);
        free(image);
    }
    if (seg_list) {
        free_segments(*seg_list);
        *seg_list = nullptr;
    }
    if (seg_count)
        *seg_count = 0;
    return 0;
}
