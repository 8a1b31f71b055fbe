#include "core/log_summed.hpp"

#include <pthread.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/sync.hpp"

namespace core::log {

namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kSumInterval = std::chrono::milliseconds(kSumIntervalMs);

struct Line {
  Level level;
  std::string target;
  std::string file;
  int line;
  std::string message;
};

void write_line(const Line& l) {
  Backend* b = backend();
  if (b == nullptr || !b->enabled(l.level, l.target)) return;
  b->write(Record{l.level, l.target, l.file, l.line, l.message});
}

// The sums of every kind seen within the last interval, and the thread that
// writes a sum when its interval ends (started with the first sum).
class Sums {
 public:
  // Never destroyed: its thread may run until exit.
  static Sums& get() { return *instance(); }

  // In a forked child the thread is gone, and a thread that is gone too may
  // have left the sums half changed: the child starts over, its parent's sums
  // left to the parent.
  static void after_fork_in_child() { instance() = new Sums; }

  void add(Level level, std::string_view target, std::string_view file, int line, std::string_view kind,
           std::uint64_t count, SumText text) {
    std::unique_lock lock(mutex_);
    const auto now = Steady::now();
    std::string key = fmt::format("{}:{}:{}", file, line, kind);
    auto it = kinds_.find(key);
    if (it == kinds_.end() || (it->second.pending == 0 && now - it->second.last >= kSumInterval)) {
      if (it == kinds_.end()) {
        if (kinds_.size() >= kPruneAt) prune(now);
        it = kinds_.emplace(std::move(key), Kind{level, std::string(target), std::string(file), line, {}}).first;
      }
      it->second.last = now;
      lock.unlock();
      write_line(Line{level, std::string(target), std::string(file), line, text(count)});
      return;
    }
    Kind& k = it->second;
    const bool first = k.pending == 0;
    k.pending += count;
    k.text = std::move(text);
    if (!started_) {
      // Without a thread the sums wait for the next try or a flush.
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
      }
    } else if (first) {
      wake_.notify_one();
    }
  }

  void flush() {
    std::unique_lock lock(mutex_);
    auto lines = take(Steady::time_point::max());
    lock.unlock();
    write(lines);
  }

 private:
  struct Kind {
    Level level;
    std::string target;
    std::string file;
    int line;
    SumText text;
    std::uint64_t pending = 0;
    Steady::time_point last{};  // when the last line of this kind was written
  };
  static constexpr std::size_t kPruneAt = 256;

  // Takes the sums whose interval has ended by `due` (all pending ones for
  // the far end of time). Caller holds the lock.
  std::vector<Line> take(Steady::time_point due) {
    std::vector<Line> lines;
    const auto now = Steady::now();
    for (auto& [key, k] : kinds_) {
      if (k.pending == 0 || (due != Steady::time_point::max() && k.last + kSumInterval > due)) continue;
      lines.push_back(Line{k.level, k.target, k.file, k.line, {}});
      try {
        lines.back().message = k.text(k.pending);
      } catch (...) {
        lines.pop_back();
      }
      k.pending = 0;
      k.last = now;
      k.text = nullptr;
    }
    return lines;
  }

  static void write(const std::vector<Line>& lines) {
    for (const auto& l : lines) {
      try {
        write_line(l);
      } catch (...) {
        // A failing output must not end the thread.
      }
    }
  }

  // Kinds quiet for an interval behave as unseen ones: forget them.
  void prune(Steady::time_point now) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
      if (it->second.pending == 0 && now - it->second.last >= kSumInterval) {
        it = kinds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = Steady::now();
      auto lines = take(now);
      if (!lines.empty()) {
        lock.unlock();
        write(lines);
        lock.lock();
        continue;
      }
      std::optional<Steady::time_point> next;
      for (const auto& [key, k] : kinds_) {
        if (k.pending != 0 && (!next || k.last + kSumInterval < *next)) next = k.last + kSumInterval;
      }
      if (kinds_.size() >= kPruneAt) prune(now);
      if (next) {
        wake_.wait_until(lock, *next);
      } else {
        wake_.wait(lock);
      }
    }
  }

  static Sums*& instance() {
    static Sums* sums = new Sums;
    return sums;
  }

  core::sync::Mutex mutex_;
  core::sync::CondVar wake_;
  std::map<std::string, Kind> kinds_;
  bool started_ = false;
};

[[maybe_unused]] const int g_sums_atfork = pthread_atfork(nullptr, nullptr, &Sums::after_fork_in_child);

}  // namespace

void emit_summed(Level level, std::string_view target, std::string_view file, int line, std::string_view kind,
                 std::uint64_t count, SumText text) {
  Backend* b = backend();
  if (b == nullptr || !b->enabled(level, target)) return;
  Sums::get().add(level, target, file, line, kind, count, std::move(text));
}

void flush_sums() { Sums::get().flush(); }

}  // namespace core::log
