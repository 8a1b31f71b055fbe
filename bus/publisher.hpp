// Publishing texts on a key expression.
#pragma once

#include <string>

#include "bus/error.hpp"
#include "bus/session.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace bus::publisher {

using error::ZenohError;

struct Publisher {
  std::string key;
  session::SessionHandle session;

  // Encodes `value` and puts it through a publisher declared for this call.
  core::rt::Task<core::Status<ZenohError>> publish(std::string value) const;
};

}  // namespace bus::publisher
