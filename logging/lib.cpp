/*
 * Chooses the log level, builds the filter and the sinks, and installs the result as the process's
 * logger. Set-up stores one backend pointer in an atomic slot and hands the same pointer to the
 * logging facade, which passes records on to each sink in turn. A flush reads that slot without
 * the set-up mutex and finds null until a set-up has succeeded. Lines the console lost are counted
 * in its sink and reported to the log file by the next flush.
 */
#include "logging/lib.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/loader.hpp"
#include "core/panic.hpp"
#include "core/sync.hpp"
#include "logging/sink.hpp"
#include "core/utf8.hpp"
#include "core/log.hpp"
#include "core/log_summed.hpp"

namespace logging {

namespace fs = std::filesystem;
using core::Err;
using core::log::Level;

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new level is not handled.
  return spdlog::level::info;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !core::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

// The process-wide handle of the installed backend; it lives until exit.
// Read without a lock, so that a flush at exit never waits on the set-up.
core::sync::Mutex& slot_mutex() {
  // Allocated and never destroyed, so it stays usable while static objects are torn down at exit.
  static auto* m = new core::sync::Mutex;
  return *m;
}
std::atomic<SpdlogBackend*>& slot() {
  static std::atomic<SpdlogBackend*> handle{nullptr};
  return handle;
}

}  // namespace

// The filter is consulted only here: write() passes whatever it gets to the sinks, so callers ask
// first.
bool SpdlogBackend::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

void SpdlogBackend::write(const core::log::Record& record) {
  std::string target(record.target);
  // source_loc keeps a bare char pointer, so the name needs a terminated copy that outlives msg.
  // An empty name becomes null, which LineFormatter leaves out of the line.
  std::string file(record.file);
  // The message takes its time stamp here, once, so the file and the console show the same time
  // for a record.
  spdlog::details::log_msg msg(spdlog::source_loc{file.empty() ? nullptr : file.c_str(), record.line, nullptr},
                               spdlog::string_view_t(target.data(), target.size()), to_spdlog(record.level),
                               spdlog::string_view_t(record.message.data(), record.message.size()));
  for (auto& sink : sinks_) {
    try {
      sink->log(msg);
    } catch (...) {
      // A failing output must not take the caller down.
    }
  }
}

void SpdlogBackend::flush() {
  std::uint64_t given_up = 0;
  sink::ConsoleSink::Failed failed;
  for (auto& sink : sinks_) {
    try {
      sink->flush();
      if (auto* console = dynamic_cast<sink::ConsoleSink*>(sink.get())) {
        given_up += console->take_given_up();
        const auto f = console->take_failed();
        // Counts add up while the latest error wins: 3 lines from one console and 2 from a second
        // give 5 lines with the second's error.
        if (f.lines != 0) failed = {failed.lines + f.lines, f.error};
      }
    } catch (...) {
    }
  }
  // What the console did not get is counted in the other outputs (the log
  // file has the lines themselves): it took nothing for a while, or it failed
  // (its reader closed the pipe).
  std::vector<std::string> notes;
  if (given_up != 0) {
    notes.push_back(fmt::format("{} log lines were not written to the console: it took nothing for 2 s", given_up));
  }
  if (failed.lines != 0) {
    notes.push_back(fmt::format("{} log lines were not written to the console: writing failed ({})", failed.lines,
                                std::strerror(failed.error)));
  }
  for (const auto& text : notes) {
    // Goes straight to the sinks, past filter_, so the warning appears even when the level is
    // "error".
    spdlog::details::log_msg msg(spdlog::source_loc{__FILE__, __LINE__, nullptr}, "logging", spdlog::level::warn,
                                 spdlog::string_view_t(text.data(), text.size()));
    for (auto& sink : sinks_) {
      // A console that just lost lines is not sent the news of it.
      if (dynamic_cast<sink::ConsoleSink*>(sink.get()) != nullptr) continue;
      try {
        sink->log(msg);
        sink->flush();
      } catch (...) {
      }
    }
  }
}

// Opening the log file throws when it fails; the catch turns that into the error text, so no
// exception derived from std::exception leaves here.
core::Result<std::unique_ptr<SpdlogBackend>, std::string> build_backend(const Settings& settings) {
  try {
    std::vector<spdlog::sink_ptr> sinks;
    auto file = std::make_shared<sink::SizeRotatingFileSink>(settings.directory, settings.base_name, settings.suffix,
                                                             settings.max_bytes, settings.keep);
    file->set_formatter(std::make_unique<sink::LineFormatter>(sink::LineFormat::Short));
    // The file comes first, so a record is in the log file before the console is tried.
    sinks.push_back(file);
    if (settings.console) {
      auto console = std::make_shared<sink::ConsoleSink>(STDOUT_FILENO);
      console->set_formatter(std::make_unique<sink::LineFormatter>(sink::LineFormat::Pretty));
      sinks.push_back(console);
    }
    auto filter = filter::Filter::parse(filter::filter_text(settings.level));
    return std::make_unique<SpdlogBackend>(std::move(filter), std::move(sinks));
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

std::optional<std::string> config_level() {
  config::ConfigLoader loader(config::MergeStrategy::Override);
  loader.discover_locations();
  auto loaded = loader.load_sync();
  if (!loaded.ok()) return std::nullopt;
  const auto& value = loaded.value();
  if (!value.is_object()) return std::nullopt;
  auto logging = value.find("logging");
  if (logging == value.end() || !logging->is_object()) return std::nullopt;
  auto level = logging->find("level");
  if (level == logging->end() || !level->is_string()) return std::nullopt;
  return level->get<std::string>();
}

// from_config is called only when neither variable gave a value, so a set variable also spares
// reading the configuration files.
std::string choose_level(const std::function<std::optional<std::string>()>& from_config) {
  if (auto v = env_text("SPDLOG_LEVEL")) return *v;
  if (auto v = env_text("VKO_LOG")) return *v;
  if (auto v = from_config()) return *v;
  return "error";
}

void init_tracing() {
  auto home = config::loader::home_dir();
  if (!home) return;
  Settings settings;
  settings.directory = fs::path(*home) / ".vko" / "log";
  std::error_code ec;
  fs::create_directories(settings.directory, ec);
  // Without a usable directory nothing is installed and nothing is printed.
  if (ec || !fs::is_directory(settings.directory, ec)) return;
  settings.level = filter::normalize_level(choose_level(config_level));

  // Held from the check to the install, so two threads cannot both find no backend and install one
  // each.
  std::lock_guard lock(slot_mutex());
  if (core::log::backend() != nullptr) {
    core::log::write_stderr("logging: failed to init logger: Logger initialization failed\n");
    return;
  }
  auto backend = build_backend(settings);
  if (!backend.ok()) {
    core::log::write_stderr(fmt::format("logging: failed to init logger: {}\n", backend.error()));
    return;
  }
  // Never freed: records may be written from any thread until the process ends.
  SpdlogBackend* installed = std::move(backend).value().release();
  // Set before the install, so a flush finds the backend as soon as records can reach it.
  slot() = installed;
  core::log::install(installed);
  // Reached only after a successful install, so failed attempts register no exit handler.
  std::atexit([] { flush(); });
}

void flush() {
  // The sums come first because they are written as records, which the backend's flush must still
  // push out.
  core::log::flush_sums();
  if (SpdlogBackend* installed = slot().load()) installed->flush();
}

void log_test_message(std::string_view message) {
  core::log::emit(Level::Info, "logging", "logging/lib.cpp", 125, "[TEST] {}", message);
}

}  // namespace logging
