// What the agent's plain and streamed runs share: the session loan, the
// cache slots and the report of a failed run to the hooks.
#pragma once

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent/agentic.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace agent::agent::agentic::detail {

// Lends the agent's messages to a run's working session and gives them back
// exactly once: when the run ends, or when the run is dropped or cancelled.
// Giving back keeps messages that reached the agent's session meanwhile
// (another run's, or pushed by a caller) between the lent history and the
// run's own new messages, so concurrent runs never erase each other's.
class SessionLoan {
 public:
  SessionLoan(std::shared_ptr<AgentSlots> slots, AgentSession* working) : slots_(std::move(slots)), working_(working) {
    std::vector<react::llm::types::LlmMessage> lent;
    {
      std::lock_guard lock(slots_->session_mutex);
      lent = slots_->session.take_messages();
    }
    prefix_ = lent.size();
    working_->restore_messages(std::move(lent));
  }
  SessionLoan(const SessionLoan&) = delete;
  SessionLoan& operator=(const SessionLoan&) = delete;
  ~SessionLoan() { give_back(); }

  void give_back() {
    if (!working_) return;
    auto run = working_->take_messages();
    working_ = nullptr;
    const std::size_t keep = std::min(prefix_, run.size());
    std::lock_guard lock(slots_->session_mutex);
    auto meanwhile = slots_->session.take_messages();
    if (!meanwhile.empty()) {
      run.insert(run.begin() + static_cast<std::ptrdiff_t>(keep), std::make_move_iterator(meanwhile.begin()),
                 std::make_move_iterator(meanwhile.end()));
    }
    slots_->session.restore_messages(std::move(run));
  }

 private:
  std::shared_ptr<AgentSlots> slots_;
  AgentSession* working_;
  std::size_t prefix_ = 0;
};

// Takes the value out of a cache slot under its lock.
template <class T>
std::unique_ptr<T> take_slot(core::sync::Mutex& m, std::unique_ptr<T>& slot) {
  std::lock_guard lock(m);
  return std::move(slot);
}

// Puts a value into a cache slot; the value found there is released unlocked.
template <class T>
void put_slot(core::sync::Mutex& m, std::unique_ptr<T>& slot, std::unique_ptr<T> value) {
  std::unique_ptr<T> old;
  {
    std::lock_guard lock(m);
    old = std::exchange(slot, std::move(value));
  }
}

// Tells the OnError hooks of a failed run; an Error decision is logged.
core::rt::Task<react::runtime::app::HookDecision> report_run_error(const hooks::HookRegistry& hooks,
                                                                   const std::string& name, std::string error);

}  // namespace agent::agent::agentic::detail
