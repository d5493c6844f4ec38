/*
 * Entry point that passes the arguments to romflasher_main and returns its exit status.
 */
#include "romflasher.h"

int main(int argc, char **argv) { return romflasher_main(argc, argv); }
