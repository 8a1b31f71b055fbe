/*
 * Declares a queryable and then runs it, handing back the first error.
 */
#include "bus/callable.hpp"

namespace bus::callable {

core::rt::Task<core::Status<ZenohError>> Callable::init_and_run() {
  if (started) co_return core::Err{ZenohError::AlreadyStarted()};
  if (!wrapper) co_return core::Err{ZenohError::NotConnected()};
  auto declared = co_await wrapper->init(session);
  if (!declared.ok()) co_return declared;
  auto ran = wrapper->run();
  if (!ran.ok()) co_return ran;
  // Set last, so a failed attempt is not refused as already started.
  started = true;
  co_return core::Unit{};
}

}  // namespace bus::callable
