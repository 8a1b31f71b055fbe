// Errors of the configuration loader.
#pragma once

#include <string>

namespace config::error {

class ConfigError {
 public:
  enum class Kind { Io, UnsupportedFormat, TomlParse, YamlParse, Json, NotFound, Load };

  static ConfigError Io(std::string os_error) { return {Kind::Io, std::move(os_error)}; }
  static ConfigError UnsupportedFormat(std::string path) { return {Kind::UnsupportedFormat, std::move(path)}; }
  static ConfigError TomlParse(std::string reader_error) { return {Kind::TomlParse, std::move(reader_error)}; }
  static ConfigError YamlParse(std::string reader_error) { return {Kind::YamlParse, std::move(reader_error)}; }
  static ConfigError Json(std::string reader_error) { return {Kind::Json, std::move(reader_error)}; }
  static ConfigError NotFound(std::string path) { return {Kind::NotFound, std::move(path)}; }
  static ConfigError Load(std::string message) { return {Kind::Load, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The payload: an error text, a path or a message, depending on the kind.
  const std::string& detail() const { return detail_; }
  // "IO error: {}", "Unsupported file format: {}", "TOML parse error: {}", ...
  std::string display() const;

 private:
  ConfigError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace config::error

namespace config {
using error::ConfigError;
}
