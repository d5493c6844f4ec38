// Update packages for the install tests: zip archives written with libzip, the sequence file and the
// install description of an Intel HEX image with security access.
#ifndef FLASHAGENT_TESTS_PACKAGE_ZIP_H
#define FLASHAGENT_TESTS_PACKAGE_ZIP_H

#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ecusim_fixture.h"

// With link set, the entry becomes a symbolic link whose target is the text in data.
struct Entry {
    std::string name;
    std::string data;
    bool link = false;  // a symbolic link to data
};

// A failed ASSERT here returns only from make_zip, not from the calling test, which then goes on
// with an incomplete archive.
inline void make_zip(const std::string &path, const std::vector<Entry> &entries) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto &e : entries) {
        // libzip does not copy or free the buffer (freep 0); it reads it at zip_close, so the
        // entries must stay alive until then, which holds because the vector outlives the call.
        zip_source_t *src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_OVERWRITE);
        ASSERT_GE(i, 0) << e.name;
        // A Unix mode of S_IFLNK | 0777 in the upper 16 bits of the external attributes marks the
        // entry as a symbolic link.
        if (e.link)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    ASSERT_EQ(zip_close(za), 0);
    // Mode 0600 is the normal package mode; the group_writable hostile case differs only by
    // loosening it.
    chmod(path.c_str(), 0600);
}

inline std::string file_text(const std::string &path) { return read_file(path); }

// Each step is a block of key = value lines, numbered n and named stepn, with the response check
// on.
inline std::string step(int n, const std::string &request) {
    return "Flash_Seq_Num = " + std::to_string(n) + "\nSeq_Name = step" + std::to_string(n) +
           "\nSeq_Request_Data = " + request + "\nSeq_Prog_Type = PROGRAMMING\nSeq_Response_Check_Required = yes\n";
}

// Eight steps; in the logs, ADDRESS and SIZE are replaced by the image's address and length in the
// RequestDownload.
inline std::string flash_sequence() {
    return step(1, "0x10 02") + step(2, "0x27 01") + step(3, "0x27 02 Key") +
           step(4, "0x34 00 44 ADDRESS SIZE") + step(5, "0x36") + step(6, "0x37") + step(7, "0x31 01 02 02 CRC") +
           step(8, "0x11 01");
}

// The size is written into both the uncompressed and compressed size fields; the DATAFORMAT text
// INTEL-HEX is what BlockCounterWrapsOverTheBus rewrites.
inline std::string install_xml(size_t size) {
    std::string n = std::to_string(size);
    return "<?xml version=\"1.0\"?>\n<I><SECURITY-ACCESS><FW-SIGNATURE>SIG123</FW-SIGNATURE><SECURITY-LEVEL>1"
           "</SECURITY-LEVEL></SECURITY-ACCESS><FILE><SOURCE-START-ADDRESS>08000000</SOURCE-START-ADDRESS>"
           "<UNCOMPRESSED-SIZE>" + n + "</UNCOMPRESSED-SIZE><FILENAME>app.hex</FILENAME><COMPRESSED-SIZE>" + n +
           "</COMPRESSED-SIZE><CHECKSUM>0A0B0C0D</CHECKSUM><HASH-SIGNATURE>11223344</HASH-SIGNATURE>"
           "<ENCRYPT-COMPRESS-METHOD>0</ENCRYPT-COMPRESS-METHOD><DATAFORMAT>INTEL-HEX</DATAFORMAT></FILE></I>";
}

#endif
