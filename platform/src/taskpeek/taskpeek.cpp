// taskpeek: which processes run a program, their CPU time and how long ago they started.
#include "taskpeek.h"

#include <cstdio>
#include <cstdlib>

#include "proc_find.h"

int taskpeek_main(int argc, char **argv) {
    if (argc != 3) {
        printf("taskpeek <option>\n");
        printf("\t-a <process_name> print all PIDs with process_name\n");
        printf("\t-s <process_name> print first PIDs with process_name\n");
        printf("\t-e <pid> print elpased time\n");
        return 0;
    }
    const char *opt = argv[1];
    const char *arg = argv[2];
    // Only the option's second character picks the action, so "-all" acts as "-a".
    if (opt[0] != '-') return 0;
    switch (opt[1]) {
    case 'a': (void)proc_find_pid(arg, 0, 0); break;
    case 's': (void)proc_find_pid(arg, 1, 0); break;
    // atoi gives 0 for a non-numeric PID. The results are discarded, so the exit status stays 0.
    case 'c': (void)proc_cpu_time(atoi(arg)); break;
    case 'e': (void)proc_elapsed_time(atoi(arg)); break;
    default: break;
    }
    return 0;
}
