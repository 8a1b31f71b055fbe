/*
 * Holds the process-wide backend pointer that the logging calls read, plus a stderr writer that
 * bypasses it.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/panic.hpp"

namespace core::log {

std::atomic<Backend*>& backend_slot() {
  static std::atomic<Backend*> slot{nullptr};
  return slot;
}

void write_stderr(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // Interrupted before any byte went out, so the same range is retried.
      if (errno == EINTR) continue;
      throw Panic(fmt::format("failed printing to stderr: {}", std::strerror(errno)));
    }
    p += static_cast<std::size_t>(n);
    left -= static_cast<std::size_t>(n);
  }
}

// Release pairs with the acquire load in backend(): a thread that sees the pointer also sees the
// backend's construction.
void install(Backend* backend) { backend_slot().store(backend, std::memory_order_release); }

}  // namespace core::log
