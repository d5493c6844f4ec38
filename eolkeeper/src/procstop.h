// Finding and stopping the unit's applications by program name.
//
// The kernel keeps 15 characters of a program's name, so the name alone does not tell one program
// from another whose name starts alike; and another user's process of the same name is none of the
// unit's business. A process runs the unit's application NAME when it belongs to the caller's own
// user, is not a zombie, its kernel name is NAME's first 15 characters and NAME is the last component
// of its executable, of the path it was started as (argv[0]) or, for a script the kernel ran through
// its interpreter, of the script's path (argv[1] or argv[2]).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace eolk {

// What /proc shows of one process: the texts of its comm, status and cmdline files and the target of
// its exe link (empty when unreadable).
struct ProcessView {
    std::string comm, status, cmdline, exe;
};

// True when the process is the user uid's and runs the program name (a plain file name), by the
// rules above. Reads nothing but its arguments.
bool runs_program(const ProcessView &p, std::string_view name, uid_t uid);

// The processes of the caller's effective user, the caller excluded, that run the program name.
std::vector<pid_t> find_processes(const std::string &name);

// How a stop signals a process (through its process descriptor). Tests put in one that a process
// outlives.
using signal_sender = int (*)(int pidfd, int sig);

// Stops every process of the caller's user running a program of the comma-separated list (runs of
// commas are one separator; blanks around a name are not part of it) with SIGKILL: up to three
// rounds, each waiting up to 2 s for the signalled processes to end. Every PID signalled is logged
// with its name. A name that is empty once its blanks are gone, or not a plain program name (a "/" in
// it, "." or ".."), is refused with a log line and stops nothing; the other names are still stopped.
// 0 when none of them runs any more; -1 for an empty list, a refused name, or when one still runs
// ("Failed to stop 'NAME'").
int stop_applications(const std::string &list, signal_sender send = nullptr);

}  // namespace eolk
