// A small package for the install description and sequence fuzz targets: one image of each format.
#ifndef FUZZ_FLASHAGENT_PACKAGE_SAMPLES_H
#define FUZZ_FLASHAGENT_PACKAGE_SAMPLES_H

#include "package_fuzz.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace pkgfuzz {

inline void put_text(const std::string &name, const std::string &text) {
    put(name, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// An image the package ships as it is; the name of a converted image of another sample.
inline const std::string &shipped_bin() {
    static const std::string text = "shipped image";
    return text;
}

// Writes app.hex, app.ihx (another image of the same stem), img.s19, bms.img, plain.dat and the shipped
// app.bin into the scratch directory (once).
inline void write_samples() {
    static bool done = false;
    if (done)
        return;
    done = true;
    put_text("app.hex", ":020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n:10002000101112131415161718191A1B1C1D1E1F58\n:00000001FF\n");
    put_text("app.ihx", ":020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n");
    put_text("app.bin", shipped_bin());
    put_text("img.s19", "S00600004844521B\nS1131000000102030405060708090A0B0C0D0E0F64\nS1131010101112131415161718191A1B1C1D1E1F54\nS9030000FC\n");
    std::string bms(32, '\0');
    bms.replace(0, 4, "BOLM");
    bms[20] = 1, bms[21] = 2, bms[22] = 3, bms[23] = 4, bms[27] = 8;
    put_text("bms.img", bms + "ABCDEFGH");
    put_text("plain.dat", "plain image");
}

inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Removes every converted .bin in the scratch directory and puts the shipped app.bin back; true when
// there was one (the shipped app.bin changed counts as one).
inline bool remove_converted() {
    bool any = false;
    const std::string shipped = scratch() + "/app.bin";
    for (const auto &e : std::filesystem::directory_iterator(scratch()))
        if (e.path().extension() == ".bin") {
            if (e.path().string() == shipped && read_text(shipped) == shipped_bin())
                continue;
            std::filesystem::remove(e.path());
            any = true;
        }
    if (!std::filesystem::exists(shipped))
        put_text("app.bin", shipped_bin());
    return any;
}

}  // namespace pkgfuzz

#endif
