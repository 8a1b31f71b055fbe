// Panic: an unrecoverable failure. It is thrown, never returned, and becomes the
// panic exception type at the Python boundary.
#pragma once

#include <stdexcept>
#include <string>

namespace core {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace core
