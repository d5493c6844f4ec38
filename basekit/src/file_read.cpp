// Reading a whole file that an operator names: a regular file of bounded size, opened without
// blocking, so that a FIFO, a device or a huge file in its place neither holds the caller up nor
// makes it take memory without bound.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit_util.h"

extern "C" {

int read_regular_file(const char *path, size_t max_bytes, char **out, size_t *len) {
    *out = nullptr;
    if (len)
        *len = 0;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    struct stat st {};
    int rc = READ_FILE_OK;
    if (fstat(fd, &st) != 0)
        rc = errno;
    else if (!S_ISREG(st.st_mode))
        rc = READ_FILE_NOT_REGULAR;
    else if (static_cast<uint64_t>(st.st_size) > max_bytes)
        rc = READ_FILE_TOO_LARGE;
    char *buf = nullptr;
    size_t filled = 0;
    if (rc == READ_FILE_OK) {
        // The file may grow while it is read: room for one byte more than the limit notices it.
        size_t room = static_cast<size_t>(st.st_size) < max_bytes ? static_cast<size_t>(st.st_size) + 1
                                                                         : max_bytes + 1;
        buf = static_cast<char *>(std::malloc(room + 1));
        if (!buf)
            rc = READ_FILE_NO_MEMORY;
        while (buf) {
            const ssize_t n = read(fd, buf + filled, room - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                rc = errno;
                break;
            }
            filled += static_cast<size_t>(n);
            if (n == 0)
                break;
            if (filled == room) {
                if (filled > max_bytes) {
                    rc = READ_FILE_TOO_LARGE;
                    break;
                }
                // It grew within the limit: read on into a larger buffer.
                const size_t more = room + (room < max_bytes + 1 - room ? room : max_bytes + 1 - room);
                char *bigger = static_cast<char *>(std::realloc(buf, more + 1));
                if (!bigger) {
                    rc = READ_FILE_NO_MEMORY;
                    break;
                }
                buf = bigger;
                room = more;
            }
        }
    }
    close(fd);
    if (rc != READ_FILE_OK) {
        std::free(buf);
        return rc;
    }
    buf[filled] = '\0';
    *out = buf;
    if (len)
        *len = filled;
    return READ_FILE_OK;
}

const char *read_regular_file_error(int rc) {
    switch (rc) {
    case READ_FILE_OK:
        return "no error";
    case READ_FILE_NOT_REGULAR:
        return "not a regular file";
    case READ_FILE_TOO_LARGE:
        return "file too large";
    case READ_FILE_NO_MEMORY:
        return "out of memory";
    default:
        return std::strerror(rc);
    }
}

}  // extern "C"
