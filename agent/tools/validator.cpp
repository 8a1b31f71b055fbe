/*
 * Checks a JSON value against the "type", "required", "properties" and "items" entries of a
 * schema; other keywords are not looked at. Object checking tests required names first, then
 * passes each declared member that is present to the field check, which recurses into array
 * elements and nested objects. The first mismatch stops the walk and is returned, and no state is
 * kept between calls.
 */
#include "agent/tools/validator.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace agent::tools::validator {
namespace {

using core::json::Value;
using error::ToolError;

std::string_view kind_of(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Folds ASCII letters only, by adding 32 ('A' is 65, 'a' is 97), so the locale has no influence.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The usual decimal grammar of a 64-bit float: sign, digits with an optional
// fraction, optional exponent, or the words for infinity and not-a-number.
bool parses_as_f64(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (ieq(rest, "inf") || ieq(rest, "infinity") || ieq(rest, "nan")) return true;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" fail.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An exponent needs digits of its own: "1e-5" passes, "1e" and "1e+" fail.
    if (exp_digits == 0) return false;
  }
  // The whole text must be used up: "12abc" stops at index 2 of 5 and is refused.
  return i == s.size();
}

core::Status<ToolError> mismatch(std::string_view field, std::string_view type, const Value& v) {
  return core::Err{ToolError::SchemaMismatch(fmt::format("field '{}' expected type {}, got {}", field, type, kind_of(v)))};
}

}  // namespace

core::Status<ToolError> validate_object(const Value& schema, const Value& value) {
  if (!value.is_object()) return core::Err{ToolError::SchemaMismatch("args must be an object")};
  if (schema.is_object()) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array() && !req->empty()) {
      for (const auto& r : *req) {
        if (!r.is_string()) return core::Err{ToolError::SchemaMismatch("invalid required field name")};
        const auto& name = r.get_ref<const std::string&>();
        // Tests presence only; a required member holding null passes here and is left to the type
        // check below.
        if (!value.contains(name)) {
          return core::Err{ToolError::SchemaMismatch(fmt::format("missing required field: {}", name))};
        }
      }
    }
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      for (const auto& [key, field_schema] : props->items()) {  // std::map: ascending key order
        auto member = value.find(key);
        // Absence is fine here because required names were checked above. Members the schema does
        // not declare are never visited, so they are accepted.
        if (member == value.end()) continue;
        auto r = validate_field(key, field_schema, *member);
        if (!r.ok()) return r;
      }
    }
  }
  return core::ok();
}

core::Status<ToolError> validate_field(std::string_view field, const Value& schema, const Value& value) {
  if (!schema.is_object()) return core::ok();
  auto t = schema.find("type");
  // Without a single type name, as with a list of types, any value is accepted.
  if (t == schema.end() || !t->is_string()) return core::ok();
  const auto& type = t->get_ref<const std::string&>();

  if (type == "null") {
    if (!value.is_null()) return mismatch(field, type, value);
  } else if (type == "boolean") {
    if (!value.is_boolean()) return mismatch(field, type, value);
  } else if (type == "string") {
    if (!value.is_string()) return mismatch(field, type, value);
  } else if (type == "number" || type == "integer") {
    // Numeric text such as "42" also counts as a number. The value is not converted, so the tool
    // must be ready to receive a string.
    bool ok = value.is_number() || (value.is_string() && parses_as_f64(value.get_ref<const std::string&>()));
    if (!ok) return mismatch(field, type, value);
  } else if (type == "array") {
    if (!value.is_array()) return mismatch(field, type, value);
    if (auto items = schema.find("items"); items != schema.end()) {
      std::size_t i = 0;
      for (const auto& el : value) {
        // The index goes into the reported name: a bad second element of "tags" is reported as
        // "tags[1]".
        auto r = validate_field(fmt::format("{}[{}]", field, i++), *items, el);
        if (!r.ok()) return r;
      }
    }
  } else if (type == "object") {
    if (!value.is_object()) return mismatch(field, type, value);
    return validate_object(schema, value);
  }
  // A type name not listed above also ends here and accepts the value.
  return core::ok();
}

}  // namespace agent::tools::validator
