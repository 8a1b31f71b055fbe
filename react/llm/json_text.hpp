// Compact JSON text of a value or record; invalid UTF-8 in strings is replaced.
#pragma once

#include <string>

#include "core/json.hpp"

namespace react::llm {

template <class J>
std::string compact_json(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace react::llm
