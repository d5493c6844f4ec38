// The install description parser on arbitrary XML beside a package with one image of each format, a
// second image of one stem and a shipped .bin of that stem: a description whose entries are sound and
// whose shipped images no conversion overwrote, or none and no converted file left behind.
#include "install_desc.h"
#include "package_samples.h"

#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pkgfuzz::write_samples();
    std::string xml = pkgfuzz::put("install.xml", data, size);
    install_desc *d = parse_install_xml(size % 2 ? "BMS_MAIN" : "BMS_SAFETY", xml.c_str(), pkgfuzz::scratch().c_str(), "pkg");
    if (d) {
        const std::string shipped = pkgfuzz::scratch() + "/app.bin";
        for (const install_entry *e = d->first; e; e = e->next) {
            if (e->image_path[sizeof e->image_path - 1] != '\0' || (e->header_len && !e->header))
                __builtin_trap();
            // An image sent as it is still holds what the package shipped.
            if (e->kind == INSTALL_FILE && e->data_format == DATAFORMAT_BINARY &&
                std::filesystem::path(e->image_path).lexically_normal() == shipped &&
                pkgfuzz::read_text(shipped) != pkgfuzz::shipped_bin())
                __builtin_trap();
        }
        free_seq_file_parser(d);
    }
    bool converted = pkgfuzz::remove_converted();
    if (!d && converted)
        __builtin_trap();
    return 0;
}
