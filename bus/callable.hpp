// A queryable that is declared and starts serving in one step.
#pragma once

#include <optional>

#include "bus/error.hpp"
#include "bus/queryable.hpp"
#include "bus/session.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace bus::callable {

using error::ZenohError;

class Callable {
 public:
  Callable(queryable::QueryableWrapper wrapper, session::SessionHandle session)
      : wrapper(std::move(wrapper)), session(std::move(session)) {}

  // Declares the wrapper's key and starts serving.
  core::rt::Task<core::Status<ZenohError>> init_and_run();

  std::optional<queryable::QueryableWrapper> wrapper;
  session::SessionHandle session;
  bool started = false;
};

}  // namespace bus::callable
