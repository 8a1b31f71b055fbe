// spdlog building blocks of the logging backend: a file sink rotated by size with a
// bounded number of rotated files kept, and formatters for the line formats.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "core/sync.hpp"

namespace logging::sink {

// Holds the sinks' locks across a fork.
struct ForkHold;

// A file opened for appending (close-on-exec) that takes each record in one
// write(): a record of any length stays whole beside what other processes
// with the same file (forked children) append.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { close(); }

  // Opens `path` (made with its folders when missing), emptied with `truncate`.
  void open(const std::filesystem::path& path, bool truncate);
  void close();
  // The file's size now, others' writes included.
  std::uint64_t size() const;
  void write(std::string_view text);

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Writes `<dir>/<base>.<suffix>`; once that file has grown past `max_bytes`
// it is renamed to `<base>_<%Y-%m-%dH%H-%M-%S>.<suffix>` (local time) and a
// new current file starts. Only the `keep` newest rotated files remain.
class SizeRotatingFileSink final : public spdlog::sinks::base_sink<core::sync::Mutex> {
 public:
  SizeRotatingFileSink(std::filesystem::path dir, std::string base, std::string suffix, std::uint64_t max_bytes,
                       std::size_t keep);
  ~SizeRotatingFileSink() override;

  std::filesystem::path current_path() const { return dir_ / (base_ + "." + suffix_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  friend struct ForkHold;
  struct Rotated {
    std::string infix;
    long counter;
    std::filesystem::path path;
  };
  std::vector<Rotated> list_rotated() const;
  void rotate();
  void clean_up();

  std::filesystem::path dir_;
  std::string base_;
  std::string suffix_;
  std::uint64_t max_bytes_;
  std::size_t keep_;
  AppendFile file_;
  std::uint64_t size_ = 0;
};

enum class LineFormat { Short, Pretty };

// Renders a record with `short_format` or `pretty_stdout`, then a line feed.
// The record's logger name carries its target.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(LineFormat kind) : kind_(kind) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(kind_); }

 private:
  LineFormat kind_;
};

// The console copy. A record is formatted on the caller's thread and written
// in place only while the console takes it without waiting; otherwise it is
// handed to a writer thread, so a console that takes nothing (a pipe nobody
// reads) never holds up the caller. Past `limit` bytes waiting, lines are
// dropped and counted; the writer notes the count where they are missing.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t kLimit = std::size_t{1} << 20;

  explicit ConsoleSink(int fd, std::size_t limit = kLimit);
  ~ConsoleSink() override;
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  // Waits until every line is written, or until the console has taken no byte
  // for a couple of seconds.
  void flush() override;
  // The lines the last flush gave up on (counted once).
  std::uint64_t take_given_up();
  // The lines lost to a console that failed (a reader that closed the pipe)
  // since the last call, and the error of the last failed write.
  struct Failed {
    std::uint64_t lines = 0;
    int error = 0;
  };
  Failed take_failed();
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

 private:
  friend struct ForkHold;
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace logging::sink
