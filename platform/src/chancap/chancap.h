// chancap: copies the channel-capture records that the WLAN driver publishes into capture files,
// rotating every 8 MiB and whenever the driver reports that a capture stopped.
#pragma once

#include <atomic>
#include <cstdio>

// Copies from `source` into "<dir>/cfr_dump_<local time>.bin" files until `stop` is set (checked
// before each wait) or the wait on the source fails (a signal interrupting it, too). Messages and
// one progress line per record go to `out`. `dir` is created 0700 when missing; a capture file name
// that exists already gets "_1", "_2", ... before ".bin", so no capture is ever overwritten. After a
// rotation at most four older capture files are kept beside the new one.
// Returns 0, or -1 when the source or a capture file cannot be opened or the wait fails.
int chancap_capture(const char *source, const char *dir, const std::atomic<bool> &stop, FILE *out);

// The command line: chancap <chip type>. Captures from the chip's debugfs relay file into /data/cfr
// until SIGINT. Always returns 0.
int chancap_main(int argc, char **argv);
