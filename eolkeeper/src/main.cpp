/*
 * Hands the process arguments to eolkeeper_main and exits with the status it returns.
 */
#include "eolkeeper.h"

int main(int argc, char **argv) { return eolk::eolkeeper_main(argc, argv); }
