#include "core/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/sync.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace core::spawn {
namespace {

// Everything from here to the exec runs in the child, which shares the
// memory of a process with other threads: system calls only, no allocation,
// nothing written but its own stack and its result.

// The child's stack, beside room for the argument list.
constexpr std::size_t kChildStack = 256 * 1024;

// The child's code keeps out of a sanitizer's per-thread state, which it
// would share with the thread that made it.
#define TVKO_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

struct Dirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// Marks every descriptor from 3 up close-on-exec.
TVKO_CHILD_CODE void cloexec_from_3() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // A kernel without it: the descriptors listed in /proc/self/fd, or else
  // every number under the descriptor limit.
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const Dirent64*>(buf + at);
        at += entry->reclen;
        int fd = 0;
        const char* c = entry->name;
        if (*c < '0' || *c > '9') continue;
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        if (fd >= 3 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    ::close(dir);
    if (n == 0) return;
  }
  rlimit limit{};
  rlim_t top = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) top = limit.rlim_cur;
  for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Handlers go back to the default (a handler of the host must not run in the
// child; the exec would reset them anyway), as do SIGPIPE and SIGXFSZ, which
// Python ignores for itself; no signal stays blocked.
TVKO_CHILD_CODE void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;  // one the C library keeps for itself
    const bool handled = (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE || sig == SIGXFSZ) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// What the child needs; it shares the parent's memory until its exec.
struct ChildArgs {
  const Options* options;
  char* const* argv;
  pid_t parent;
  int error;  // set by the child when it cannot exec
};

TVKO_CHILD_CODE int exec_child(void* raw) {
  auto& args = *static_cast<ChildArgs*>(raw);
  const Options& options = *args.options;
  int fail = 0;
  // Killed when the forking thread ends; if the process is already gone (the
  // signal was set too late to fire), stop here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail = errno;
  if (fail == 0 && ::getppid() != args.parent) ::_exit(127);
  if (fail == 0 && options.own_session) {
    if (::setsid() < 0) fail = errno;
  } else if (fail == 0 && options.own_group && ::setpgid(0, 0) != 0) {
    fail = errno;
  }
  // The sources move to 3 and up first, so that no dup2 below overwrites a
  // source still to be placed (a host without its own 0-2 gets pipes there).
  int source[3] = {-1, -1, -1};
  for (int i = 0; i < 3 && fail == 0; ++i) {
    int fd = options.stdio[i];
    if (fd == kInherit) continue;
    if (fd == kNull) {
      fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        fail = errno;
        break;
      }
    }
    if (fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) {
        fail = errno;
        break;
      }
    }
    source[i] = fd;
  }
  for (int i = 0; i < 3 && fail == 0; ++i) {
    if (source[i] >= 0 && ::dup2(source[i], i) < 0) fail = errno;
  }
  if (fail == 0) {
    cloexec_from_3();  // only 0-2 survive the exec
    reset_signals();
    ::execvp(args.argv[0], args.argv);
    fail = errno;
  }
  args.error = fail;
  ::_exit(127);
}

// Runs one start at a time for the callers of start_owned. Made on first use
// in each process (a forked child has no thread of its parent's), never ended.
class Spawner {
 public:
  Spawner() { std::thread([this] { run(); }).detach(); }

  Result<Process, int> start(const Options& options) {
    Job job{&options, std::nullopt};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    wake_.notify_one();
    done_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const Options* options;
    std::optional<Result<Process, int>> result;
  };

  void run() {
    pthread_setname_np(pthread_self(), "tvko-spawn");
    // No signal of the process is handled on this thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      auto started = start_here(*job->options);
      lock.lock();
      job->result.emplace(std::move(started));
      done_.notify_all();
    }
  }

  core::sync::Mutex mutex_;
  core::sync::CondVar wake_;  // a job is queued
  core::sync::CondVar done_;  // a job has its result
  std::deque<Job*> jobs_;
};

int open_process_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_kill(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }

// Ends sessions for end_session: one thread that scans the process table for
// every session asked for since its last scan. A session has no descriptor
// and no system call that lists its members; asking each process for its
// session id (getsid: no file read) is cheap also with thousands running.
class SessionKiller {
 public:
  SessionKiller() { std::thread([this] { run(); }).detach(); }

  void end(const std::vector<const Process*>& leaders) {
    Request request{&leaders, false};
    std::unique_lock lock(mutex_);
    requests_.push_back(&request);
    wake_.notify_one();
    done_.wait(lock, [&] { return request.done; });
  }

 private:
  struct Request {
    const std::vector<const Process*>* leaders;
    bool done;
  };
  struct Session {
    const Process* leader;
    bool ours = false;                // the leader is unreaped: the id is still its session's
    std::unordered_set<pid_t> sent;  // members sent SIGKILL (a zombie stays a member until reaped)
  };

  void run() {
    pthread_setname_np(pthread_self(), "tvko-sessions");
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !requests_.empty(); });
      std::vector<Request*> batch(requests_.begin(), requests_.end());
      requests_.clear();
      lock.unlock();
      try {
        std::vector<Session> sessions;
        for (Request* r : batch) {
          for (const Process* leader : *r->leaders) {
            if (leader != nullptr && leader->fd() >= 0) sessions.push_back(Session{leader, false, {}});
          }
        }
        std::unordered_map<pid_t, std::size_t> by_sid;
        for (std::size_t i = 0; i < sessions.size(); ++i) by_sid.emplace(sessions[i].leader->pid(), i);
        // Passes until one finds no member not sent the signal yet. A pass
        // that could not open a member's descriptor (the process is out of
        // descriptors) is followed by another a little later, for a while.
        for (int starved_passes = 0;;) {
          bool starved = false;
          const bool again = pass(sessions, by_sid, starved);
          if (starved && starved_passes++ < kStarvedPasses) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
          if (!again) break;
        }
      } catch (const std::exception&) {
        // Out of memory: what was signalled stays signalled; the callers go on.
      }
      lock.lock();
      for (Request* r : batch) r->done = true;
      done_.notify_all();
    }
  }

  // One scan: true when it signalled a process not signalled before.
  static constexpr int kStarvedPasses = 200;

  static bool pass(std::vector<Session>& sessions, const std::unordered_map<pid_t, std::size_t>& by_sid,
                   bool& starved) {
    bool any = false;
    for (auto& s : sessions) {
      s.ours = s.leader->unreaped();
      any = any || s.ours;
    }
    if (!any) return false;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      starved = errno == EMFILE || errno == ENFILE;
      return false;
    }
    // A /proc of another pid namespace lists ids that name other processes
    // here: then only the groups are killed (by the callers).
    char self[32] = {};
    const ssize_t len = ::readlinkat(dir, "self", self, sizeof self - 1);
    if (len <= 0 || std::strtol(self, nullptr, 10) != ::getpid()) {
      ::close(dir);
      return false;
    }
    bool found = false;
    alignas(8) char buf[16384];
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const Dirent64*>(buf + at);
        at += entry->reclen;
        const char* c = entry->name;
        if (*c < '1' || *c > '9') continue;
        pid_t pid = 0;
        for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
        if (*c != '\0') continue;
        const pid_t sid = ::getsid(pid);
        if (sid <= 0) continue;
        const auto at_sid = by_sid.find(sid);
        if (at_sid == by_sid.end()) continue;
        Session& s = sessions[at_sid->second];
        if (!s.ours || s.sent.count(pid) != 0) continue;
        // The id may have gone to another process since getsid: the
        // descriptor names one process, whose session is asked again.
        const int fd = open_process_fd(pid);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE) starved = true;
          continue;
        }
        if (::getsid(pid) == sid) {
          pidfd_kill(fd, SIGKILL);
          s.sent.insert(pid);
          found = true;
        }
        ::close(fd);
      }
    }
    ::close(dir);
    return found;
  }

  core::sync::Mutex mutex_;
  core::sync::CondVar wake_;  // a request is queued
  core::sync::CondVar done_;  // a batch is done
  std::deque<Request*> requests_;
};

// The one `T` of this process (a thread that serves every caller), made at
// first use and made anew in a forked child, where the parent's thread is not;
// never freed. Null when its thread could not start.
template <class T>
T* one_per_process() {
  static core::sync::Mutex start;
  static T* made = nullptr;  // of generation `made_in`
  static std::uint64_t made_in = 0;
  std::lock_guard lock(start);
  if (made == nullptr || made_in != core::sync::generation()) {
    try {
      made = new T();
    } catch (const std::system_error&) {
      made = nullptr;
      return nullptr;
    }
    made_in = core::sync::generation();
  }
  return made;
}

SessionKiller* session_killer() { return one_per_process<SessionKiller>(); }

Spawner* spawner() { return one_per_process<Spawner>(); }

}  // namespace

Process::Process(pid_t pid, int fd) : pid_(pid), fd_(fd), owner_(::getpid()) {}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), fd_(std::exchange(o.fd_, -1)), owner_(std::exchange(o.owner_, -1)) {}

bool Process::in_owner() const { return owner_ == ::getpid(); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = std::exchange(o.pid_, -1);
    fd_ = std::exchange(o.fd_, -1);
    owner_ = std::exchange(o.owner_, -1);
  }
  return *this;
}

Process::~Process() {
  if (fd_ >= 0) ::close(fd_);
}

Process::Look Process::look() const {
  Look look;
  if (fd_ < 0) {
    look.state = State::Reaped;
    return look;
  }
  siginfo_t info{};
  int r;
  while ((r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (r != 0) {
    // ECHILD: someone else reaped it. Any other failure says nothing of the
    // child: it is taken for running.
    if (errno == ECHILD) look.state = State::Reaped;
  } else if (info.si_pid != 0) {
    look.state = State::Ended;
    look.code = info.si_code;
    look.status = info.si_status;
  }
  return look;
}

bool Process::ended() const { return wait_ended(0); }

bool Process::wait_ended(int timeout_ms) const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n != 0;
}

std::optional<int> Process::reap(bool nowait) {
  if (fd_ < 0) return std::nullopt;
  siginfo_t info{};
  int r;
  for (;;) {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED | (nowait ? WNOHANG : 0));
    if (r == 0 || errno == EINTR) {
      if (r == 0) break;
      continue;
    }
    // A descriptor made non-blocking (a copy the runtime waits on shares
    // its flags) does not wait: wait for its readability instead.
    if (errno == EAGAIN && !nowait) {
      wait_ended();
      continue;
    }
    break;
  }
  if (r != 0 || info.si_pid == 0) return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

bool Process::signal(int sig) const { return fd_ >= 0 && in_owner() && pidfd_kill(fd_, sig); }

bool Process::signal_group(int sig) const {
  // While it is unreaped its id cannot be given to another process, nor can
  // its group's: the group is still the one it leads.
  if (!in_owner() || !unreaped()) return false;
  return ::kill(-pid_, sig) == 0;
}

void end_session(const Process& leader) { end_sessions({&leader}); }

void end_sessions(const std::vector<const Process*>& leaders) {
  if (leaders.empty()) return;
  if (SessionKiller* k = session_killer()) {
    k->end(leaders);
    return;
  }
  // No thread to be had: at least each leader's own group.
  for (const Process* p : leaders) p->signal_group(SIGKILL);
}

Result<Process, int> start_here(const Options& options) {
  if (options.argv.empty()) return Err{EINVAL};
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child runs on a stack of its own in this process's memory, and this
  // thread waits until it has exec'd or exited (as posix_spawn does): no copy
  // of the page tables, however large the process. The execvp search and its
  // fallback to sh build their paths and arguments on that stack.
  const std::size_t stack_size = kChildStack + 2 * argv.size() * sizeof(char*);
  void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Err{errno};
  ChildArgs args{&options, argv.data(), ::getpid(), 0};
  // No signal is taken on this thread until the child has exec'd, and the
  // child starts with every signal blocked: no handler of the host runs in
  // it, on memory it shares with the host.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // The process descriptor comes with the child (close-on-exec, as every
  // pidfd): from here on the child is known by it alone.
  int pidfd = -1;
  const pid_t pid = ::clone(&exec_child, static_cast<char*>(stack) + stack_size,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, stack_size);
  if (pid < 0) return Err{clone_error};
  if (pidfd < 0) {
    // A kernel that gave no process descriptor: the child cannot be known
    // safely, so it is not kept (it has just been made: its id is still its own).
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Err{ENOSYS};
  }
  Process child(pid, pidfd);
  if (args.error != 0) {
    child.reap();
    return Err{args.error};
  }
  return child;
}

Result<Process, int> start_owned(const Options& options) {
  Spawner* s = spawner();
  if (s == nullptr) return Err{EAGAIN};
  return s->start(options);
}

}  // namespace core::spawn
