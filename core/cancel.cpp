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
  if (on_cancel_) std::exchange(on_cancel_, nullptr)();
}

void CancelToken::on_cancel(std::function<void()> f) {
  std::function<void()> previous;  // let go of after the lock
  std::lock_guard lock(mutex_);
  previous = std::exchange(on_cancel_, std::move(f));
  if (on_cancel_ && cancelled_.load(std::memory_order_acquire)) std::exchange(on_cancel_, nullptr)();
}

int CancelToken::fd() {
  std::lock_guard lock(mutex_);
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
