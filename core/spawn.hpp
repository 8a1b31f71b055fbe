// Child processes the module starts (a shell command, an MCP server).
//
// A child inherits only its three standard streams, as Python's subprocess
// does by default: every other descriptor of the process, whoever opened it
// and whatever its flags, is closed at the exec. It dies with the thread that
// forked it (a parent-death signal, SIGKILL), so it never outlives the
// process, however the process ends.
#pragma once

#include <sys/types.h>

#include <signal.h>

#include <optional>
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

// A started child, known by the process descriptor (pidfd) made with it in
// the same system call: it names that process and no other, whoever reaps
// it and whatever process gets its id later. Moved, never copied; dropping it
// closes the descriptor (close-on-exec), nothing else: the owner ends and
// reaps the child first.
class Process {
 public:
  Process() = default;
  Process(pid_t pid, int fd);
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }

  // What is known of the child now, without waiting and without reaping.
  enum class State {
    Running,  // it runs
    Ended,    // it ended and nobody reaped it yet: its status is known
    Reaped,   // it ended and was reaped (by whoever): nothing is sent to its id
  };
  struct Look {
    State state = State::Running;
    int code = 0;    // CLD_EXITED, CLD_KILLED, ... (Ended)
    int status = 0;  // the exit status or the signal (Ended)
  };
  Look look() const;
  // Whether its id, and the ids of the group and session it leads, are still
  // its own: it runs or is a zombie nobody reaped. Checked immediately before
  // a group or session is signalled.
  bool unreaped() const { return look().state != State::Reaped; }
  // Whether it has ended (reaped or not): the descriptor is readable.
  bool ended() const;
  // Waits until it has ended (or `timeout_ms` passed, -1: no bound); true
  // once ended. Reaps nothing.
  bool wait_ended(int timeout_ms = -1) const;
  // Reaps it once ended (waiting for that unless `nowait`): its exit code, or
  // -1 when a signal ended it; nullopt when someone else reaped it (its
  // status is lost) or, with `nowait`, when it still runs.
  std::optional<int> reap(bool nowait = false);
  // Sends `sig` to the process itself: never to another process. Only from
  // the process that started it: a forked copy of the owner (which inherits
  // the descriptor) sends nothing, nor does it to the group.
  bool signal(int sig) const;
  // Sends `sig` to the process group it leads, only while that group's id is
  // known to be its own (unreaped); false otherwise.
  bool signal_group(int sig) const;

 private:
  // Whether the calling process is the one that made this handle (not a
  // forked copy of it).
  bool in_owner() const;

  pid_t pid_ = -1;
  int fd_ = -1;
  pid_t owner_ = -1;  // the process that holds it
};

// Forks from the calling thread and runs the program. The child is killed
// when the calling thread ends, so the caller must wait for it (a shell
// command the thread waits for). Signals the host ignores for itself
// (SIGPIPE, SIGXFSZ) take their default action in the child, no signal
// stays blocked, and handlers go back to their default before the exec;
// other dispositions are inherited. The process, or the errno of the failed
// fork or exec (the child is then reaped).
Result<Process, int> start_here(const Options& options);

// The same, forked from the module's spawner thread, which lives as long as
// the process: for a child that outlives the thread asking for it (an MCP
// server started from any thread). The caller waits for the fork and exec.
Result<Process, int> start_owned(const Options& options);

// Ends every process still in the session that `leader` leads (it started
// one with own_session), whatever process group a member moved to: each is
// sent SIGKILL through a descriptor of its own, also the leader. Nothing is
// sent once the leader is known reaped by someone else (the session's id may
// then name another's). What left the session (setsid) is left alone.
// Blocks until done; one scan of the process table serves every session
// asked for meanwhile, by any thread. The leader is not reaped.
void end_session(const Process& leader);
// The same for several sessions at once.
void end_sessions(const std::vector<const Process*>& leaders);

}  // namespace core::spawn
