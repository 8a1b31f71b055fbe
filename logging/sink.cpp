#include "logging/sink.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "logging/format.hpp"

namespace logging::sink {

namespace fs = std::filesystem;

namespace {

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

SizeRotatingFileSink::SizeRotatingFileSink(fs::path dir, std::string base, std::string suffix,
                                           std::uint64_t max_bytes, std::size_t keep)
    : dir_(std::move(dir)), base_(std::move(base)), suffix_(std::move(suffix)), max_bytes_(max_bytes), keep_(keep) {
  // An existing current file is continued.
  file_.open(current_path().string(), false);
  size_ = file_.size();
}

void SizeRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  file_.write(formatted);
  file_.flush();
  size_ += formatted.size();
  if (size_ > max_bytes_) rotate();
}

void SizeRotatingFileSink::flush_() { file_.flush(); }

void SizeRotatingFileSink::rotate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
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
  file_.open(current_path().string(), !ec);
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

}  // namespace logging::sink
