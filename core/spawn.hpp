// Child processes the module starts (a shell command, an MCP server).
//
// A child inherits only its three standard streams, as Python's subprocess
// does by default: every other descriptor of the process, whoever opened it
// and whatever its flags, is closed at the exec. It dies with the thread that
// forked it (a parent-death signal, SIGKILL), so it never outlives the
// process, however the process ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.hpp"

namespace core::spawn {

// What a child's standard stream is, besides a descriptor of the caller's.
inline constexpr int kInherit = -1;  // the caller's own 0, 1 or 2
inline constexpr int kNull = -2;     // the null device

struct Options {
  // argv[0] names the program: looked up on the search path unless it holds
  // a "/". The environment is the process's.
  std::vector<std::string> argv;
  // Standard input, output and error: a descriptor, kInherit or kNull.
  int stdio[3] = {kInherit, kInherit, kInherit};
  // Whether the child leads a process group of its own.
  bool own_group = false;
  // Whether the child leads a session of its own (and so a process group of
  // its own), without a controlling terminal: the terminal's signals do not
  // reach it, and it cannot open the terminal.
  bool own_session = false;
};

// Forks from the calling thread and runs the program. The child is killed
// when the calling thread ends, so the caller must wait for it (a shell
// command the thread waits for). Signals the host ignores for itself
// (SIGPIPE, SIGXFSZ) take their default action in the child, no signal
// stays blocked, and handlers go back to their default before the exec;
// other dispositions are inherited. The pid, or the errno of the failed
// fork or exec (the child is then reaped).
Result<pid_t, int> start_here(const Options& options);

// The same, forked from the module's spawner thread, which lives as long as
// the process: for a child that outlives the thread asking for it (an MCP
// server started from any thread). The caller waits for the fork and exec.
Result<pid_t, int> start_owned(const Options& options);

}  // namespace core::spawn
