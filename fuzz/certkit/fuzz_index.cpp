// The CA database reader: rows, their checks, the indexes and the attribute file.
#include <cstring>

#include "certkit.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Everything after a first form feed is the attribute file.
    const uint8_t *ff = static_cast<const uint8_t *>(memchr(data, '\f', size));
    size_t rows = ff ? static_cast<size_t>(ff - data) : size;
    std::string db = fuzzck::put("index.txt", data, rows);
    std::string attr = db + ".attr";
    if (ff)
        fuzzck::put("index.txt.attr", ff + 1, size - rows - 1);
    else
        unlink(attr.c_str());
    DB_ATTR a{1};
    CA_DB *d = load_index(db.c_str(), &a);
    if (d) {
        if (certkit_check_index(d) == 0)
            index_index(d);
        free_index(d);
    }
    return 0;
}
