// canhubctl: sends one command to the hub of the current can-netns ("drop 7E8", "delay 7E8 2000",
// "corrupt 7E8 1 FF", "stats", "sync", "clear") and prints the answer.
#include "canharness.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: canhubctl COMMAND [ARG...]\n");
        return 2;
    }
    std::string cmd = argv[1];
    for (int i = 2; i < argc; ++i)
        cmd += std::string(" ") + argv[i];
    try {
        std::string answer = canharness::hub_command(cmd);
        printf("%s\n", answer.c_str());
        return answer.rfind("ok", 0) == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "canhubctl: %s\n", e.what());
        return 1;
    }
}
