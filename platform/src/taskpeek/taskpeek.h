// taskpeek's command line: taskpeek -a|-s NAME, -c|-e PID. Always returns 0.
#pragma once

int taskpeek_main(int argc, char **argv);
