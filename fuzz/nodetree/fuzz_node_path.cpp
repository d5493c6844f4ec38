// Node paths from callers and servers: the check, the normal form and containment agree, a path that
// passes the check never names anything above the tree root, it lies within the depth and length
// bounds, and none of its names is longer than a directory entry or one of the store's own files.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "nodeagent_message.h"
#include "nodeagent_node.h"
#include "tree/node/node_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (nodeagent_set_quiet(1), true);
    (void)quiet;
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t cut = input.find('\n');
    std::string path = input.substr(0, cut);
    std::string prefix = cut == std::string::npos ? "" : input.substr(cut + 1);
    path = path.c_str();  // up to a NUL, as C callers pass it
    prefix = prefix.c_str();

    int refused = check_node_path(nullptr, path.c_str());
    char *normal = normalize_node_path(nullptr, path.c_str());
    if (refused && normal)
        abort();
    if ((refused == NODE_PATH_TOO_DEEP) != (node_path_out_of_bounds(path.c_str()) != 0))
        abort();
    // A name no node may have is refused as such once the rest of the path is right.
    if (refused == NODE_PATH_BAD_NAME && !node_path_unusable_name(path.c_str()))
        abort();
    if (!refused && node_path_unusable_name(path.c_str()))
        abort();
    if (normal) {
        // Within the bounds: the components of the normal form, the bytes of the path as given.
        size_t components = 1;
        for (const char *c = normal; *c; ++c)
            components += *c == '/';
        if (components > NODE_PATH_MAX_COMPONENTS || path.size() > NODE_PATH_MAX_BYTES)
            abort();
        // Components joined by single "/", none empty, ".", or "..".
        if (!*normal || normal[0] == '/' || strstr(normal, "//") || strstr(normal, ".."))
            abort();
        size_t n = strlen(normal);
        if (normal[n - 1] == '/')
            abort();
        std::string s = std::string("/") + normal + "/";
        if (s.find("/./") != std::string::npos)
            abort();
        // No name longer than a directory entry may be, none of the store's own files.
        for (size_t a = 1, b; (b = s.find('/', a)) != std::string::npos; a = b + 1) {
            std::string name = s.substr(a, b - a);
            if (name.size() > 255 || name == "desc.xml" || name == "value" || name == "value-" || name == "value~" ||
                name == "desc.xml-" || (a == 1 && (name == "_tmp" || name == "_lock" || name == "_report_queue")))
                abort();
        }
        // The normal form names the same node as the path it came from (containment counts a final
        // "." as a component of its own).
        bool final_dot = path.size() >= 1 && path.back() == '.' && (path.size() == 1 || path[path.size() - 2] == '/');
        if (!final_dot && nodeagent_node_test_starts_with(path.c_str(), normal) != 2)
            abort();
        if (!final_dot &&
            nodeagent_node_test_starts_with(normal, path.c_str()) != 2)
            abort();
        free(normal);
    }
    int r = nodeagent_node_test_starts_with(path.c_str(), prefix.c_str());
    if (r < 0 || r > 2)
        abort();
    if (r == 2 && nodeagent_node_test_starts_with(prefix.c_str(), path.c_str()) != 2)
        abort();
    return 0;
}
