/*
 * Maps merge strategies to their fixed names and picks a config format from the text of a path
 * alone, without touching the file system.
 */
#include "config/types.hpp"
#include "core/utf8.hpp"

#include <vector>

namespace config::types {

std::string_view strategy_name(MergeStrategy strategy) {
  switch (strategy) {
    case MergeStrategy::Override: return "override";
    case MergeStrategy::DeepMerge: return "deep_merge";
    case MergeStrategy::First: return "first";
    case MergeStrategy::Accumulate: return "accumulate";
  }
  return "override";
}

std::optional<ConfigFormat> format_from_path(std::string_view path) {
  // Final plain component: separators and "." components are ignored; ".."
  // or nothing left means there is none.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Setting `end` to the size on the last part makes `start` pass the size and ends the loop; from
  // npos, `end + 1` would wrap to 0. For "a/", the round at `start` 2 yields an empty part, which
  // is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  std::string_view name = parts.back();
  std::size_t dot = name.rfind('.');
  // A leading dot belongs to the name, so ".json" has no extension, while "a.tar.json" gives
  // "json".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!core::utf8::valid(ext)) return std::nullopt;
  std::string lower(ext);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower == "toml") return ConfigFormat::Toml;
  if (lower == "yaml" || lower == "yml") return ConfigFormat::Yaml;
  if (lower == "json") return ConfigFormat::Json;
  return std::nullopt;
}

}  // namespace config::types
