/*
 * Latches a cancellation request and delivers it through a polled flag, an eventfd made on first
 * use, and callbacks. The token's mutex orders registration against the request, so a callback or
 * descriptor added late still sees it. A thread-local pointer, swapped by Scope, names the current
 * token of each thread.
 */
#include "core/cancel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace core::rt {

namespace {
thread_local CancelToken* t_current = nullptr;

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);  // a full counter is readable anyway
}
}  // namespace

CancelToken::~CancelToken() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelToken::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) signal_fd(fd_);
  for (auto& [key, f] : on_cancel_) f();
  on_cancel_.clear();
}

std::uint64_t CancelToken::on_cancel(std::function<void()> f) {
  std::lock_guard lock(mutex_);
  const std::uint64_t key = ++next_key_;
  if (cancelled_.load(std::memory_order_acquire)) {
    f();
  } else {
    on_cancel_.emplace_back(key, std::move(f));
  }
  return key;
}

void CancelToken::forget_cancel(std::uint64_t key) {
  std::function<void()> gone;  // let go of after the lock
  // cancel() runs callbacks under this lock, so a callback already running finishes before this
  // returns, and what it refers to may then be destroyed.
  std::lock_guard lock(mutex_);
  for (auto it = on_cancel_.begin(); it != on_cancel_.end(); ++it) {
    if (it->first != key) continue;
    gone = std::move(it->second);
    on_cancel_.erase(it);
    return;
  }
}

int CancelToken::fd() {
  std::lock_guard lock(mutex_);
  // Creation is tried once; a failure leaves -1 for good. Since cancelled() also asks the outer
  // token, a descriptor made after the outer's cancellation starts out readable.
  if (!fd_tried_) {
    fd_tried_ = true;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0 && cancelled()) signal_fd(fd_);
  }
  return fd_;
}

CancelToken* CancelToken::current() { return t_current; }

std::shared_ptr<const CancelToken> CancelToken::current_shared() {
  return t_current != nullptr ? t_current->weak_from_this().lock() : nullptr;
}

bool CancelToken::current_cancelled() { return t_current != nullptr && t_current->cancelled(); }

std::size_t CancelToken::current_depth() { return t_current != nullptr ? t_current->depth() : 0; }

CancelToken::Scope::Scope(CancelToken* token) : previous_(t_current) { t_current = token; }

CancelToken::Scope::~Scope() { t_current = previous_; }

}  // namespace core::rt
