/*
 * Program entry, handing the command line unchanged to chancap_main.
 */
#include "chancap.h"

int main(int argc, char **argv) { return chancap_main(argc, argv); }
