/*
 * Renders log records as text appended to the caller's string, in a one-line layout and in a
 * multi-line one that pretty-prints messages holding JSON. Both get their calendar time from
 * local_time, which converts under a process-wide lock that local_time_lock hands out.
 */
#include "logging/format.hpp"

#include <ctime>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/json.hpp"

namespace logging::format {

namespace {

// Never destroyed: workers may still log at exit.
core::sync::Mutex* g_local_time = new core::sync::Mutex();

// "src/main.cpp/./" gives "main.cpp", while "src/.." comes back whole.
std::string_view final_component(std::string_view path) {
  // Trailing separators and "." components do not count; no plain final
  // component means the whole text.
  std::string_view rest = path;
  while (true) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::size_t slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      // Only the dot goes here; the next round strips the separator before it.
      rest.remove_suffix(1);
      continue;
    }
    if (last.empty() || last == "..") return path;
    return last;
  }
}

}  // namespace

std::tm local_time(Clock::time_point time) {
  std::time_t secs = Clock::to_time_t(time);
  std::tm tm{};
  // localtime_r reads the process's time zone settings, so the conversion is kept apart from other
  // holders of this lock.
  std::lock_guard lock(*g_local_time);
  localtime_r(&secs, &tm);
  return tm;
}

// For code that must not run during a time conversion. Calling local_time while holding it would
// lock the same mutex twice.
core::sync::Mutex& local_time_lock() { return *g_local_time; }

std::string_view level_upper(core::log::Level level) {
  switch (level) {
    case core::log::Level::Error: return "ERROR";
    case core::log::Level::Warn: return "WARN";
    case core::log::Level::Info: return "INFO";
    case core::log::Level::Debug: return "DEBUG";
    case core::log::Level::Trace: return "TRACE";
  }
  return "INFO";
}

void short_format(std::string& out, Clock::time_point time, const LineRecord& record) {
  std::tm tm = local_time(time);
  // Only the file's last component is shown here, while pretty_stdout prints the path as given. No
  // newline is added at the end.
  std::string_view file = record.file ? final_component(*record.file) : std::string_view("unknown");
  fmt::format_to(std::back_inserter(out), "[{:%Y-%m-%d %H:%M:%S}] {} [{}] {}:{} {}", tm, level_upper(record.level),
                 record.module_path.value_or(""), file, record.line.value_or(0), record.message);
}

void pretty_stdout(std::string& out, Clock::time_point time, const LineRecord& record) {
  std::tm tm = local_time(time);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  // The remainder is negative for times before 1970: -1 ms becomes 999, which keeps the field at
  // three digits.
  if (millis < 0) millis += 1000;
  std::string body;
  // Text that does not parse is the normal case, not an error, and is printed unchanged.
  if (auto parsed = core::json::parse(record.message); parsed.ok()) {
    body = "📦 JSON:\n" + core::json::to_string_pretty(parsed.value());
  } else {
    body = std::string(record.message);
  }
  fmt::format_to(std::back_inserter(out), "🕒 {:%H:%M:%S}.{:03} │ {:<5} │ {}:{}\n{}\n", tm, millis,
                 level_upper(record.level), record.file.value_or("unknown"), record.line.value_or(0), body);
}

}  // namespace logging::format
