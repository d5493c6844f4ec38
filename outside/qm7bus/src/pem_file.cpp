/*
 * Loads an operator-named PEM file into a string through the bounded regular-file reader, and
 * turns its error code into a message that starts with the path.
 */
#include "pem_file.hpp"

#include <cstdlib>

#include "basekit_util.h"

namespace qm7 {

bool read_pem_file(const std::string &path, std::string *text, std::string *why) {
    char *data = nullptr;
    size_t len = 0;
    const int rc = read_regular_file(path.c_str(), kMaxPemFileBytes, &data, &len);
    if (rc != READ_FILE_OK) {
        *why = path + ": " + read_regular_file_error(rc);
        if (rc == READ_FILE_TOO_LARGE)
            *why += " (at most " + std::to_string(kMaxPemFileBytes) + " bytes)";
        return false;
    }
    text->assign(data, len);
    // The reader's buffer has been copied into text, so it is released here.
    std::free(data);
    return true;
}

} // namespace qm7
