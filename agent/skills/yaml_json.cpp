#include "agent/skills/yaml_json.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>

#include <yaml-cpp/yaml.h>

namespace agent::skills {
namespace {

using core::json::Value;

struct BadYaml {};

// Resolves a plain scalar with the YAML 1.2 core schema.
Value plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;

  static const std::regex dec_int("[-+]?[0-9]+");
  static const std::regex oct_int("0o[0-7]+");
  static const std::regex hex_int("0x[0-9a-fA-F]+");
  static const std::regex flt("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex inf("[-+]?\\.(inf|Inf|INF)");
  static const std::regex nan("\\.(nan|NaN|NAN)");

  auto as_int = [&](const std::string& digits, int base, bool neg) -> Value {
    errno = 0;
    char* end = nullptr;
    unsigned long long u = std::strtoull(digits.c_str(), &end, base);
    if (errno == ERANGE) return std::strtod(s.c_str(), nullptr);
    if (!neg) return static_cast<std::uint64_t>(u);
    if (u <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1ULL) {
      return static_cast<std::int64_t>(0 - u);
    }
    return -static_cast<double>(u);
  };

  if (std::regex_match(s, dec_int)) {
    bool neg = s[0] == '-';
    std::string digits = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    return as_int(digits, 10, neg);
  }
  if (std::regex_match(s, oct_int)) return as_int(s.substr(2), 8, false);
  if (std::regex_match(s, hex_int)) return as_int(s.substr(2), 16, false);
  if (std::regex_match(s, flt)) {
    double d = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(d)) return d;
    return s;  // out of range: JSON has no infinity
  }
  if (std::regex_match(s, inf) || std::regex_match(s, nan)) return s;  // no JSON form
  return s;
}

Value convert(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return n.Scalar();
      return plain_scalar(n.Scalar());
    }
    case YAML::NodeType::Sequence: {
      Value arr = Value::array();
      for (const auto& item : n) arr.push_back(convert(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      Value obj = Value::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) throw BadYaml{};
        obj[kv.first.Scalar()] = convert(kv.second);
      }
      return obj;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Value> yaml_to_json(std::string_view text) {
  try {
    auto docs = YAML::LoadAll(std::string(text));
    if (docs.size() != 1) return std::nullopt;
    return convert(docs.front());
  } catch (const YAML::Exception&) {
    return std::nullopt;
  } catch (const BadYaml&) {
    return std::nullopt;
  }
}

}  // namespace agent::skills
