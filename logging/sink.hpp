// spdlog building blocks of the logging backend: a file sink rotated by size with a
// bounded number of rotated files kept, and formatters for the line formats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/file_helper.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace logging::sink {

// Writes `<dir>/<base>.<suffix>`; once that file has grown past `max_bytes`
// it is renamed to `<base>_<%Y-%m-%dH%H-%M-%S>.<suffix>` (local time) and a
// new current file starts. Only the `keep` newest rotated files remain.
class SizeRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SizeRotatingFileSink(std::filesystem::path dir, std::string base, std::string suffix, std::uint64_t max_bytes,
                       std::size_t keep);

  std::filesystem::path current_path() const { return dir_ / (base_ + "." + suffix_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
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
  spdlog::details::file_helper file_;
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

}  // namespace logging::sink
