/*
 * Program entry, passing the command line straight to taskpeek_main.
 */
#include "taskpeek.h"

int main(int argc, char **argv) { return taskpeek_main(argc, argv); }
