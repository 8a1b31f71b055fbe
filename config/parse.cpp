#include "config/parse.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

namespace config::parse {

using core::Err;
using core::Result;
using core::json::Value;

namespace {

constexpr int kMaxDepth = 128;

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == ',' || s.back() == ':' || s.back() == '.')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string with_position(std::string reason, std::size_t line, std::size_t column) {
  if (line == 0) return reason;
  return fmt::format("{} at line {} column {}", reason, line, column);
}

// ---- TOML ----------------------------------------------------------------

std::string two(unsigned v) { return fmt::format("{:02}", v); }

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

Value datetime_object(std::string text) {
  Value obj = Value::object();
  obj["$__toml_private_datetime"] = std::move(text);
  return obj;
}

Value number(double d) {
  if (!std::isfinite(d)) return nullptr;  // no JSON counterpart
  return d;
}

Value integer(std::int64_t v) {
  if (v >= 0) return static_cast<std::uint64_t>(v);
  return v;
}

Value from_toml(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      Value obj = Value::object();
      for (auto&& [key, child] : *node.as_table()) obj[std::string(key.str())] = from_toml(child);
      return obj;
    }
    case toml::node_type::array: {
      Value arr = Value::array();
      for (auto&& child : *node.as_array()) arr.push_back(from_toml(child));
      return arr;
    }
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return integer(node.as_integer()->get());
    case toml::node_type::floating_point: return number(node.as_floating_point()->get());
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::date: return datetime_object(date_text(node.as_date()->get()));
    case toml::node_type::time: return datetime_object(time_text(node.as_time()->get()));
    case toml::node_type::date_time: {
      const auto& dt = node.as_date_time()->get();
      std::string text = date_text(dt.date) + "T" + time_text(dt.time);
      if (dt.offset) {
        int minutes = dt.offset->minutes;
        if (minutes == 0) {
          text += "Z";
        } else {
          char sign = minutes < 0 ? '-' : '+';
          int m = std::abs(minutes);
          text += sign + two(static_cast<unsigned>(m / 60)) + ":" + two(static_cast<unsigned>(m % 60));
        }
      }
      return datetime_object(std::move(text));
    }
    default: return nullptr;
  }
}

// ---- YAML ----------------------------------------------------------------

bool all_of(std::string_view s, std::string_view allowed) {
  if (s.empty()) return false;
  for (char c : s) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

constexpr std::string_view kDigits = "0123456789";

std::optional<Value> yaml_integer(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    if (!all_of(body.substr(2), "0123456789abcdefABCDEF")) return std::nullopt;
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && body[1] == 'o') {
    if (!all_of(body.substr(2), "01234567")) return std::nullopt;
    base = 8;
    body.remove_prefix(2);
  } else if (!all_of(body, kDigits)) {
    return std::nullopt;
  }
  std::string digits(body);
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE) {
    if (base != 10) return std::nullopt;
    return number(std::strtod(std::string(s).c_str(), nullptr));
  }
  if (!negative) return Value(static_cast<std::uint64_t>(magnitude));
  if (magnitude == 0) return Value(static_cast<std::uint64_t>(0));
  if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1ULL) {
    return Value(static_cast<std::int64_t>(0 - magnitude));
  }
  if (base != 10) return std::nullopt;
  return number(std::strtod(std::string(s).c_str(), nullptr));
}

std::optional<Value> yaml_float(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" || s == "-.inf" ||
      s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value(nullptr);  // no JSON counterpart
  }
  // [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return number(std::strtod(std::string(s).c_str(), nullptr));
}

Value yaml_plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (auto v = yaml_integer(s)) return *v;
  if (auto v = yaml_float(s)) return *v;
  return s;
}

struct YamlFault {
  std::string reason;
  int line;
  int column;
};

Value from_yaml(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) {
    throw YamlFault{"recursion limit exceeded", node.Mark().line + 1, node.Mark().column + 1};
  }
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& text = node.Scalar();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
      return yaml_plain_scalar(text);
    }
    case YAML::NodeType::Sequence: {
      Value arr = Value::array();
      for (const auto& item : node) arr.push_back(from_yaml(item, depth + 1));
      return arr;
    }
    case YAML::NodeType::Map: {
      Value obj = Value::object();
      for (const auto& pair : node) {
        std::string key;
        if (pair.first.IsScalar()) {
          key = pair.first.Scalar();
        } else if (pair.first.IsNull()) {
          key = "null";
        } else {
          key = core::json::to_string(from_yaml(pair.first, depth + 1));
        }
        obj[key] = from_yaml(pair.second, depth + 1);
      }
      return obj;
    }
  }
  return nullptr;
}

}  // namespace

std::string redact_reason(std::string_view reason) {
  std::string_view text = reason;
  for (std::string_view marker : {std::string_view(", saw"), std::string_view(" saw ")}) {
    std::size_t at = text.find(marker);
    if (at != std::string_view::npos) text = text.substr(0, at);
  }
  // A reader's scope prefix ("Error while parsing key-value pair: ") is fixed text.
  std::string_view prefix;
  constexpr std::string_view kScope = "Error while parsing ";
  if (text.substr(0, kScope.size()) == kScope) {
    std::size_t colon = text.find(": ");
    if (colon != std::string_view::npos) {
      prefix = text.substr(0, colon);
      text = text.substr(colon + 2);
    } else {
      prefix = text;
      text = {};
    }
  }
  // Quotes after "expected" hold grammar tokens; elsewhere they (and a value
  // after ": ") may hold the input, so the reason stops there.
  if (text.substr(0, 8) != "expected") {
    std::size_t cut = text.find_first_of("'\"`");
    std::size_t colon = text.find(": ");
    if (colon != std::string_view::npos && colon < cut) cut = colon;
    if (cut != std::string_view::npos) text = text.substr(0, cut);
  }
  text = trim_end(text);
  if (prefix.empty()) return std::string(text.empty() ? std::string_view("invalid input") : text);
  if (text.empty()) return std::string(prefix);
  return std::string(prefix) + ": " + std::string(text);
}

Result<Value, ConfigError> parse_json(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed.ok()) {
    const auto& e = parsed.error();
    return Err{ConfigError::json(with_position(redact_reason(e.message), e.line, e.column))};
  }
  return std::move(parsed).value();
}

Result<Value, ConfigError> parse_yaml(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    std::size_t line = e.mark.is_null() ? 0 : static_cast<std::size_t>(e.mark.line + 1);
    std::size_t column = e.mark.is_null() ? 0 : static_cast<std::size_t>(e.mark.column + 1);
    return Err{ConfigError::yaml_parse(with_position(redact_reason(e.msg), line, column))};
  }
  if (docs.empty()) return Err{ConfigError::yaml_parse("EOF while parsing a value")};
  if (docs.size() > 1) {
    return Err{ConfigError::yaml_parse("deserializing from YAML containing more than one document is not supported")};
  }
  try {
    return from_yaml(docs.front(), 0);
  } catch (const YamlFault& f) {
    return Err{ConfigError::yaml_parse(with_position(f.reason, f.line, f.column))};
  } catch (const YAML::Exception& e) {
    return Err{ConfigError::yaml_parse(redact_reason(e.msg))};
  }
}

Result<Value, ConfigError> parse_toml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return from_toml(table);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Err{ConfigError::toml_parse(with_position(redact_reason(e.description()), begin.line, begin.column))};
  }
}

Result<Value, ConfigError> parse(ConfigFormat format, std::string_view text) {
  switch (format) {
    case ConfigFormat::Toml: return parse_toml(text);
    case ConfigFormat::Yaml: return parse_yaml(text);
    case ConfigFormat::Json: return parse_json(text);
  }
  return parse_json(text);
}

}  // namespace config::parse
