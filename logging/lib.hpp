// Logging set-up: installs the spdlog backend (log files under ~/.vko/log,
// rotated by size, plus a console copy) as the facade's logger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "core/log.hpp"
#include "core/result.hpp"
#include "logging/filter.hpp"

namespace logging {

struct Settings {
  std::filesystem::path directory;  // ".vko/log" under the home directory
  std::string level = "error";
  std::string base_name = "vko";
  std::string suffix = "log";
  std::uint64_t max_bytes = 10'000'000;
  std::size_t keep = 10;
  bool console = true;
};

// The backend: filter by target and level, then every sink.
class SpdlogBackend final : public core::log::Backend {
 public:
  SpdlogBackend(filter::Filter filter, std::vector<spdlog::sink_ptr> sinks)
      : filter_(std::move(filter)), sinks_(std::move(sinks)) {}
  bool enabled(core::log::Level level, std::string_view target) const override;
  void write(const core::log::Record& record) override;
  // Flushes every sink (the console copy waits while its console takes lines).
  void flush();

 private:
  filter::Filter filter_;
  std::vector<spdlog::sink_ptr> sinks_;
};

// Builds the backend for `settings`; the error is the backend's text.
core::Result<std::unique_ptr<SpdlogBackend>, std::string> build_backend(const Settings& settings);

// The level text before normalising: the first of SPDLOG_LEVEL, VKO_LOG
// (when set and valid UTF-8), `logging.level` from the standard configuration
// directories, "error". `config_level` stands in for the configuration read.
std::string choose_level(const std::function<std::optional<std::string>()>& config_level);
// `logging.level` from the standard directories, when it is a string.
std::optional<std::string> config_level();

// The whole set-up; never fails on its own account. A second call prints
// "logging: failed to init logger: Logger initialization failed".
void init_tracing();

// Writes the sums still waiting, then flushes the installed backend; also run
// at exit.
void flush();

// One info record with target "logging": "[TEST] {message}".
void log_test_message(std::string_view message);

}  // namespace logging
