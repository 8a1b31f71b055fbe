/*
 * Turns a configuration error into one line of text by putting a fixed prefix, chosen by the kind,
 * before the stored detail.
 */
#include "config/error.hpp"

namespace config::error {

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + detail_;
    case Kind::UnsupportedFormat: return "Unsupported file format: " + detail_;
    case Kind::TomlParse: return "TOML parse error: " + detail_;
    case Kind::YamlParse: return "YAML parse error: " + detail_;
    case Kind::Json: return "JSON error: " + detail_;
    case Kind::NotFound: return "Config file not found: " + detail_;
    case Kind::Load: return "Load error: " + detail_;
  }
  // Reached only when kind_ holds none of the listed values.
  return detail_;
}

}  // namespace config::error
