#include "core/sync.hpp"

#include <pthread.h>
#include <sched.h>

#include <new>

namespace core::sync {

namespace detail {

std::atomic<std::uint64_t> g_generation{0};

namespace {

constexpr std::uint64_t kRenewing = std::uint64_t{1} << 63;

void count_fork_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered before the module's other static initialisers run, so that the
// count moves first among the module's handlers in a child: theirs may take
// locks of the parent's generation.
[[gnu::constructor(101)]] void register_fork_count() { pthread_atfork(nullptr, nullptr, &count_fork_in_child); }

}  // namespace

void Stamp::renew(std::uint64_t now, void (*remake)(void*), void* object) noexcept {
  for (;;) {
    std::uint64_t seen = made_.load(std::memory_order_acquire);
    if (seen == now) return;
    if (seen == (now | kRenewing)) {
      // Another thread of this generation is remaking it. A mark left by a
      // thread of an earlier generation is taken over below: that thread is gone.
      sched_yield();
      continue;
    }
    if (made_.compare_exchange_weak(seen, now | kRenewing, std::memory_order_acquire, std::memory_order_relaxed)) {
      remake(object);
      made_.store(now, std::memory_order_release);
      return;
    }
  }
}

}  // namespace detail

std::uint64_t generation() noexcept { return detail::g_generation.load(std::memory_order_acquire); }

// The old object is abandoned, not destroyed: a thread that no longer exists
// may hold it or wait on it.
void Mutex::remake(void* self) noexcept { new (&static_cast<Mutex*>(self)->m_) std::mutex(); }

void SharedMutex::remake(void* self) noexcept { new (&static_cast<SharedMutex*>(self)->m_) std::shared_mutex(); }

void CondVar::remake(void* self) noexcept { new (&static_cast<CondVar*>(self)->cv_) std::condition_variable(); }

}  // namespace core::sync
