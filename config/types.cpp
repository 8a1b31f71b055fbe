#include "config/types.hpp"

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

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<ConfigFormat> format_from_path(std::string_view path) {
  // Final plain component: separators and "." components are ignored; ".."
  // or nothing left means there is none.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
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
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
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
