// How many descriptors a kind of work may hold at once: half the process's
// soft limit on open descriptors, so that the rest of the program keeps the
// other half. Work beyond it waits for room instead of failing to open its
// descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/cancel.hpp"
#include "core/sync.hpp"

namespace core::fd_budget {

// Half the soft limit on open descriptors (RLIMIT_NOFILE), never under 8; 0
// when the limit is infinite or cannot be read (no bound). Read at each call,
// so a limit the program changes applies from then on.
long half_soft_limit();

// A count of descriptors held by one kind of work, bounded by
// half_soft_limit(). Takers wait in the order they came. Safe from any
// thread; after a fork the child starts with an empty budget.
class Budget {
 public:
  Budget() = default;
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes `n` descriptors, blocking the calling thread while earlier takers
  // wait or too few are free (a take larger than the whole bound waits until
  // nothing is held). False, with nothing taken, once `cancel` (may be null)
  // is cancelled first.
  bool take(std::size_t n, core::rt::CancelToken* cancel);
  // Gives back `n` descriptors taken before; admits waiting takers.
  void give(std::size_t n);
  // For a taker whose descriptors could not be opened (the process as a
  // whole is at its limit): waits until some held ones are given back, then
  // true. False at once when none are held (waiting would not help), or once
  // `cancel` (may be null) is cancelled.
  bool wait_for_give(core::rt::CancelToken* cancel);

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
};

}  // namespace core::fd_budget
