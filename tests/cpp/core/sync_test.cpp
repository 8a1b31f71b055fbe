#include "core/sync.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using core::sync::CondVar;
using core::sync::Mutex;
using core::sync::SharedMutex;

// Forks; the child runs `body` under a 5 s alarm and exits with its result
// (0 on success). The parent waits at most 15 s, then kills the child. The
// child's exit code, or -1 when it had to be killed or died of a signal.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);
    ::_exit(body());
  }
  if (pid < 0) return -2;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A parent thread that holds something until told to let go.
class Holder {
 public:
  // `hold` runs on the thread; it calls `held()` once it holds, then
  // `wait_for_release()`.
  explicit Holder(std::function<void(Holder&)> hold) : thread_([this, hold = std::move(hold)] { hold(*this); }) {
    while (!held_.load()) std::this_thread::sleep_for(1ms);
  }
  ~Holder() {
    release_.store(true);
    thread_.join();
  }
  void held() { held_.store(true); }
  void wait_for_release() {
    while (!release_.load()) std::this_thread::sleep_for(1ms);
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

struct Locks {
  Mutex mutex;
  SharedMutex shared;
  CondVar cv;
  bool flag = false;
};

struct Case {
  std::string name;
  std::function<void(Locks&, Holder&)> parent;  // on the parent thread, which calls held() itself
  std::function<int(Locks&)> child;              // in the child, 0 when it did not wait
  bool waits = false;                            // the parent thread waits on the condition variable
};

TEST(SyncTest, ForkedChildTakesWhatAParentThreadHeld) {
  const std::vector<Case> cases = {
      {"mutex held",
       [](Locks& l, Holder& h) {
         std::lock_guard lock(l.mutex);
         h.held();
         h.wait_for_release();
       },
       [](Locks& l) {
         std::lock_guard lock(l.mutex);
         return l.mutex.try_lock() ? 1 : 0;  // still a lock
       }},
      {"shared mutex held exclusively",
       [](Locks& l, Holder& h) {
         std::lock_guard lock(l.shared);
         h.held();
         h.wait_for_release();
       },
       [](Locks& l) {
         { std::shared_lock read(l.shared); }
         std::lock_guard write(l.shared);
         return 0;
       }},
      {"shared mutex held shared",
       [](Locks& l, Holder& h) {
         std::shared_lock lock(l.shared);
         h.held();
         h.wait_for_release();
       },
       [](Locks& l) {
         std::lock_guard write(l.shared);
         return l.shared.try_lock_shared() ? 1 : 0;
       }},
      {"condition variable with a parent waiter",
       [](Locks& l, Holder& h) {
         std::unique_lock lock(l.mutex);
         h.held();  // the waiter is in the wait once the main thread takes the mutex
         l.cv.wait(lock, [&] { return l.flag; });
       },
       [](Locks& l) {
         // The first signal goes to the parent's waiter, which never takes
         // it; the next one, for a waiter of the child, must not wait for it.
         l.cv.notify_one();
         bool woken = false;
         std::thread waiter([&] {
           std::unique_lock lock(l.mutex);
           l.cv.wait_for(lock, 2s, [&] { return woken; });
         });
         std::this_thread::sleep_for(50ms);
         {
           std::lock_guard lock(l.mutex);
           woken = true;
         }
         l.cv.notify_one();
         l.cv.notify_all();
         waiter.join();
         return 0;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Locks locks;
    int code;
    {
      Holder holder([&](Holder& h) { c.parent(locks, h); });
      if (c.waits) std::lock_guard settle(locks.mutex);  // the waiter has let go of it by now
      code = in_child([&] { return c.child(locks); });
      if (c.waits) {
        std::lock_guard lock(locks.mutex);
        locks.flag = true;
        locks.cv.notify_all();
      }
    }
    EXPECT_EQ(code, 0);
  }
}

TEST(SyncTest, ChildThreadsShareOneRenewedLock) {
  // Many threads of the child take a lock a parent thread held, all first
  // takes of the new generation at once; the lock still excludes. A child
  // forked from that child (its thread holding the lock) can take it too.
  Mutex mutex;
  CondVar cv;
  Holder holder([&](Holder& h) {
    std::lock_guard lock(mutex);
    h.held();
    h.wait_for_release();
  });
  const int code = in_child([&] {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long count = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < kRounds; ++i) {
          std::lock_guard lock(mutex);
          ++count;
          cv.notify_one();
        }
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    if (count != long{kThreads} * kRounds) return 1;
    std::thread grandchild_holder;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    grandchild_holder = std::thread([&] {
      std::lock_guard lock(mutex);
      held.store(true);
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    while (!held.load()) std::this_thread::sleep_for(1ms);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::lock_guard lock(mutex);
      cv.notify_all();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);  // under the child's alarm
    release.store(true);
    grandchild_holder.join();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
