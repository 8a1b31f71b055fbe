// Level names and the per-target filter of the logging set-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace logging::filter {

// "error", "warn", "info", "debug", "trace" (exact, lower case).
std::optional<core::log::Level> parse_level(std::string_view name);
std::string_view level_name(core::log::Level level);

// The chosen level if it is exactly one of the five names, else "info".
std::string normalize_level(std::string_view text);

// "bus={0},agent={0},react={0},tvko={0}" plus the entries that silence the
// messaging, HTTP/2 and TLS layers.
std::string filter_text(std::string_view level);

// Directives "target=level" (or "target=off"), comma-separated. A record is
// enabled by the longest directive whose target its own target begins with;
// a target no directive matches is off.
class Filter {
 public:
  static Filter parse(std::string_view text);
  bool enabled(core::log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<core::log::Level> level;  // none: off
  };
  std::vector<Directive> directives_;
};

}  // namespace logging::filter
