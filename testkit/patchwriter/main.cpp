// patchwriter OLD NEW PATCH: writes the delta patch that turns OLD into NEW (tests and benchmarks).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "patchwriter.h"

namespace {

// Reads the whole file as raw bytes; an unopenable path throws, which main catches and reports
// with exit status 1.
patchwriter::Bytes load(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("cannot read ") + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Prints the option summary and returns 2, the status for an unknown option or a wrong operand
// count alike.
int usage() {
    std::fprintf(stderr, "usage: patchwriter [-s SECTORSIZE] [-d SECTORDELAY] [-p SPLITSIZE] [-n] [-l] [-c COMMENT]\n"
                         "                   [-x PRESET] [-D DICTSIZE] OLD NEW PATCH\n"
                         "  -n  raw diff bytes (no run-length code)   -l  prefix digest list (resumable)\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    patchwriter::Options o;
    int opt;
    // Each option overwrites one Options field; any left unset keeps the default declared in
    // patchwriter.h.
    while ((opt = getopt(argc, argv, "s:d:p:nlc:x:D:h")) != -1) {
        switch (opt) {
        case 's': o.sector_size = (uint32_t)std::strtoul(optarg, nullptr, 10); break;
        case 'd': o.sector_delay = (uint32_t)std::strtoul(optarg, nullptr, 10); break;
        case 'p': o.split_size = (uint32_t)std::strtoul(optarg, nullptr, 10); break;
        case 'n': o.rlediff = false; break;
        case 'l': o.digest_list = true; break;
        case 'c': o.comment = optarg; break;
        case 'x': o.xz_preset = (uint32_t)std::strtoul(optarg, nullptr, 10); break;
        case 'D': o.dict_size = (uint32_t)std::strtoul(optarg, nullptr, 10); break;
        default: return usage();
        }
    }
    // Exactly three operands are required: OLD, NEW and PATCH, in that order.
    if (argc - optind != 3)
        return usage();
    try {
        // Both inputs are loaded before make_patch runs, so a read failure or an impossible option
        // ends in the same catch and nothing is written.
        patchwriter::Bytes patch = patchwriter::make_patch(load(argv[optind]), load(argv[optind + 1]), o);
        std::ofstream out(argv[optind + 2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(patch.data()), (std::streamsize)patch.size());
        // The stream state is checked after the write, so a failed open and a short write both
        // report cannot write.
        if (!out)
            throw std::runtime_error(std::string("cannot write ") + argv[optind + 2]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "patchwriter: %s\n", e.what());
        return 1;
    }
    return 0;
}
