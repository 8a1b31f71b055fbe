/*
 * Decides which log records pass, by target and level. Filter::parse turns text such as
 * filter_text builds into directives, and enabled looks up the most specific one for each record.
 */
#include "logging/filter.hpp"

#include <fmt/format.h>

namespace logging::filter {

using core::log::Level;

std::optional<Level> parse_level(std::string_view name) {
  if (name == "error") return Level::Error;
  if (name == "warn") return Level::Warn;
  if (name == "info") return Level::Info;
  if (name == "debug") return Level::Debug;
  if (name == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "info";
}

std::string normalize_level(std::string_view text) {
  if (parse_level(text)) return std::string(text);
  return "info";
}

std::string filter_text(std::string_view level) {
  return fmt::format("bus={0},agent={0},react={0},tvko={0},zenoh=off,h2=off,rustls=off", level);
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // An end at text.size() makes start one larger, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      // "off" is no level name and gives an empty level, which enabled treats as silent; so does a
      // misspelled level. Items without "=" are dropped.
      Directive d{std::string(item.substr(0, eq)), parse_level(item.substr(eq + 1))};
      filter.directives_.push_back(std::move(d));
    }
    start = end + 1;
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // Between equally long matches the first directive wins. The match is a plain text prefix, so
    // "bus" also covers "bus_extra".
    if (best == nullptr || d.target.size() > best->target.size()) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  // Relies on Level being numbered from severe to verbose: an info directive passes warn and stops
  // debug.
  return static_cast<int>(level) <= static_cast<int>(*best->level);
}

}  // namespace logging::filter
