// The imgmend program as a function: parses argv, applies the patch, prints the outcome.
// Returns the process exit status.
#pragma once

int imgmend_main(int argc, char **argv);
