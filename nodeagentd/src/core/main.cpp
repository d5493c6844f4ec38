/*
 * Initialises the core modules once, then runs the daemon with its arguments.
 */
#include "core/daemon.h"
#include "core/startup.h"

int main(int argc, char **argv) {
    nodeagent_core_init();
    return nodeagent_main(argc, argv);
}
