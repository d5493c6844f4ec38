// The install description parser on arbitrary XML beside a package with one image of each format:
// a description whose sizes add up, or none and no converted file left behind.
#include "install_desc.h"
#include "package_samples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pkgfuzz::write_samples();
    std::string xml = pkgfuzz::put("install.xml", data, size);
    install_desc *d = parse_install_xml(size % 2 ? "BMS_MAIN" : "BMS_SAFETY", xml.c_str(), pkgfuzz::scratch().c_str(), "pkg");
    bool converted = pkgfuzz::remove_converted();
    if (!d && converted)
        __builtin_trap();
    if (d) {
        for (const install_entry *e = d->first; e; e = e->next)
            if (e->image_path[sizeof e->image_path - 1] != '\0' || (e->header_len && !e->header))
                __builtin_trap();
        free_seq_file_parser(d);
    }
    return 0;
}
