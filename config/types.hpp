// Configuration sources, merge strategies and file formats.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace config::types {

enum class MergeStrategy { Override, DeepMerge, First, Accumulate };

// "override", "deep_merge", "first", "accumulate".
std::string_view strategy_name(MergeStrategy strategy);

enum class ConfigFormat { Toml, Yaml, Json };

// The format named by the path's extension (case-insensitive: toml, yaml,
// yml, json); none for other extensions and for names without one.
std::optional<ConfigFormat> format_from_path(std::string_view path);

struct ConfigSource {
  struct File {
    std::string path;
  };
  struct Directory {
    std::string path;
  };
  struct Inline {
    core::json::Value value;
  };

  std::variant<File, Directory, Inline> kind;

  static ConfigSource file(std::string path) { return {File{std::move(path)}}; }
  static ConfigSource directory(std::string path) { return {Directory{std::move(path)}}; }
  static ConfigSource inline_value(core::json::Value value) { return {Inline{std::move(value)}}; }
};


}  // namespace config::types

namespace config {
using types::ConfigFormat;
using types::ConfigSource;
using types::MergeStrategy;
}
