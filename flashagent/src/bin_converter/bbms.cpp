// Battery-management images: a 32-byte header (tag, check value, length) in front of the image.
#include "file_io.h"
#include "image_convert.h"
#include "updateagent.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Logs the text and hands it to the update-agent library as the package's failure text.
void refuse(const char *package_name, const char *text) {
    // Passes package_name on as given, without the null check that set_custom_message in agent.cpp
    // makes.
    FA_LOG(FA_LOG_ERR, "%s\n", text);
    int r = ua_set_custom_message(package_name, text);
    if (r != 0)
        FA_LOG(FA_LOG_ERR, "ua_set_custom_message error/failed : %d\n", r);
}

// Closes the descriptor on every return path of the conversion.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// Reads exactly len bytes unless the file ends first; the count read, -1 on an error.
ssize_t read_full(int fd, uint8_t *buf, size_t len) {
    // Retries reads cut short by signals. A short count means end of file: for a 20-byte file and
    // a 32-byte request, it returns 20.
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(fd, buf + got, len - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

extern "C" int convert_velquora_bbms_2_binary(const char *type_name, const char *path, bbms_result *result,
                                              const char *package_name) {
    if (!type_name || !path || !result) {
        FA_LOG(FA_LOG_ERR, "Invalid parameter\n");
        return -1;
    }
    Fd in{open(path, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        FA_LOG(FA_LOG_ERR, "Unable to open file\n");
        return -1;
    }
    uint8_t h[BBMS_HEADER_SIZE];
    if (read_full(in.fd, h, sizeof h) != static_cast<ssize_t>(sizeof h)) {
        FA_LOG(FA_LOG_ERR, "Image shorter than its %d-byte header\n", BBMS_HEADER_SIZE);
        return -1;
    }
    char expected;
    // SAFETY is tested first, so a type name containing both words expects 'S'.
    if (strstr(type_name, "SAFETY")) {
        expected = 'S';
    } else if (strstr(type_name, "MAIN")) {
        expected = 'M';
    } else {
        refuse(package_name, "Type handler doesn't contain MAIN or SAFETY!!");
        return -1;
    }
    // The first three bytes must be the literal tag and the fourth the letter chosen from the type
    // name.
    bool tag_ok = memcmp(h, "BOL", 3) == 0 && h[3] == expected;
    char text[640];
    if (tag_ok) {
        FA_LOG(FA_LOG_INFO, expected == 'S' ? "Given Image is for SAFETY: %c%c%c%c\n" : "Given Image is for MAIN: %c%c%c%c\n",
               h[0], h[1], h[2], h[3]);
    } else {
        if (expected == 'S')
            snprintf(text, sizeof text,
                     h[3] == 'M' ? "Given image is for MAIN not for SAFETY: %c%c%c%c" : "Given image is not for SAFETY: %c%c%c%c",
                     h[0], h[1], h[2], h[3]);
        else
            snprintf(text, sizeof text,
                     h[3] == 'S' ? "Given image is for SAFETY not for MAIN: %c%c%c%c" : "Given image is not for MAIN: %c%c%c%c",
                     h[0], h[1], h[2], h[3]);
        refuse(package_name, text);
        return -1;
    }
    // The .bin path is the input path with its extension replaced, written into the result's fixed
    // buffer.
    if (strlen(path) > 511 || image_bin_path(path, result->bin_path, sizeof result->bin_path) != 0) {
        FA_LOG(FA_LOG_ERR, "Path too long: %s\n", path);
        return -1;
    }
    // The header holds a check value at byte 20, the image length at byte 24 and a last word at
    // byte 28; the first two are copied as raw bytes.
    memcpy(result->check_value, h + 20, 4);
    memcpy(result->last_word, h + 28, 4);
    // The length is big-endian: bytes 00 01 00 00 give 65536.
    result->image_len = static_cast<uint32_t>(h[24]) << 24 | h[25] << 16 | h[26] << 8 | h[27];
    FA_LOG(FA_LOG_DBG, "Parsed Len: %u\n", result->image_len);

    // Writes under a temporary name; every early return below removes that file, and only commit
    // puts the .bin in place.
    flashecu::AtomicFile out;
    if (!out.open(result->bin_path)) {
        snprintf(text, sizeof text, "Could not create %s file", result->bin_path);
        refuse(package_name, text);
        return -1;
    }
    uint8_t block[1024];
    // Copies everything after the header, block by block; a block shorter than 1024 bytes means
    // end of file.
    for (;;) {
        ssize_t n = read_full(in.fd, block, sizeof block);
        if (n < 0 || (n > 0 && !out.write(block, static_cast<size_t>(n)))) {
            FA_LOG(FA_LOG_ERR, "Unable to copy %s: %s\n", path, strerror(errno));
            return -1;
        }
        if (n < static_cast<ssize_t>(sizeof block))
            break;
    }
    if (!out.commit()) {
        FA_LOG(FA_LOG_ERR, "Unable to write %s: %s\n", result->bin_path, strerror(errno));
        return -1;
    }
    return 0;
}
