#include "core/fd_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>

namespace core::fd_budget {

long half_soft_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return std::max<long>(static_cast<long>(lim.rlim_cur / 2), 8);
}

void Budget::renew_locked() {
  const std::uint64_t now = core::sync::generation();
  if (generation_ == now) return;
  generation_ = now;
  held_ = 0;
  waiting_.clear();
}

bool Budget::fits_locked(std::size_t n) const {
  const long bound = half_soft_limit();
  return bound <= 0 || held_ == 0 || held_ + n <= static_cast<std::size_t>(bound);
}

void Budget::admit_locked() {
  while (!waiting_.empty() && fits_locked(waiting_.front()->n)) {
    Waiter* w = waiting_.front();
    waiting_.pop_front();
    held_ += w->n;
    w->admitted = true;
    w->admit.notify_one();
  }
}

bool Budget::take(std::size_t n, core::rt::CancelToken* cancel) {
  std::unique_lock lock(mutex_);
  renew_locked();
  if (waiting_.empty() && fits_locked(n)) {
    held_ += n;
    return true;
  }
  Waiter w(n);
  waiting_.push_back(&w);
  std::uint64_t key = 0;
  if (cancel != nullptr) {
    // The cancel wakes this taker; the token's lock is taken before ours.
    lock.unlock();
    key = cancel->on_cancel([this, &w] {
      std::lock_guard wake(mutex_);
      w.admit.notify_one();
    });
    lock.lock();
  }
  w.admit.wait(lock, [&] { return w.admitted || (cancel != nullptr && cancel->cancelled()); });
  const bool admitted = w.admitted;
  if (!admitted) {
    auto it = std::find(waiting_.begin(), waiting_.end(), &w);
    if (it != waiting_.end()) waiting_.erase(it);
    admit_locked();  // those behind it may fit now
  }
  lock.unlock();
  if (cancel != nullptr) cancel->forget_cancel(key);
  return admitted;
}

void Budget::give(std::size_t n) {
  std::lock_guard lock(mutex_);
  renew_locked();
  held_ -= std::min(n, held_);
  ++gives_;
  given_.notify_all();
  admit_locked();
}

bool Budget::wait_for_give(core::rt::CancelToken* cancel) {
  std::unique_lock lock(mutex_);
  renew_locked();
  if (held_ == 0) return false;
  const std::uint64_t seen = gives_;
  std::uint64_t key = 0;
  if (cancel != nullptr) {
    lock.unlock();
    key = cancel->on_cancel([this] {
      std::lock_guard wake(mutex_);
      given_.notify_all();
    });
    lock.lock();
  }
  given_.wait(lock, [&] { return gives_ != seen || (cancel != nullptr && cancel->cancelled()); });
  const bool given = gives_ != seen && !(cancel != nullptr && cancel->cancelled());
  lock.unlock();
  if (cancel != nullptr) cancel->forget_cancel(key);
  return given;
}

}  // namespace core::fd_budget
