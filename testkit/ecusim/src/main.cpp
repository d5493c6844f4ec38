// ecusim: a simulated ECU on a CAN interface, scripted by a small text file.
#include "simulator.h"

int main(int argc, char **argv) {
    ecusim::Options options;
    if (int rc = ecusim::parse_options(argc, argv, options))
        return rc;
    return ecusim::run(options);
}
