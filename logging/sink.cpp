#include "logging/sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink-inl.h>

#include "core/sync.hpp"
#include "logging/format.hpp"

// The compiled spdlog carries the base sink for its own lock types only.
template class spdlog::sinks::base_sink<core::sync::Mutex>;

namespace logging::sink {

namespace fs = std::filesystem;

namespace {

// The sinks alive, so that a fork can hold their locks across it.
core::sync::Mutex* g_sinks_mutex = new core::sync::Mutex();
auto* const g_consoles = new std::vector<ConsoleSink*>();
auto* const g_files = new std::vector<SizeRotatingFileSink*>();

template <class T>
void unlist(std::vector<T*>& list, T* item) {
  std::lock_guard lock(*g_sinks_mutex);
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

constexpr std::size_t kInfixLength = 19;  // 2025-01-02H03-04-05

bool is_infix(std::string_view s) {
  if (s.size() != kInfixLength) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok;
    switch (i) {
      case 4: case 7: case 13: case 16: ok = c == '-'; break;
      case 10: ok = c == 'H'; break;
      default: ok = c >= '0' && c <= '9';
    }
    if (!ok) return false;
  }
  return true;
}

core::log::Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return core::log::Level::Trace;
    case spdlog::level::debug: return core::log::Level::Debug;
    case spdlog::level::info: return core::log::Level::Info;
    case spdlog::level::warn: return core::log::Level::Warn;
    default: return core::log::Level::Error;
  }
}

}  // namespace

void AppendFile::open(const fs::path& path, bool truncate) {
  close();
  path_ = path;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  do {
    fd_ = ::open(path.c_str(), flags, 0644);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw spdlog::spdlog_ex("Failed opening file " + path.string() + " for writing", errno);
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::uint64_t AppendFile::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void AppendFile::write(std::string_view text) {
  if (fd_ < 0) throw spdlog::spdlog_ex("Failed writing to file " + path_.string() + ": not open");
  // One call for the whole record; the rest follows only when the system
  // took part of it (a full disk, a signal).
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw spdlog::spdlog_ex("Failed writing to file " + path_.string(), errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

SizeRotatingFileSink::SizeRotatingFileSink(fs::path dir, std::string base, std::string suffix,
                                           std::uint64_t max_bytes, std::size_t keep)
    : dir_(std::move(dir)), base_(std::move(base)), suffix_(std::move(suffix)), max_bytes_(max_bytes), keep_(keep) {
  // An existing current file is continued.
  file_.open(current_path(), false);
  size_ = file_.size();
  std::lock_guard lock(*g_sinks_mutex);
  g_files->push_back(this);
}

SizeRotatingFileSink::~SizeRotatingFileSink() { unlist(*g_files, this); }

void SizeRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  file_.write(std::string_view(formatted.data(), formatted.size()));
  size_ += formatted.size();
  if (size_ > max_bytes_) rotate();
}

void SizeRotatingFileSink::flush_() {}  // every record is written at once

void SizeRotatingFileSink::rotate() {
  std::tm tm = format::local_time(format::Clock::now());
  std::string infix = fmt::format("{:%Y-%m-%dH%H-%M-%S}", tm);
  fs::path target = dir_ / fmt::format("{}_{}.{}", base_, infix, suffix_);
  std::error_code ec;
  // Same second as an earlier rotation: number it after every file of that
  // second, so that the newest always sorts last.
  long next = 0;
  for (const auto& r : list_rotated()) {
    if (r.infix == infix) next = std::max(next, r.counter + 1);
  }
  if (next > 0) target = dir_ / fmt::format("{}_{}.{}.{}", base_, infix, next, suffix_);
  file_.close();
  fs::rename(current_path(), target, ec);
  // Reopen even when the rename failed, so records keep flowing.
  file_.open(current_path(), !ec);
  size_ = file_.size();
  clean_up();
}

std::vector<SizeRotatingFileSink::Rotated> SizeRotatingFileSink::list_rotated() const {
  std::vector<Rotated> rotated;
  const std::string prefix = base_ + "_";
  const std::string ending = "." + suffix_;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + kInfixLength + ending.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - ending.size(), ending.size(), ending) != 0) continue;
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - ending.size());
    std::string infix = middle.substr(0, kInfixLength);
    if (!is_infix(infix)) continue;
    long counter = 0;
    if (middle.size() > kInfixLength) {
      std::string rest = middle.substr(kInfixLength);
      if (rest.size() < 2 || rest.size() > 10 || rest[0] != '.' ||
          !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      counter = std::stol(rest.substr(1));
    }
    rotated.push_back({infix, counter, it->path()});
  }
  return rotated;
}

void SizeRotatingFileSink::clean_up() {
  auto rotated = list_rotated();
  std::error_code ec;
  if (rotated.size() <= keep_) return;
  std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
    return a.infix != b.infix ? a.infix > b.infix : a.counter > b.counter;
  });
  for (std::size_t i = keep_; i < rotated.size(); ++i) fs::remove(rotated[i].path, ec);
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  format::LineRecord record;
  record.level = from_spdlog(msg.level);
  record.module_path = std::string_view(msg.logger_name.data(), msg.logger_name.size());
  if (msg.source.filename != nullptr) record.file = std::string_view(msg.source.filename);
  if (msg.source.line > 0) record.line = static_cast<std::uint32_t>(msg.source.line);
  record.message = std::string_view(msg.payload.data(), msg.payload.size());
  std::string text;
  if (kind_ == LineFormat::Short) {
    format::short_format(text, msg.time, record);
  } else {
    format::pretty_stdout(text, msg.time, record);
  }
  text.push_back('\n');
  dest.append(text.data(), text.data() + text.size());
}

struct ConsoleSink::State {
  struct Entry {
    std::string text;
    std::uint64_t dropped_before = 0;  // lines dropped just before this one
  };

  explicit State(int fd, std::size_t limit) : fd(fd), limit(limit) {}
  ~State() {
    if (own_fd >= 0) ::close(own_fd);
  }

  const int fd;
  const std::size_t limit;
  core::sync::Mutex mutex;
  core::sync::CondVar ready;    // lines to write, or closing
  core::sync::CondVar written;  // the writer went idle
  std::deque<Entry> queue;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;  // dropped after the last queued line
  bool busy = false;          // the writer holds lines not yet written
  bool closing = false;
  bool started = false;       // the writer thread runs (from the first line on)
  std::optional<std::uint64_t> stuck_at;  // progress when a flush last gave up
  std::atomic<std::size_t> in_batch{0};    // lines the writer holds, not yet written
  std::uint64_t given_up = 0;              // lines a flush gave up on, not yet reported
  std::atomic<std::uint64_t> failed{0};    // lines a failing console lost, not yet reported
  std::atomic<int> failure{0};             // the error of the last failed write
  std::atomic<std::uint64_t> progress{0};  // bytes the console took

  // How a line is written in place without waiting: through a descriptor of
  // our own opened on the console with O_NONBLOCK (the console's own file
  // description, shared with the process and its children, keeps its flags),
  // with a non-waiting send on a socket, or straight to a regular file.
  enum class Way { Queue, Own, Send, Direct };
  Way way = Way::Queue;
  int own_fd = -1;
  dev_t dev = 0;  // what `fd` referred to when `way` was chosen
  ino_t ino = 0;
  bool chosen = false;

  bool idle() const { return queue.empty() && dropped == 0 && !busy; }

  // Chooses the way again when `fd` now refers to something else (a dup2 by
  // the process). Caller holds the lock.
  Way in_place_way() {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Way::Queue;
    if (chosen && st.st_dev == dev && st.st_ino == ino) return way;
    if (own_fd >= 0) {
      ::close(own_fd);
      own_fd = -1;
    }
    chosen = true;
    dev = st.st_dev;
    ino = st.st_ino;
    if (S_ISREG(st.st_mode)) {
      way = Way::Direct;
    } else if (S_ISSOCK(st.st_mode)) {
      way = Way::Send;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      // A pipe or a terminal: a new open of the same object. (Its offset
      // would be its own, so never for a regular file.)
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      own_fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      struct stat own {};
      if (own_fd >= 0 && (::fstat(own_fd, &own) != 0 || own.st_dev != dev || own.st_ino != ino)) {
        ::close(own_fd);
        own_fd = -1;
      }
      way = own_fd >= 0 ? Way::Own : Way::Queue;
    } else {
      way = Way::Queue;
    }
    return way;
  }

  // One write that never waits; what it did not take (all of it when the
  // line must go to the writer thread instead).
  std::string_view write_in_place(std::string_view text) {
    const Way w = in_place_way();
    if (w == Way::Queue) return text;
    ssize_t n;
    do {
      if (w == Way::Send) {
        n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT);
      } else {
        n = ::write(w == Way::Own ? own_fd : fd, text.data(), text.size());
      }
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return text;  // full: the writer thread waits for it
      lost(1);  // a closed or failing console loses the line
      return {};
    }
    progress.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    return text.substr(static_cast<std::size_t>(n));
  }

  // Counts lines a closed or failing console lost, for the log file's note.
  void lost(std::uint64_t lines) {
    failure.store(errno, std::memory_order_relaxed);
    failed.fetch_add(lines, std::memory_order_relaxed);
  }

  // Writes as a blocking descriptor would, also when the console's own file
  // description is non-blocking (EAGAIN waits for room). At most PIPE_BUF
  // bytes a call, so that a long line to a slow console shows progress.
  // False when the console failed (errno tells why).
  bool write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
          continue;
        }
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
      progress.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    return true;
  }

  void write_note(std::uint64_t count) {
    format::LineRecord record;
    record.level = core::log::Level::Warn;
    record.module_path = "logging";
    record.file = __FILE__;
    record.line = __LINE__;
    std::string message =
        fmt::format("{} log lines were left out here: the console was not taking them (the log file has them)", count);
    record.message = message;
    std::string text;
    format::pretty_stdout(text, format::Clock::now(), record);
    text.push_back('\n');
    if (!write_all(text)) lost(count);  // nothing tells of them on the console
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return !queue.empty() || dropped != 0 || closing; });
      if (queue.empty() && dropped == 0) return;  // closing
      std::deque<Entry> batch;
      batch.swap(queue);
      bytes = 0;
      const std::uint64_t tail = std::exchange(dropped, 0);
      busy = true;
      in_batch = batch.size();
      lock.unlock();
      for (const auto& e : batch) {
        if (e.dropped_before != 0) write_note(e.dropped_before);
        if (!write_all(e.text)) lost(1);  // a closed or failing console loses the line
        in_batch.fetch_sub(1);
      }
      if (tail != 0) write_note(tail);
      lock.lock();
      busy = false;
      written.notify_all();
    }
  }
};

// Every lock a sink holds is taken before a fork, so that no thread holds one
// in the middle of a line, and released on both sides. In the child the
// console writer thread is gone: each console sink starts over, its parent's
// lines left to the parent, and closes its own descriptor on the parent's
// console (the child's 0-2 are the child's to keep or close).
struct ForkHold {
  static void before() {
    g_sinks_mutex->lock();
    for (ConsoleSink* sink : *g_consoles) sink->state_->mutex.lock();
    for (SizeRotatingFileSink* sink : *g_files) sink->mutex_.lock();
    format::local_time_lock().lock();  // innermost: taken under a file sink's lock
  }

  static void in_parent() {
    format::local_time_lock().unlock();
    for (SizeRotatingFileSink* sink : *g_files) sink->mutex_.unlock();
    for (ConsoleSink* sink : *g_consoles) sink->state_->mutex.unlock();
    g_sinks_mutex->unlock();
  }

  static void in_child() {
    format::local_time_lock().unlock();
    for (SizeRotatingFileSink* sink : *g_files) sink->mutex_.unlock();
    for (ConsoleSink* sink : *g_consoles) {
      auto old = std::move(sink->state_);
      if (old->own_fd >= 0) {
        ::close(old->own_fd);
        old->own_fd = -1;
      }
      sink->state_ = std::make_shared<ConsoleSink::State>(old->fd, old->limit);
      old->mutex.unlock();
    }
    g_sinks_mutex->unlock();
  }
};

namespace {

[[maybe_unused]] const int g_sinks_atfork = pthread_atfork(&ForkHold::before, &ForkHold::in_parent, &ForkHold::in_child);

}  // namespace

ConsoleSink::ConsoleSink(int fd, std::size_t limit)
    : state_(std::make_shared<State>(fd, limit)), formatter_(std::make_unique<LineFormatter>(LineFormat::Pretty)) {
  std::lock_guard lock(*g_sinks_mutex);
  g_consoles->push_back(this);
}

ConsoleSink::~ConsoleSink() {
  unlist(*g_consoles, this);
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->ready.notify_one();
}

void ConsoleSink::log(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string_view text(formatted.data(), formatted.size());
  std::lock_guard lock(state_->mutex);
  // While the console keeps up, a short line is written in place, in order
  // with what the process writes there itself; what it does not take at once
  // goes to the writer thread.
  if (state_->idle() && text.size() <= PIPE_BUF) {
    text = state_->write_in_place(text);
    if (text.empty()) return;
  }
  if (!state_->queue.empty() && state_->bytes + text.size() > state_->limit) {
    ++state_->dropped;
    return;
  }
  state_->queue.push_back({std::string(text), std::exchange(state_->dropped, 0)});
  state_->bytes += text.size();
  if (!state_->started) {
    try {
      std::thread([state = state_] { state->run(); }).detach();
    } catch (const std::system_error&) {
      // No thread to write it: the line is counted as left out, and the next
      // line tries again.
      state_->bytes -= state_->queue.back().text.size();
      state_->dropped = state_->queue.back().dropped_before + 1;
      state_->queue.pop_back();
      return;
    }
    state_->started = true;
  }
  state_->ready.notify_one();
}

void ConsoleSink::flush() {
  constexpr auto kStuck = std::chrono::seconds(2);
  std::unique_lock lock(state_->mutex);
  std::uint64_t seen = state_->progress.load();
  // Still stuck where an earlier flush gave up: no second wait.
  if (state_->stuck_at && *state_->stuck_at == seen) return;
  while (!state_->idle()) {
    if (state_->written.wait_for(lock, kStuck) == std::cv_status::timeout && !state_->idle()) {
      const std::uint64_t now = state_->progress.load();
      if (now == seen) {
        // Counted for the backend's note: the queued lines and those the
        // writer still holds (it goes on should the console take them).
        state_->stuck_at = now;
        std::uint64_t left = state_->dropped + state_->in_batch.load();
        for (const auto& e : state_->queue) left += 1 + e.dropped_before;
        state_->given_up = left;
        return;
      }
      seen = now;
    }
  }
}

std::uint64_t ConsoleSink::take_given_up() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->given_up, 0);
}

ConsoleSink::Failed ConsoleSink::take_failed() {
  std::lock_guard lock(state_->mutex);
  return {state_->failed.exchange(0), state_->failure.load()};
}

void ConsoleSink::set_pattern(const std::string& /*pattern*/) {}

void ConsoleSink::set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) {
  formatter_ = std::move(sink_formatter);
}

}  // namespace logging::sink
