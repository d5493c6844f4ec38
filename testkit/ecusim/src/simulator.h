// The simulator's run loop: one CAN socket, the ISO-TP peer, the UDS server and the J1939 timers.
#ifndef ECUSIM_SIMULATOR_H
#define ECUSIM_SIMULATOR_H

#include <string>
#include <vector>

namespace ecusim {

struct Options {
    std::string script, dir = ".", ready;
    bool check_only = false;
};

// Parses the command line: 0 and options, or 2 with the reason written to stderr.
int parse_options(int argc, char **argv, Options &out);
// Runs until SIGTERM or SIGINT, then writes the request log and the memory dump. Exit status.
int run(const Options &options);

}  // namespace ecusim

#endif
