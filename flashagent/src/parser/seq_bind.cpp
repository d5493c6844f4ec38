// Binding a parsed sequence to the install description: addresses, sizes, file names, checksums,
// signatures and dates go into the requests that stand for them.
#include "file_io.h"
#include "seq_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Binding state: the current entry, how many of its fields steps have used, whether a TransferData
// step has taken its file.
struct Binder {
    seq_parser *seq;
    install_desc *desc;
    install_entry *cur;
    int usage = 0;
    bool file_bound = false;
    uint32_t last_download_size = 0;

    void next_entry() {
        cur = cur->next;
        usage = 0;
    }
    void advance_if_used() {
        if (cur->field_count == usage)
            next_entry();
    }
};

void put_be(uint8_t *p, int bytes, uint64_t value) {
    for (int k = 0; k < bytes; ++k)
        p[k] = static_cast<uint8_t>(bytes - 1 - k < 8 ? value >> (8 * (bytes - 1 - k)) : 0);
}

uint8_t bcd(int v) { return static_cast<uint8_t>((v / 10 % 10) << 4 | v % 10); }

// CRC-32/ISO-HDLC of a file; false when it cannot be read.
bool file_crc(const char *path, uint32_t *crc) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t buf[65536];
    uint32_t c = 0xFFFFFFFFu;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            c = crc_fast_buffer(buf[i], 1, c);
    }
    close(fd);
    *crc = ~c;
    return true;
}

// Hexadecimal digit pairs of text into bytes from offset on (a pair that is not hexadecimal leaves its
// byte alone); false when they would pass the frame.
bool put_hex_text(seq_frame *f, long offset, const char *text) {
    size_t pairs = strlen(text) / 2;
    if (offset < 0 || offset + pairs > SEQ_FRAME_SIZE)
        return false;
    for (size_t k = 0; k < pairs; ++k) {
        int b = flashecu::hex_pair(text + 2 * k);
        if (b >= 0)
            f->bytes[offset + k] = static_cast<uint8_t>(b);
    }
    return true;
}

// The decimal number one character after the word, bounded to the frame.
long count_after(const char *word_at, size_t word_len) {
    if (!word_at[word_len])
        return 0;
    long n = strtol(word_at + word_len + 1, nullptr, 10);
    return n > SEQ_FRAME_SIZE ? SEQ_FRAME_SIZE + 1 : n;
}

bool grow(seq_frame *f, long by) {
    if (by < 0 || f->length + by > SEQ_FRAME_SIZE)
        return false;
    f->length += static_cast<uint32_t>(by);
    return true;
}

enum Result { Ok, Fail };

Result bind_step(Binder &b, seq_step *step) {
    seq_frame *rq = &step->request;
    const uint8_t b0 = rq->bytes[0];
    const char *D = rq->definition;
    auto need_entry = [&]() {
        if (b.cur)
            return true;
        FA_LOG(FA_LOG_ERR, "Step %d needs an install description entry, none is left\n", step->number);
        return false;
    };
    auto refuse = [&](const char *what) {
        FA_LOG(FA_LOG_ERR, "Step %d: %s does not fit the %d-byte request\n", step->number, what, SEQ_FRAME_SIZE);
        return Fail;
    };
    const int fmt = b.desc->data_format;

    // 1. SecurityAccess send key: the key signature of the security-access entry.
    if (b0 == 0x27 && (rq->bytes[1] & 0x0F) == 2) {
        if (!need_entry())
            return Fail;
        if (b.cur->kind == INSTALL_SECURITY_ACCESS) {
            strcpy_s(rq->definition, b.cur->u.sec.fw_signature, sizeof rq->definition);
            rq->security_level = b.cur->u.sec.security_level;
            FA_LOG(FA_LOG_INFO, "Security Key Script: %s\n", rq->definition);
            b.next_entry();
        }
    }
    // 2. RoutineControl of an Intel HEX image: dependency checks, memory checks, the image's CRC.
    if (b0 == 0x31 && (fmt == DATAFORMAT_INTEL_HEX || fmt == DATAFORMAT_INTEL_HEX_FILE)) {
        // The request ends two characters (one byte) before the ":" that precedes the marker.
        long mark = -1;
        for (const char *word : {"PROG_DEPENDENCY", "ZEPH"}) {
            if (const char *w = strstr(D, word)) {
                const char *colon = strstr(D, (std::string(":") + word).c_str());
                mark = colon ? colon - D : (w - D) - 1;
                break;
            }
        }
        if (mark != -1 || strstr(D, "PROG_DEPENDENCY") || strstr(D, "ZEPH")) {
            long len = mark / 2 - 1;
            if (mark < 0 || len < 0)
                return refuse("the marker");
            rq->length = static_cast<uint32_t>(len);
        } else if (!strstr(D, "CRC")) {
            static const uint8_t fixed[] = {0x01, 0x02, 0x00, 0x00, 0x00, 0x5A, 0x00, 0x00};
            memcpy(rq->bytes + 5, fixed, sizeof fixed);
            rq->length = 13;
        } else {
            if (!need_entry())
                return Fail;
            char bin[512];
            uint32_t crc;
            if (image_bin_path(b.cur->image_path, bin, sizeof bin) != 0)
                return refuse("the image name");
            FA_LOG(FA_LOG_INFO, "checking CRC for %s\n", bin);
            if (!file_crc(bin, &crc)) {
                FA_LOG(FA_LOG_ERR, "Unable to calculate CRC as file not present\n");
            } else {
                put_be(rq->bytes + 4, 4, crc);
                rq->length = 8;
            }
        }
    }
    // 3. RoutineControl of an S-record image: its address and size, or the CRC of its data.
    if (b0 == 0x31 && fmt == DATAFORMAT_MOTOROLA) {
        if (strstr(D, "ADDRESS")) {
            if (!need_entry())
                return Fail;
            int a = rq->bytes[4] & 0x0F, s = rq->bytes[4] >> 4;
            const srec_segment *first = b.cur->srec.segments;
            put_be(rq->bytes + 5, a, first ? first->address : 0);
            put_be(rq->bytes + 5 + a, s, b.cur->srec.total);
            rq->length = static_cast<uint32_t>(a + 5 + s);
        } else if (strstr(D, "Checksum")) {
            if (!need_entry())
                return Fail;
            const int table = strstr(D, "Normal") ? 0 : 1;
            uint32_t crc = 0;
            for (const srec_segment *s = b.cur->srec.segments; s; s = s->next)
                for (uint32_t k = 0; k < s->length; ++k)
                    crc = crc_fast_buffer(s->data[k], table, crc);
            put_be(rq->bytes + 4, 4, ~crc);
            if (!grow(rq, 8))
                return refuse("the checksum");
            if (b.file_bound) {
                b.next_entry();
                b.file_bound = false;
            }
        }
    }
    // 4. RequestDownload: address and size in the formats the request names.
    if (b0 == 0x34) {
        if (!need_entry())
            return Fail;
        int a = rq->bytes[2] & 0x0F, s = rq->bytes[2] >> 4;
        if (rq->length + a + 3 + s > SEQ_FRAME_SIZE)
            return refuse("the address and size");
        uint32_t addr = static_cast<uint32_t>(strtoul(b.cur->start_address, nullptr, 16));
        uint32_t size = (fmt == DATAFORMAT_INTEL_HEX || fmt == DATAFORMAT_INTEL_HEX_FILE) && b.cur->hex
                            ? b.cur->hex->total
                            : static_cast<uint32_t>(strtoul(b.cur->uncompressed_size, nullptr, 10));
        put_be(rq->bytes + 3, a, addr);
        put_be(rq->bytes + 3 + a, s, size);
        rq->length += static_cast<uint32_t>(a + 3 + s);
        b.last_download_size = size;
        if (b.cur->field_count == 3)
            b.next_entry();
        else
            b.usage = 3;
    }
    // 5. TransferData: the file (or chunks, or segments) to send.
    if (b0 == 0x36) {
        if (!need_entry())
            return Fail;
        b.usage += 2;
        install_entry *e = b.cur;
        if (strlen(e->image_path) > SEQ_DATA_FILE_NAME_MAX) {
            FA_LOG(FA_LOG_ERR, "File name longer than %d characters: %s\n", SEQ_DATA_FILE_NAME_MAX, e->image_path);
            return Fail;
        }
        if (rq->data_file_owned)
            free(rq->data_file_name);
        rq->data_file_name = f_strdup(e->image_path);
        rq->data_file_owned = 1;
        rq->data_format = e->data_format;
        // The entry that owns the conversion: itself, or the first entry naming the same image.
        install_entry *own = e->image_owner ? e->image_owner : e;
        if ((e->data_format == DATAFORMAT_INTEL_HEX || e->data_format == DATAFORMAT_INTEL_HEX_FILE) && e->hex) {
            rq->data_file_size = e->hex->total;
            if (e->data_format == DATAFORMAT_INTEL_HEX) {
                // The chunks outlive the description: the parser keeps the image until it is freed.
                if (!own->hex_taken) {
                    b.seq->hex_images = static_cast<hex_image **>(
                        f_realloc(b.seq->hex_images, (b.seq->hex_image_count + 1) * sizeof(hex_image *)));
                    b.seq->hex_images[b.seq->hex_image_count++] = own->hex;
                    own->hex_taken = 1;
                }
                rq->hex = own->hex;
            }
        } else if (e->data_format == DATAFORMAT_MOTOROLA) {
            rq->data_file_size = e->srec.total;
            if (!own->image_shared) {
                if (!own->srec_taken) {
                    free_srec_segments(rq->srec);
                    rq->srec = own->srec.segments;
                    own->srec_taken = 1;
                }
            } else {
                // Several steps send one image: the parser keeps its segments, the steps only read them.
                if (!own->srec_taken) {
                    b.seq->srec_lists = static_cast<srec_segment **>(
                        f_realloc(b.seq->srec_lists, (b.seq->srec_list_count + 1) * sizeof(srec_segment *)));
                    b.seq->srec_lists[b.seq->srec_list_count++] = own->srec.segments;
                    own->srec_taken = 1;
                }
                if (!rq->srec_shared)
                    free_srec_segments(rq->srec);
                rq->srec = own->srec.segments;
                rq->srec_shared = 1;
            }
        } else {
            rq->data_file_size = b.last_download_size;
        }
        FA_LOG(FA_LOG_INFO, "File Name: %s\n", rq->data_file_name);
        FA_LOG(FA_LOG_INFO, "File Size: %d\n", rq->data_file_size);
        b.file_bound = true;
        b.advance_if_used();
    }
    // 6. WriteDataByIdentifier of today's date, in BCD.
    if (b0 == 0x2E && strstr(D, "DATE")) {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        rq->length = 3;
        int year = tm.tm_year + 1900;
        if (strstr(D, "YEAR")) {
            rq->bytes[3] = bcd(year / 100);
            rq->bytes[4] = bcd(year % 100);
            rq->length += 2;
            printf("%x %x %x %x\n", year / 1000 % 10, year / 100 % 10, year / 10 % 10, year % 10);
        }
        if (strstr(D, "MONTH"))
            rq->bytes[rq->length++] = bcd(tm.tm_mon + 1);
        if (strstr(D, "DAY"))
            rq->bytes[rq->length++] = bcd(tm.tm_mday);
    }
    // 7. RequestTransferExit of a battery-management image: its check value, length and last word.
    if (b0 == 0x37 && b.cur && b.cur->data_format == DATAFORMAT_VELQUORA_BBMS) {
        if (rq->length + 12 > SEQ_FRAME_SIZE)
            return refuse("the image values");
        memcpy(rq->bytes + 1, b.cur->bbms.check_value, 4);
        put_be(rq->bytes + 5, 4, b.cur->bbms.image_len);
        memcpy(rq->bytes + 9, b.cur->bbms.last_word, 4);
        rq->length += 12;
    }
    // 8. The entry's hash signature.
    if (const char *h = strstr(D, "Hash")) {
        if (!need_entry())
            return Fail;
        ++b.usage;
        long n = count_after(h, 4);
        long from = (static_cast<long>(h - D) - 4) / 2 + 1;
        if (!put_hex_text(rq, from, b.cur->u.hash_signature) || n < 0 || !grow(rq, 4 + n))
            return refuse("the hash signature");
        b.advance_if_used();
    }
    // 9. The entry's checksum.
    if (const char *c = strstr(D, "Check32sum")) {
        if (!need_entry())
            return Fail;
        ++b.usage;
        long n = count_after(c, 10);
        if (!put_hex_text(rq, rq->length, b.cur->checksum) || !grow(rq, n))
            return refuse("the checksum");
        b.advance_if_used();
    }
    return Ok;
}

}  // namespace

extern "C" int create_seq_from_xml(seq_parser *seq, install_desc *desc) {
    if (!seq || !desc) {
        FA_LOG(FA_LOG_ERR, "Invalid parameter\n");
        return -1;
    }
    Binder b{seq, desc, desc->first};
    for (seq_step *s = seq->first; s; s = s->next)
        if (bind_step(b, s) != Ok)
            return -1;
    return 0;
}
