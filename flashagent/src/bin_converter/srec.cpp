// Motorola S-record images: every record verified, the data gathered into contiguous memory segments.
#include "file_io.h"
#include "image_convert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr size_t kMaxLine = 1024;  // "S3" + 255 byte pairs is 514 characters

// Segments of one conversion; freed unless handed to the result.
struct SrecBuilder {
    srec_segment *head = nullptr, *tail = nullptr;
    srec_segment *current = nullptr;  // being built, not yet linked
    uint32_t total = 0;

    ~SrecBuilder() {
        free_srec_segments(current);
        free_srec_segments(head);
    }
    void link() {
        if (!current)
            return;
        (tail ? tail->next : head) = current;
        tail = current;
        current = nullptr;
    }
    // A record continues the segment being built only where that segment really ends: in 64 bits, so
    // that a segment ending at the top of the address space is not continued by a record at 0.
    void add(uint32_t addr, const uint8_t *data, uint32_t len) {
        if (!current || addr != static_cast<uint64_t>(current->address) + current->length) {
            link();
            current = static_cast<srec_segment *>(f_malloc(sizeof(srec_segment)));
            current->address = addr;
        }
        if (current->length + len > current->capacity) {
            uint32_t cap = current->capacity ? current->capacity : 256;
            while (cap < current->length + len)
                cap *= 2;
            current->data = static_cast<uint8_t *>(f_realloc(current->data, cap));
            current->capacity = cap;
        }
        if (len)
            memcpy(current->data + current->length, data, len);
        current->length += len;
        total += len;
    }
    // Whether two segments share an address: each address must be programmed once, as the Intel HEX
    // side demands, or two RequestDownloads would cover one range.
    bool overlapping() const {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        for (const srec_segment *s = head; s; s = s->next)
            runs.emplace_back(s->address, static_cast<uint64_t>(s->address) + s->length);
        std::sort(runs.begin(), runs.end());
        for (size_t i = 1; i < runs.size(); ++i) {
            if (runs[i].first < runs[i - 1].second) {
                FA_LOG(FA_LOG_ERR, "Overlapping records at %x\n", static_cast<unsigned>(runs[i].first));
                return true;
            }
        }
        return false;
    }
};

// Address bytes of each record type, 0 for types that carry none we read.
int address_bytes(char type) {
    switch (type) {
    case '0': case '1': case '5': case '9': return 2;
    case '2': case '6': case '8': return 3;
    case '3': case '7': return 4;
    default: return -1;
    }
}

}  // namespace

extern "C" void free_srec_segments(srec_segment *list) {
    while (list) {
        srec_segment *next = list->next;
        free(list->data);
        free(list);
        list = next;
    }
}

extern "C" int convert_motorola_srec_2_binary(const char *path, srec_result *result) {
    if (!path || !result) {
        FA_LOG(FA_LOG_ERR, "Invalid parameter\n");
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FA_LOG(FA_LOG_ERR, "Unable to open file\n");
        return -1;
    }
    flashecu::LineReader in(fd, kMaxLine);
    SrecBuilder seg;
    // Whether the last record read was a termination record. Files joined one after the other are
    // read on after each termination, but the last block must be terminated too, or a cut file
    // would pass.
    bool terminated = false;
    uint32_t data_records = 0;  // of the current block: a count record counts its own block's
    bool bad_count = false;
    int ret = -1;
    uint8_t rec[257];
    for (;;) {
        std::string_view line;
        auto s = in.next(line);
        if (s == flashecu::LineReader::Error) {
            FA_LOG(FA_LOG_ERR, "Error while reading\n");
            break;
        }
        if (s == flashecu::LineReader::TooLong) {
            FA_LOG(FA_LOG_ERR, "error in line\n");
            break;
        }
        if (s == flashecu::LineReader::End || line.empty() || line == "\r") {
            FA_LOG(FA_LOG_DBG, "EOF Reached\n");
            if (terminated)
                ret = 0;
            else
                FA_LOG(FA_LOG_ERR, "No termination record\n");
            break;
        }
        if (line[0] != 'S' || line.size() < 2) {
            FA_LOG(FA_LOG_ERR, "Invalid record type received %d\n", line[0]);
            break;
        }
        // Byte pairs from the third character up to a carriage return or the end of the line.
        size_t len = line.size();
        if (line[len - 1] == '\r')
            --len;
        size_t n = (len - 2) / 2;
        bool bad = (len - 2) % 2 != 0 || n < 1 || n > sizeof rec;
        uint8_t sum = 0;
        for (size_t i = 0; !bad && i < n; ++i) {
            int b = flashecu::hex_pair(line.data() + 2 + 2 * i);
            if (b < 0)
                bad = true;
            rec[i] = static_cast<uint8_t>(b);
            sum = static_cast<uint8_t>(sum + b);
        }
        if (bad) {
            FA_LOG(FA_LOG_ERR, "error in line\n");
            FA_LOG(FA_LOG_ERR, "Unable to convert to hex\n");
            break;
        }
        char type = line[1];
        int abytes = address_bytes(type);
        if (abytes < 0 || type == '6' || type == '4') {
            if (type == '4')
                continue;  // reserved, ignored
            FA_LOG(FA_LOG_ERR, "Invalid record type received %d\n", type);
            break;
        }
        // Count byte: the bytes that follow it; checksum: all bytes sum to 0xFF.
        if (rec[0] + 1u != n || sum != 0xFF || n < static_cast<size_t>(abytes) + 2) {
            FA_LOG(FA_LOG_ERR, "error in line\n");
            FA_LOG(FA_LOG_ERR, "Bad count or checksum in line %u\n", in.line_number());
            break;
        }
        uint32_t addr = 0;
        for (int i = 0; i < abytes; ++i)
            addr = addr << 8 | rec[1 + i];
        const uint8_t *data = rec + 1 + abytes;
        uint32_t dlen = static_cast<uint32_t>(n - 1 - abytes - 1);
        bool data_record = type == '1' || type == '2' || type == '3';
        terminated = false;
        if (data_record && static_cast<uint64_t>(addr) + dlen > 0x100000000ull) {
            FA_LOG(FA_LOG_ERR, "Record at %X passes the end of the address space\n", addr);
            break;
        }
        switch (type) {
        case '0': {
            FA_LOG(FA_LOG_INFO, "Header received\n");
            for (uint32_t i = 0; i < dlen; ++i)
                putchar(data[i] >= 0x20 && data[i] < 0x7F ? data[i] : '.');
            putchar('\n');
            break;
        }
        case '1': case '2': case '3':
            ++data_records;
            // An empty record carries nothing to program: it neither starts nor splits a segment.
            if (dlen > 0)
                seg.add(addr, data, dlen);
            break;
        case '5':
            FA_LOG(FA_LOG_INFO, "optional record received, terminating current record\n");
            // Optional, but when given it must count the data records before it in its block (since
            // the last termination record: joined files keep their own counts): a file cut or spliced
            // in the middle shows here.
            bad_count = addr != data_records;
            if (bad_count)
                FA_LOG(FA_LOG_ERR, "Record count %u, but %u data records before it\n", addr, data_records);
            seg.link();
            break;
        default:  // 7, 8, 9
            FA_LOG(FA_LOG_INFO, type == '7' ? "terminating s3 record\n"
                                : type == '8' ? "terminating s2 record\n" : "terminating s1 record\n");
            seg.link();
            terminated = true;
            data_records = 0;
            break;
        }
        if (bad_count)
            break;
    }
    close(fd);
    if (ret != 0)
        return -1;
    seg.link();
    if (seg.overlapping())
        return -1;
    free_srec_segments(result->segments);
    result->segments = seg.head;
    result->total = seg.total;
    seg.head = seg.tail = nullptr;
    return 0;
}
