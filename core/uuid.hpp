// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace core::uuid {

// A new random UUID in its text form: 36 lower-case characters with dashes.
std::string v4();
// A new random UUID as 32 lower-case hex digits, without dashes.
std::string v4_hex();

}  // namespace core::uuid
