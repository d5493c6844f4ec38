// A small package for the install description and sequence fuzz targets: one image of each format.
#ifndef FUZZ_FLASHAGENT_PACKAGE_SAMPLES_H
#define FUZZ_FLASHAGENT_PACKAGE_SAMPLES_H

#include "package_fuzz.h"

#include <filesystem>

namespace pkgfuzz {

inline void put_text(const std::string &name, const std::string &text) {
    put(name, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// Writes app.hex, img.s19, bms.img and plain.dat into the scratch directory (once).
inline void write_samples() {
    static bool done = false;
    if (done)
        return;
    done = true;
    put_text("app.hex", ":020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n:10002000101112131415161718191A1B1C1D1E1F58\n:00000001FF\n");
    put_text("img.s19", "S00600004844521B\nS1131000000102030405060708090A0B0C0D0E0F64\nS1131010101112131415161718191A1B1C1D1E1F54\nS9030000FC\n");
    std::string bms(32, '\0');
    bms.replace(0, 4, "BOLM");
    bms[20] = 1, bms[21] = 2, bms[22] = 3, bms[23] = 4, bms[27] = 8;
    put_text("bms.img", bms + "ABCDEFGH");
    put_text("plain.dat", "plain image");
}

// Removes every .bin in the scratch directory; true when there was one.
inline bool remove_converted() {
    bool any = false;
    for (const auto &e : std::filesystem::directory_iterator(scratch()))
        if (e.path().extension() == ".bin") {
            std::filesystem::remove(e.path());
            any = true;
        }
    return any;
}

}  // namespace pkgfuzz

#endif
