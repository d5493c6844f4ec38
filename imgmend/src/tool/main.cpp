/*
 * Process entry point; passes argv to imgmend_main and returns its status.
 */
#include "imgmend.h"

int main(int argc, char **argv) { return imgmend_main(argc, argv); }
