// Logging facade: every component logs through these macros. Records are
// discarded until a backend is installed (see logging/), so nothing is
// formatted or written before logging is set up.
#pragma once

#include <atomic>
#include <string_view>

#include <fmt/format.h>

namespace core::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;  // module path of the source, e.g. "react::engine"
  std::string_view file;
  int line;
  std::string_view message;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Writes `text` straight to the process's standard error (retrying short
// writes); a failed write is an unrecoverable failure.
void write_stderr(std::string_view text);

// The installed backend, or null. Installed once; never removed.
std::atomic<Backend*>& backend_slot();
void install(Backend* backend);

inline Backend* backend() { return backend_slot().load(std::memory_order_acquire); }

template <class... Args>
void emit(Level level, std::string_view target, std::string_view file, int line,
          fmt::format_string<Args...> format, Args&&... args) {
  Backend* b = backend();
  if (b == nullptr || !b->enabled(level, target)) return;
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  b->write(Record{level, target, file, line, message});
}

}  // namespace core::log

#define TVKO_LOG(level, target, ...) \
  ::core::log::emit(::core::log::Level::level, target, __FILE__, __LINE__, __VA_ARGS__)
#define TVKO_ERROR(target, ...) TVKO_LOG(Error, target, __VA_ARGS__)
#define TVKO_WARN(target, ...) TVKO_LOG(Warn, target, __VA_ARGS__)
#define TVKO_INFO(target, ...) TVKO_LOG(Info, target, __VA_ARGS__)
#define TVKO_DEBUG(target, ...) TVKO_LOG(Debug, target, __VA_ARGS__)
#define TVKO_TRACE(target, ...) TVKO_LOG(Trace, target, __VA_ARGS__)
