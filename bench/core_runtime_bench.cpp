// Runtime figures: a burst of 16 blocking jobs of 200 ms (ideal: 200 ms), and
// a hand-off between two tasks through channels beside the same hand-off
// between two plain threads on a condition variable, with the voluntary
// context switches per round trip of each (a task made ready on a worker
// should continue there without waking another thread), and an await under
// a time-out that is not reached beside the same await without one.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "core/channel.hpp"
#include "core/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace rt = core::rt;
using namespace std::chrono_literals;

double burst_seconds() {
  auto start = Clock::now();
  std::vector<rt::JoinHandle<void>> hs;
  for (int i = 0; i < 16; ++i) {
    hs.push_back(rt::spawn([]() -> rt::Task<void> {
      co_await rt::spawn_blocking([] { std::this_thread::sleep_for(200ms); });
    }()));
  }
  for (auto& h : hs) rt::block_on(h.join());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kRounds = 100000;
constexpr int kAwaits = 200000;

long voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

struct Trip {
  double seconds;   // per round trip
  double switches;  // voluntary context switches per round trip
};

// One round trip between two tasks.
Trip task_ping_pong() {
  auto [to_b, b_rx] = rt::channel<int>(1);
  auto [to_a, a_rx] = rt::channel<int>(1);
  auto b = rt::spawn([](rt::Receiver<int> rx, rt::Sender<int> tx) -> rt::Task<void> {
    while (auto v = co_await rx.recv()) co_await tx.send(*v + 1);
  }(std::move(b_rx), std::move(to_a)));
  std::this_thread::sleep_for(20ms);  // let every worker fall idle
  const long before = voluntary_switches();
  auto start = Clock::now();
  rt::block_on([](rt::Sender<int> tx, rt::Receiver<int> rx) -> rt::Task<void> {
    int v = 0;
    for (int i = 0; i < kRounds; ++i) {
      co_await tx.send(v);
      v = (co_await rx.recv()).value_or(0);
    }
  }(std::move(to_b), std::move(a_rx)));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
  return {seconds, double(voluntary_switches() - before) / kRounds};
}

// One round trip between two threads on one condition variable.
Trip thread_ping_pong() {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: a's turn, 1: b's
  constexpr int rounds = kRounds / 10;
  std::thread b([&] {
    for (int i = 0; i < rounds; ++i) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return turn == 1; });
      turn = 0;
      cv.notify_all();
    }
  });
  const long before = voluntary_switches();
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::unique_lock lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
  const long switches = voluntary_switches() - before;
  b.join();
  return {s, double(switches) / rounds};
}

rt::Task<int> value_now(int v) { co_return v; }

// Awaiting a task that ends at once, `kAwaits` times: under a deadline that
// is never reached, or directly. Time and voluntary context switches per await.
Trip awaits(bool deadline) {
  std::this_thread::sleep_for(20ms);  // let every worker fall idle
  const long before = voluntary_switches();
  const double seconds = rt::block_on([](bool deadline) -> rt::Task<double> {
    long sum = 0;
    auto start = Clock::now();
    for (int i = 0; i < kAwaits; ++i) {
      if (deadline) {
        auto timed = rt::timeout(120s, value_now(i));
        sum += (co_await std::move(timed)).value_or(0);
      } else {
        sum += co_await value_now(i);
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count() / kAwaits;
    co_return sum == 0 ? -1 : s;
  }(deadline));
  return {seconds, double(voluntary_switches() - before) / kAwaits};
}

}  // namespace

int main() {
  rt::block_on(rt::sleep(1ms));  // start the runtime
  double burst = 1e9;
  for (int i = 0; i < 3; ++i) burst = std::min(burst, burst_seconds());
  std::printf("workers: %zu\n", rt::worker_count());
  std::printf("16 blocking jobs of 200 ms: %.3f s (ideal 0.200 s, ratio %.2f; target < 0.4 s: %s)\n", burst,
              burst / 0.2, burst < 0.4 ? "met" : "NOT met");
  Trip tasks{1e9, 1e9}, threads{1e9, 1e9};
  for (int i = 0; i < 3; ++i) {
    auto t = task_ping_pong();
    auto r = thread_ping_pong();
    tasks = {std::min(tasks.seconds, t.seconds), std::min(tasks.switches, t.switches)};
    threads = {std::min(threads.seconds, r.seconds), std::min(threads.switches, r.switches)};
  }
  std::printf("round trip between two tasks:            %8.2f us, %6.3f voluntary switches\n", tasks.seconds * 1e6,
              tasks.switches);
  std::printf("round trip between two threads (condvar): %8.2f us, %6.3f voluntary switches\n",
              threads.seconds * 1e6, threads.switches);
  std::printf("ratio tasks/threads: time %.2f, switches %.3f (target switches < 0.25 per round trip: %s)\n",
              tasks.seconds / threads.seconds, tasks.switches / threads.switches,
              tasks.switches < 0.25 ? "met" : "NOT met");
  Trip timed{1e9, 1e9}, bare{1e9, 1e9};
  for (int i = 0; i < 5; ++i) {
    auto t = awaits(true);
    auto b = awaits(false);
    timed = {std::min(timed.seconds, t.seconds), std::min(timed.switches, t.switches)};
    bare = {std::min(bare.seconds, b.seconds), std::min(bare.switches, b.switches)};
  }
  std::printf("await of a task that ends at once: under a deadline %.0f ns, %.4f voluntary switches; directly %.0f ns, "
              "%.4f switches; ratio %.2f\n",
              timed.seconds * 1e9, timed.switches, bare.seconds * 1e9, bare.switches, timed.seconds / bare.seconds);
  return 0;
}
