// A cancellation request that blocking code can poll or wait on beside its
// own descriptors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/sync.hpp"

namespace core::rt {

class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  CancelToken() = default;
  virtual ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Requests cancellation; safe from any thread, repeatable.
  void cancel();
  // Whether cancellation was requested of this token or of the one it follows.
  bool cancelled() const {
    return cancelled_.load(std::memory_order_acquire) || (outer_ != nullptr && outer_->cancelled());
  }
  // Counts as cancelled once `outer` is too: a job made for a task sees the
  // task's cancellation before it is delivered to the job. Set before the
  // token is shared with another thread. Its descriptor is not signalled by
  // `outer`: the job's own cancellation follows soon and signals it.
  void follow(std::shared_ptr<const CancelToken> outer) { outer_ = std::move(outer); }
  const CancelToken* outer() const { return outer_.get(); }
  // Marks the token's task as work nested `depth` levels deep in blocking
  // jobs already running (a run started from a tool runs at depth 1, a run
  // started from that run's tool at depth 2): the blocking pool bounds what
  // such a task posts at that depth, apart from the jobs that wait for it.
  // Depth 0 is work that is not nested.
  void mark_nested(std::size_t depth) { depth_.store(depth, std::memory_order_release); }
  // The depth this token was marked with, else that of the one it follows.
  std::size_t depth() const {
    const std::size_t d = depth_.load(std::memory_order_acquire);
    return d != 0 || outer_ == nullptr ? d : outer_->depth();
  }
  // A descriptor that turns readable once cancellation is requested (made on
  // first use), or -1 when none could be made: then poll `cancelled()`.
  int fd();
  // Calls `f` once cancellation is requested of this token itself (at once
  // when it already was), on the requesting thread with the token's lock
  // held: `f` is quick and never touches the token. The key takes it back
  // (forget_cancel), after which it is not running.
  std::uint64_t on_cancel(std::function<void()> f);
  void forget_cancel(std::uint64_t key);

  // The token of the cancellable job running on this thread, or null. A task
  // whose owner made one current for its handlers (an asyncio-bridged task)
  // has its own there: the cancellation asked for it, before it reaches the
  // task at its next suspension point.
  static CancelToken* current();
  // The current token when a shared_ptr owns it (it can be kept past the
  // current handler), else null.
  static std::shared_ptr<const CancelToken> current_shared();
  // Whether the current token (if any) was cancelled.
  static bool current_cancelled();
  // The depth of the current token (0 when there is none).
  static std::size_t current_depth();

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
  std::atomic<std::size_t> depth_{0};
  std::shared_ptr<const CancelToken> outer_;
  core::sync::Mutex mutex_;
  int fd_ = -1;
  bool fd_tried_ = false;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> on_cancel_;
  std::uint64_t next_key_ = 0;
};

}  // namespace core::rt
