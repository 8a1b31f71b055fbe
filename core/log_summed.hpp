// Summed records: for warnings a peer can cause at will, one line an
// interval per kind instead of one line per event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace core::log {

// The message for `count` summed events of one kind.
using SumText = std::function<std::string(std::uint64_t count)>;

inline constexpr int kSumIntervalMs = 1000;

// The first record of a kind is written at once; what follows within an
// interval of the last line of that kind is summed (`count` events each) and
// written as one line, `text(total)`, when the interval ends. A kind is the
// call site plus `kind`; the latest `text` of a kind is the one used.
void emit_summed(Level level, std::string_view target, std::string_view file, int line, std::string_view kind,
                 std::uint64_t count, SumText text);

// Writes every sum still waiting for its interval to end, now.
void flush_sums();

}  // namespace core::log

// The last argument is the text function (a lambda's captures may hold commas).
#define TVKO_WARN_SUMMED(target, kind, count, ...) \
  ::core::log::emit_summed(::core::log::Level::Warn, target, __FILE__, __LINE__, kind, count, __VA_ARGS__)
