// A cancellation request that blocking code can poll or wait on beside its
// own descriptors.
#pragma once

#include <atomic>
#include <mutex>

namespace core::rt {

class CancelToken {
 public:
  CancelToken() = default;
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Requests cancellation; safe from any thread, repeatable.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // A descriptor that turns readable once cancellation is requested (made on
  // first use), or -1 when none could be made: then poll `cancelled()`.
  int fd();

  // The token of the cancellable job running on this thread, or null. A task
  // whose owner made one current for its handlers (an asyncio-bridged task)
  // has its own there: the cancellation asked for it, before it reaches the
  // task at its next suspension point.
  static CancelToken* current();
  // Whether the current token (if any) was cancelled.
  static bool current_cancelled();

  // Makes `token` current on this thread for the scope's lifetime.
  class Scope {
   public:
    explicit Scope(CancelToken* token);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CancelToken* previous_;
  };

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  int fd_ = -1;
  bool fd_tried_ = false;
};

}  // namespace core::rt
