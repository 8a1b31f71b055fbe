// YAML reader: one document into a JSON value. The parser is driven event by
// event (nothing in it recurses over the input), nesting stops at
// json::kMaxDepth and alias expansion is bounded, so any text ends quickly
// with a value or an error.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace core::yaml {

// Plain scalars resolve by the core schema: null, booleans, decimal, octal
// (0o) and hexadecimal (0x) integers, floats; quoted, block and "!" or
// "!!str" tagged scalars stay text. Infinities and NaN become null. A mapping
// key is its scalar text ("null" for a null key), or the compact JSON text of
// a collection key.
//
// Errors: the reader's message ("recursion limit exceeded" past the nesting
// limit, "repetition limit exceeded" when aliases expand too far, "unknown
// anchor", "EOF while parsing a value" for no document, the multi-document
// message for more than one) with a 1-based position where there is one.
Result<json::Value, json::Error> parse(std::string_view text);

}  // namespace core::yaml
