// Memory devices and a feeding loop for driving libpatchread in tests, plus the host allocation
// hooks with counters (every block still live when a test ends is reported and released).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ovpatch.h"

namespace memdev {

using Bytes = std::vector<uint8_t>;

// Allocation counters of ov_malloc / ov_free.
size_t live_blocks();
size_t live_bytes();
size_t peak_bytes();
void reset_peak();
void release_all();  // frees what an abandoned run left behind

struct Devices {
    Bytes ref;                     // device 0 unless ref_is_new
    Bytes out;                     // device 1
    Bytes scratch;                 // device 2
    bool ref_is_new = false;       // in place: the reference is the new image itself
    size_t write_limit = SIZE_MAX; // no byte at or beyond it reaches device 1
    size_t size_limit = SIZE_MAX;  // writes to device 1 past this count as out of bounds
    size_t out_of_bounds = 0;
    size_t writes = 0;
    size_t max_read = 0;
};

enum class Feed { Whole, Bytewise, Random };

struct Result {
    OvpStatus status = OVPERR_UNKOWN;
    int error_line = 0;
    OvpInfo info{};
    std::string comment;
    bool had_comment = false;
    int info_count = 0;
};

struct RunOptions {
    Feed feed = Feed::Whole;
    unsigned seed = 1;
    size_t work_size = 2048;
    uint32_t wrbuf_size = 1u << 20;
    uint32_t rdsec_size = 4096;
    bool disable_ref_validate = false;
};

// Applies patch to the devices; the context is released (with whatever the run still holds).
Result apply(Devices &dev, const Bytes &patch, const RunOptions &options = {});

// Applies with a fresh context and returns the context for further calls; the caller frees it
// with free_context.
OvpContext *apply_keep(Devices &dev, const Bytes &patch, const RunOptions &options, Result *result,
                       std::vector<uint8_t> *rdbuf, std::vector<uint8_t> *wrbuf, std::vector<uint8_t> *work);
void free_context(OvpContext *ctx);

OvpConfig config_for(Devices &dev, uint8_t *rdbuf, uint32_t rdsec, uint8_t *wrbuf, uint32_t wrsize);

}  // namespace memdev
