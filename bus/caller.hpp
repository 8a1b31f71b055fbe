// Request/response calls to a named endpoint.
#pragma once

#include <string>

#include "bus/error.hpp"
#include "bus/session.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace bus::caller {

using error::ZenohError;

struct Caller {
  std::string name;
  session::SessionHandle session;

  // The first successful reply of a query on `name`.
  core::rt::Task<core::Result<std::string, ZenohError>> call(std::string payload) const;
};

}  // namespace bus::caller
