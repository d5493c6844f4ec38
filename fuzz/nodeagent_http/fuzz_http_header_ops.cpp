// The header table under any sequence of operations, with handles kept across changes.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "session/http_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const names[] = {"a", "A", "etag", "ETag", "content-type", "x"};
    static const char *const values[] = {"1", "", "\"v\"", "text/html"};
    http_headers *table = alloc_http_headers();
    std::vector<nodeagent_http_header *> handles;
    // Each step takes two bytes, an operation and its argument, and an odd trailing byte is
    // ignored. For bytes 3 and 13, operation 3 looks up names[13 % 6], which is "A", and the value
    // index is (13 / 6) % 4 = 2.
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i] % 12, arg = data[i + 1];
        const char *name = names[arg % 6], *value = values[(arg / 6) % 4];
        const char *text = nullptr;
        // The handle is picked by the same argument modulo the handle count. It is null while none
        // are held, so operations 5 to 9 then do nothing.
        nodeagent_http_header *h = handles.empty() ? nullptr : handles[arg % handles.size()];
        switch (op) {
        case 0: nodeagent_http_header_add(table, name, value); break;
        case 1: nodeagent_http_header_remove(table, name); break;
        case 2: nodeagent_http_header_set(table, name, value); break;
        case 3: {
            nodeagent_http_header *g = nullptr;
            // Only a successful lookup adds a handle, and it stays held until operation 9, 11 or
            // the end releases it.
            if (nodeagent_http_header_get(table, name, &g) == 0)
                handles.push_back(g);
            break;
        }
        case 4: {
            nodeagent_http_header *it = nullptr;
            if (nodeagent_http_header_iter(table, &it) == 0)
                handles.push_back(it);
            break;
        }
        case 5: if (h) nodeagent_http_header_next(h, 0); break;
        case 6: if (h) nodeagent_http_header_next_value(h); break;
        // Copying the returned text reads it up to its terminator, so every byte of the string is
        // touched.
        case 7: if (h && nodeagent_http_header_name(h, &text) == 0) (void)std::string(text); break;
        case 8: if (h && nodeagent_http_header_value(h, &text) == 0) (void)std::string(text); break;
        case 9:
            if (h) {
                nodeagent_http_header_release(h);
                // This erases the same index that h was taken from, so the list never keeps a
                // released handle.
                handles.erase(handles.begin() + arg % handles.size());
            }
            break;
        case 10: nodeagent_http_header_count(table); break;
        case 11:
            // A handle not yet stepped refers to its table: the caller lets go of those first.
            for (size_t k = handles.size(); k-- > 0;) {
                // Walking from the back keeps the remaining indices valid while erasing.
                nodeagent_http_header_release(handles[k]);
                handles.erase(handles.begin() + static_cast<long>(k));
            }
            free_http_headers(table);
            table = alloc_http_headers();
            break;
        }
    }
    // As in operation 11, the handles go before the table.
    for (nodeagent_http_header *h : handles)
        nodeagent_http_header_release(h);
    free_http_headers(table);
    return 0;
}
