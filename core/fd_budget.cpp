/*
 * Counts descriptors against half the process's soft limit and makes takers that don't fit wait in
 * line. take() queues a Waiter on its own stack; give() lowers the count, admits from the front of
 * the line, then calls the listeners outside the lock. Public methods call renew_locked() first,
 * so state from an earlier generation is dropped before it is used.
 */
#include "core/fd_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace core::fd_budget {

// 0 means no bound. A soft limit of 1024 gives 512; a limit of 10 gives 5, raised to 8.
long half_soft_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return std::max<long>(static_cast<long>(lim.rlim_cur / 2), 8);
}

Budget& module() {
  static auto* budget = new Budget();  // never freed: threads may use it at exit
  return *budget;
}

void Budget::renew_locked() {
  const std::uint64_t now = core::sync::generation();
  if (generation_ == now) return;
  generation_ = now;
  held_ = 0;
  waiting_.clear();
  listeners_.reset();  // the parent's: their threads are not in this process
}

// When nothing is held, a request of any size fits, so one larger than the bound goes through
// alone instead of waiting forever. With a bound of 512 and 500 held, 12 fits and 13 does not.
bool Budget::fits_locked(std::size_t n) const {
  const long bound = half_soft_limit();
  return bound <= 0 || held_ == 0 || held_ + n <= static_cast<std::size_t>(bound);
}

// Stops at the first waiter that does not fit, even if a smaller one stands behind it, so large
// requests are not starved. The units are charged here on the waiter's behalf; take() must not add
// them again.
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
    // on_cancel may run the callback at once, and it locks `mutex_`, so holding that here would
    // deadlock.
    key = cancel->on_cancel([this, &w] {
      std::lock_guard wake(mutex_);
      w.admit.notify_one();
    });
    lock.lock();
  }
  const auto done = [&] { return w.admitted || (cancel != nullptr && cancel->cancelled()); };
  while (!done()) {
    // The limit may have been raised meanwhile: those first in line may fit.
    if (!w.admit.wait_for(lock, std::chrono::milliseconds(kRecheckMs), done)) admit_locked();
  }
  // Admission wins over a simultaneous cancel: the units are already charged, so the caller gets
  // true and owes a give().
  const bool admitted = w.admitted;
  if (!admitted) {
    auto it = std::find(waiting_.begin(), waiting_.end(), &w);
    if (it != waiting_.end()) waiting_.erase(it);
    admit_locked();  // those behind it may fit now
  }
  lock.unlock();
  // Must come before `w` goes out of scope, as the callback refers to it.
  if (cancel != nullptr) cancel->forget_cancel(key);
  return admitted;
}

bool Budget::try_take(std::size_t n) {
  std::lock_guard lock(mutex_);
  renew_locked();
  admit_locked();  // a raised limit may let those in line in first
  if (!waiting_.empty() || !fits_locked(n)) return false;
  held_ += n;
  return true;
}

void Budget::take_now(std::size_t n) {
  std::lock_guard lock(mutex_);
  renew_locked();
  held_ += n;
}

void Budget::give(std::size_t n) {
  std::shared_ptr<const std::vector<std::function<void()>>> tell;
  {
    std::lock_guard lock(mutex_);
    renew_locked();
    // Clamped because the count is unsigned and may have been renewed since the take: giving 5
    // with 3 held leaves 0.
    held_ -= std::min(n, held_);
    ++gives_;
    given_.notify_all();
    admit_locked();
    tell = listeners_;
  }
  if (tell) {
    for (auto& f : *tell) f();
  }
}

bool Budget::wait_for_give(core::rt::CancelToken* cancel) {
  std::unique_lock lock(mutex_);
  renew_locked();
  if (cancel == nullptr && held_ == 0) return false;
  // Noted before the lock is released below, so a give() in that gap still ends the wait.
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
  given_.wait_for(lock, std::chrono::milliseconds(kRecheckMs),
                  [&] { return gives_ != seen || (cancel != nullptr && cancel->cancelled()); });
  // A timeout also yields true: it tells the caller to try again, not that anything was given.
  const bool again = !(cancel != nullptr && cancel->cancelled());
  lock.unlock();
  if (cancel != nullptr) cancel->forget_cancel(key);
  return again;
}

void Budget::on_give(std::function<void()> f) {
  std::lock_guard lock(mutex_);
  renew_locked();
  // Copies the list instead of changing it, since give() may be walking the old one without the
  // lock.
  auto next = listeners_ ? std::make_shared<std::vector<std::function<void()>>>(*listeners_)
                        : std::make_shared<std::vector<std::function<void()>>>();
  next->push_back(std::move(f));
  listeners_ = std::move(next);
}

std::size_t Budget::held() {
  std::lock_guard lock(mutex_);
  renew_locked();
  return held_;
}

bool Budget::waited_for() {
  std::lock_guard lock(mutex_);
  renew_locked();
  return !waiting_.empty();
}

}  // namespace core::fd_budget
