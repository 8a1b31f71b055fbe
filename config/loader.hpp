// Layered configuration: files, directories and inline values merged into
// one JSON value by a strategy, cached until the sources change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/error.hpp"
#include "config/types.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace config::loader {

using core::json::Value;

// "/etc/vko/conf", "~/.vko/conf", "~/.config/vko/conf", "./vko/conf".
const std::vector<std::string>& standard_directories();

// The user's home directory: HOME, else the account database; none when
// neither gives a valid UTF-8 path.
std::optional<std::string> home_dir();

// Whether the path's metadata can be read (symbolic links followed).
bool metadata_readable(const std::string& path);

// Replaces a leading "~" ("~" alone or "~/...") by the home directory.
std::string expand_home(const std::string& path);

class ConfigLoader {
 public:
  explicit ConfigLoader(MergeStrategy strategy) : strategy_(strategy) {}

  MergeStrategy strategy() const { return strategy_; }
  const std::vector<ConfigSource>& sources() const { return sources_; }
  bool cached() const { return cached_.has_value(); }

  // Appends a source (no check) and empties the cache.
  void add_source(ConfigSource source);
  // Appends the standard directories that exist; empties the cache.
  void discover_locations();
  // Empties the cache; the sources stay.
  void clear_cache() { cached_.reset(); }

  core::Result<Value, ConfigError> load_sync();

  static core::Result<Value, ConfigError> load_source_sync(const ConfigSource& source);
  static core::Result<Value, ConfigError> load_file_sync(const std::string& path);
  static core::Result<Value, ConfigError> load_directory_sync(const std::string& path);

  static Value deep_merge_json(Value base, Value overlay);
  static Value override_merge_json(Value base, Value overlay);
  static Value accumulate_merge_json(Value base, Value overlay);

 private:
  std::vector<ConfigSource> sources_;
  std::optional<Value> cached_;
  MergeStrategy strategy_;
};

}  // namespace config::loader

namespace config {
using loader::ConfigLoader;
}
