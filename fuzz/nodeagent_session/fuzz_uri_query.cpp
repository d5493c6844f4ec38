// Any text as a LocURI: the query table holds every item once, by name, and is freed whole.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "session/syncml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    uri_query_item *table = parse_uri_query(text.c_str());
    const char *q = strchr(text.c_str(), '?');
    if (!q && table)
        abort();
    for (uri_query_item *i = table; i; i = static_cast<uri_query_item *>(i->hh.next)) {
        int found = 0;
        if (uri_query_value(table, i->name, &found) != i->value || !found)
            abort();
    }
    free_uri_query(table);
    return 0;
}
