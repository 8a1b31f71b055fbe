// The two line formats: `short_format` for log files, `pretty_stdout` for the
// console copy. Neither adds the final line feed; the writer does.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/sync.hpp"

namespace logging::format {

struct LineRecord {
  core::log::Level level = core::log::Level::Info;
  std::optional<std::string_view> module_path;
  std::optional<std::string_view> file;
  std::optional<std::uint32_t> line;
  std::string_view message;
};

using Clock = std::chrono::system_clock;

// `time` in local time. Every conversion of the module goes through here.
std::tm local_time(Clock::time_point time);

// Held by the sinks' fork handler across a fork. The C library's conversion
// takes a lock of its own that a child does not get back: a child forked while
// another thread converts would wait on it forever at its first line.
core::sync::Mutex& local_time_lock();

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_upper(core::log::Level level);

// "[%Y-%m-%d %H:%M:%S] LEVEL [module] file:line message" (local time).
void short_format(std::string& out, Clock::time_point time, const LineRecord& record);

// "🕒 %H:%M:%S.mmm │ LEVEL │ path:line\n" then the body and "\n"; a message
// that is one JSON value is shown pretty-printed under "📦 JSON:".
void pretty_stdout(std::string& out, Clock::time_point time, const LineRecord& record);

}  // namespace logging::format
