// How many descriptors the module may hold at once: half the process's soft
// limit on open descriptors, shared by everything the module opens (HTTP
// connections, shell commands' pipes, MCP servers' pipes as they start), so
// that the rest of the program keeps the other half. Work beyond it waits
// for room instead of failing to open its descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "core/cancel.hpp"
#include "core/sync.hpp"

namespace core::fd_budget {

// Half the soft limit on open descriptors (RLIMIT_NOFILE), never under 8; 0
// when the limit is infinite or cannot be read (no bound). Read at each call,
// so a limit the program changes applies from then on.
long half_soft_limit();

// How often a waiting taker looks again at the limit (which the program may
// raise) and a start that found the process out of descriptors tries again
// (the program may have closed some), when no give wakes it first.
inline constexpr int kRecheckMs = 50;

// A count of descriptors held, bounded by half_soft_limit(). Takers wait in
// the order they came. Safe from any thread; after a fork the child starts
// with an empty budget.
class Budget {
 public:
  Budget() = default;
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes `n` descriptors, blocking the calling thread while earlier takers
  // wait or too few are free (a take larger than the whole bound waits until
  // nothing is held); a waiter looks again at every give and every
  // kRecheckMs (a raised limit lets it in). False, with nothing taken, once
  // `cancel` (may be null) is cancelled first.
  bool take(std::size_t n, core::rt::CancelToken* cancel);
  // Takes `n` descriptors when they fit now and nobody waits; never blocks.
  bool try_take(std::size_t n);
  // Counts `n` descriptors at once, without waiting and even beyond the
  // bound: for what may not wait (a runtime thread's start, an answer a
  // call waits for).
  void take_now(std::size_t n);
  // Gives back `n` descriptors taken before; admits waiting takers and tells
  // the listeners.
  void give(std::size_t n);
  // For a taker whose descriptors could not be opened (the process as a
  // whole is at its limit): waits until some held ones are given back, or
  // kRecheckMs at most (the program may have closed some, or raised its
  // limit), then true: the caller tries again. False once `cancel` is
  // cancelled; with no `cancel`, false at once when none are held (it could
  // wait for ever).
  bool wait_for_give(core::rt::CancelToken* cancel);
  // Calls `f` (from the giving thread, without the budget's lock) after
  // every give, for as long as the process lives: a taker that cannot block
  // (the HTTP driver) learns of room there.
  void on_give(std::function<void()> f);
  // Descriptors held now.
  std::size_t held();
  // Whether takers wait in line now.
  bool waited_for();

 private:
  struct Waiter {
    explicit Waiter(std::size_t want) : n(want) {}
    std::size_t n;
    bool admitted = false;
    core::sync::CondVar admit;
  };

  // A budget of an earlier fork generation is emptied: its holders and
  // waiters are the parent's.
  void renew_locked();
  bool fits_locked(std::size_t n) const;
  void admit_locked();

  core::sync::Mutex mutex_;
  std::deque<Waiter*> waiting_;  // in order of arrival
  std::size_t held_ = 0;
  std::uint64_t gives_ = 0;    // gives so far
  core::sync::CondVar given_;  // a give happened
  std::uint64_t generation_ = core::sync::generation();
  // Never removed; replaced whole by on_give, so a give takes a reference
  // and allocates nothing (it runs in destructors).
  std::shared_ptr<const std::vector<std::function<void()>>> listeners_;
};

// The module's one budget.
Budget& module();

}  // namespace core::fd_budget
