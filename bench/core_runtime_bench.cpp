// Runtime figures: a burst of 16 blocking jobs of 200 ms (ideal: 200 ms), and
// a hand-off between two tasks through channels beside the same hand-off
// between two plain threads on a condition variable.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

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

// Seconds per round trip between two tasks.
double task_ping_pong() {
  auto [to_b, b_rx] = rt::channel<int>(1);
  auto [to_a, a_rx] = rt::channel<int>(1);
  auto b = rt::spawn([](rt::Receiver<int> rx, rt::Sender<int> tx) -> rt::Task<void> {
    while (auto v = co_await rx.recv()) co_await tx.send(*v + 1);
  }(std::move(b_rx), std::move(to_a)));
  auto start = Clock::now();
  rt::block_on([](rt::Sender<int> tx, rt::Receiver<int> rx) -> rt::Task<void> {
    int v = 0;
    for (int i = 0; i < kRounds; ++i) {
      co_await tx.send(v);
      v = (co_await rx.recv()).value_or(0);
    }
  }(std::move(to_b), std::move(a_rx)));
  return std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
}

// Seconds per round trip between two threads on one condition variable.
double thread_ping_pong() {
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
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::unique_lock lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
  b.join();
  return s;
}

}  // namespace

int main() {
  rt::block_on(rt::sleep(1ms));  // start the runtime
  double burst = 1e9;
  for (int i = 0; i < 3; ++i) burst = std::min(burst, burst_seconds());
  std::printf("workers: %zu\n", rt::worker_count());
  std::printf("16 blocking jobs of 200 ms: %.3f s (ideal 0.200 s, ratio %.2f; target < 0.4 s: %s)\n", burst,
              burst / 0.2, burst < 0.4 ? "met" : "NOT met");
  double tasks = 1e9, threads = 1e9;
  for (int i = 0; i < 3; ++i) {
    tasks = std::min(tasks, task_ping_pong());
    threads = std::min(threads, thread_ping_pong());
  }
  std::printf("round trip between two tasks:            %8.2f us\n", tasks * 1e6);
  std::printf("round trip between two threads (condvar): %8.2f us\n", threads * 1e6);
  std::printf("ratio tasks/threads: %.2f\n", tasks / threads);
  return 0;
}
