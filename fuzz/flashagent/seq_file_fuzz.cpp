// The sequence file parser on arbitrary files, bound to a matching install description (one of two,
// ending with an Intel HEX or an S-record image), with an empty or a filled block: every frame stays
// within its 512 bytes.
#include "package_samples.h"
#include "seq_parser.h"

#include <cstring>

namespace {

// Install description whose last FILE is the Intel HEX app.hex with start address, size, checksum
// and hash, after a security access with a level and entries of the other formats.
const char *kHexLast = "<I><SECURITY-ACCESS><FW-SIGNATURE>SIG</FW-SIGNATURE><SECURITY-LEVEL>3</SECURITY-LEVEL></SECURITY-ACCESS>"
                       "<FILE><FILENAME>img.s19</FILENAME><DATAFORMAT>MOTOROLA_FORMAT</DATAFORMAT></FILE>"
                       "<FILE><FILENAME>bms.img</FILENAME><DATAFORMAT>VELQUORA_BBMS_FORMAT</DATAFORMAT></FILE>"
                       "<FILE><FILENAME>plain.dat</FILENAME><COMPRESSED-SIZE>11</COMPRESSED-SIZE></FILE>"
                       "<FILE><SOURCE-START-ADDRESS>08000000</SOURCE-START-ADDRESS><UNCOMPRESSED-SIZE>48</UNCOMPRESSED-SIZE>"
                       "<FILENAME>app.hex</FILENAME><CHECKSUM>0A0B0C0D</CHECKSUM><HASH-SIGNATURE>11223344</HASH-SIGNATURE>"
                       "<DATAFORMAT>INTEL-HEX</DATAFORMAT></FILE></I>";
// Install description whose last FILE is the S-record img.s19, with a checksum and hash, after a
// hex entry and a security access without a level.
const char *kSrecLast = "<I><FILE><FILENAME>app.hex</FILENAME><DATAFORMAT>INTEL-HEX-FILE</DATAFORMAT></FILE>"
                        "<SECURITY-ACCESS><FW-SIGNATURE>SIG</FW-SIGNATURE></SECURITY-ACCESS>"
                        "<FILE><FILENAME>img.s19</FILENAME><CHECKSUM>01</CHECKSUM><HASH-SIGNATURE>AB</HASH-SIGNATURE>"
                        "<DATAFORMAT>MOTOROLA_FORMAT</DATAFORMAT></FILE></I>";

// A block with every field set, its ident bytes counting 0, 1, 2 up to ODX_IDENT_MAX - 1.
odx_segment filled_block() {
    odx_segment b{};
    b.block_index = 0x0102;
    strcpy(b.data_file, "block.bin");
    b.start_addr = 0x08000000;
    b.block_size = 48;
    b.block_counter = 1;
    for (int i = 0; i < ODX_IDENT_MAX; ++i)
        b.ident[i] = static_cast<uint8_t>(i);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pkgfuzz::write_samples();
    // Rewritten on each input; put truncates, so each parse sees the same text.
    pkgfuzz::put_text("install1.xml", kHexLast);
    pkgfuzz::put_text("install2.xml", kSrecLast);
    static const odx_segment block = filled_block();
    std::string path = pkgfuzz::put("SeqFileConfiguration", data, size);
    // Bit 1 of the size picks the block, e.g. size 6 gives 3 % 2 = 1 (filled block) and size 4
    // gives none. With size % 2 choosing the description, sizes 4k to 4k + 3 cover all four
    // pairings.
    seq_parser *seq = parse_seq_file(path.c_str(), size / 2 % 2 ? &block : nullptr);
    std::string xml = pkgfuzz::scratch() + (size % 2 ? "/install1.xml" : "/install2.xml");
    install_desc *d = parse_install_xml("BMS_MAIN", xml.c_str(), pkgfuzz::scratch().c_str(), "pkg");
    // Both parsers must give a result for every input; a null from either traps.
    if (!seq || !d)
        __builtin_trap();
    create_seq_from_xml(seq, d);
    free_seq_file_parser(d);
    // Each step built from the file and the description must keep its request and response within
    // SEQ_FRAME_SIZE bytes.
    for (const seq_step *s = seq->first; s; s = s->next)
        if (s->request.length > SEQ_FRAME_SIZE || s->response.length > SEQ_FRAME_SIZE)
            __builtin_trap();
    print_seq_info(seq);
    print_seq_vars(seq);
    print_comm_info(seq->comm);
    free_seq_parser(seq);
    // Deletes the .bin files converted while parsing the description and restores app.bin, so each
    // input sees the same package.
    pkgfuzz::remove_converted();
    return 0;
}
