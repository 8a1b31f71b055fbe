/*
 * Locates configuration sources, reads them and folds them into one JSON value. load_sync walks
 * the sources in the order they were added; load_source_sync turns each into a value from a file,
 * from a directory's files merged in sorted order, or from an inline value. The strategy either
 * takes the first source that loads or merges from left to right, with later sources taking
 * precedence. A successful result is kept in the loader, and changing the source list drops it.
 */
#include "config/loader.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/parse.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/utf8.hpp"

namespace config::loader {

namespace fs = std::filesystem;
using core::Err;
using core::Result;

namespace {

constexpr const char* kTarget = "config::loader";

}  // namespace

// The order matters, because discover_locations keeps it: under the merging strategies ./vko/conf
// overrides /etc/vko/conf, while under First the earliest directory that loads is used.
const std::vector<std::string>& standard_directories() {
  static const std::vector<std::string> dirs = {"/etc/vko/conf", "~/.vko/conf", "~/.config/vko/conf", "./vko/conf"};
  return dirs;
}

std::optional<std::string> home_dir() {
  std::string home;
  // An empty HOME counts as unset. A HOME that is not valid UTF-8 ends in nullopt, without a
  // fallback to the account database.
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    while (true) {
      int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
      // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats until the
      // size reaches 1 MiB. A failed lookup leaves result null, which gives nullopt below.
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      break;
    }
    if (result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') return std::nullopt;
    home = result->pw_dir;
  }
  if (!core::utf8::valid(home)) return std::nullopt;
  return home;
}

bool metadata_readable(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;  // would name another file
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string expand_home(const std::string& path) {
  // "~bob/x" comes back unchanged, and so does a "~/" path when no home directory is known.
  if (path != "~" && path.rfind("~/", 0) != 0) return path;
  auto home = home_dir();
  if (!home) return path;
  if (path == "~") return *home;
  return (fs::path(*home) / path.substr(2)).string();
}

void ConfigLoader::add_source(ConfigSource source) {
  sources_.push_back(std::move(source));
  cached_.reset();
}

void ConfigLoader::discover_locations() {
  for (const auto& candidate : standard_directories()) {
    std::string expanded = expand_home(candidate);
    std::error_code ec;
    if (fs::is_directory(expanded, ec)) {
      TVKO_DEBUG(kTarget, "发现配置目录: {}", expanded);
      // There is no duplicate check, so a second call appends the same directories again.
      sources_.push_back(ConfigSource::directory(expanded));
    } else {
      TVKO_DEBUG(kTarget, "跳过不存在的配置目录: {}", expanded);
    }
  }
  cached_.reset();
}

Result<Value, ConfigError> ConfigLoader::load_sync() {
  // Edits to the files on disk go unnoticed while a value is cached; clear_cache forces a new
  // read.
  if (cached_) return *cached_;
  TVKO_INFO(kTarget, "开始加载配置（同步），策略: {}", types::strategy_name(strategy_));
  TVKO_DEBUG(kTarget, "配置源数量: {}", sources_.size());
  if (sources_.empty()) {
    TVKO_WARN(kTarget, "未指定任何配置源，返回空配置");
    cached_ = Value::object();
    return *cached_;
  }

  std::optional<Value> result;
  if (strategy_ == MergeStrategy::First) {
    for (const auto& source : sources_) {
      auto loaded = load_source_sync(source);
      // A directory that can be listed loads as an empty object even if none of its files do, so
      // it ends the search here.
      if (loaded.ok()) {
        result = std::move(loaded).value();
        break;
      }
      TVKO_DEBUG(kTarget, "加载配置源失败: {}, 尝试下一个", loaded.error().display());
    }
  } else {
    Value merged = Value::object();
    bool any = false;
    for (const auto& source : sources_) {
      auto loaded = load_source_sync(source);
      if (!loaded.ok()) {
        if (strategy_ == MergeStrategy::Override) {
          TVKO_DEBUG(kTarget, "加载配置源失败: {}, 尝试下一个", loaded.error().display());
        } else {
          TVKO_DEBUG(kTarget, "加载配置源失败: {}, 跳过", loaded.error().display());
        }
        continue;
      }
      // Separates "all sources failed" from "sources loaded but were empty": merged is {} in both
      // cases, and only the first is an error.
      any = true;
      switch (strategy_) {
        case MergeStrategy::Override: merged = override_merge_json(std::move(merged), std::move(loaded).value()); break;
        case MergeStrategy::DeepMerge: merged = deep_merge_json(std::move(merged), std::move(loaded).value()); break;
        default: merged = accumulate_merge_json(std::move(merged), std::move(loaded).value()); break;
      }
    }
    if (any) result = std::move(merged);
  }

  if (!result) return Err{ConfigError::Load("所有配置源均加载失败")};
  // The cache takes its copy before the next line moves the value out. Failures are not cached, so
  // a later call reads the sources again.
  cached_ = *result;
  return std::move(*result);
}

Result<Value, ConfigError> ConfigLoader::load_source_sync(const ConfigSource& source) {
  if (const auto* f = std::get_if<ConfigSource::File>(&source.kind)) return load_file_sync(f->path);
  if (const auto* d = std::get_if<ConfigSource::Directory>(&source.kind)) return load_directory_sync(d->path);
  // Throws std::bad_variant_access if the variant holds an alternative that has no branch above.
  return std::get<ConfigSource::Inline>(source.kind).value;
}

Result<Value, ConfigError> ConfigLoader::load_directory_sync(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Err{ConfigError::Io("file name contained an unexpected NUL byte")};
  }
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return Err{ConfigError::Io(core::file::os_error(ec.value()))};

  std::vector<std::string> files;
  // A listing error part-way ends the scan, but the files gathered so far are still loaded.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = fs::path(path) / it->path().filename();
    std::error_code stat_ec;
    // Subdirectories are not entered; a symbolic link to a regular file counts as a regular file.
    if (!fs::is_regular_file(entry, stat_ec)) continue;
    std::string text = entry.string();
    if (!core::utf8::valid(text) || !types::format_from_path(text)) continue;
    files.push_back(std::move(text));
  }
  // Directory listings come in no defined order, so sorting fixes which file wins. The comparison
  // is by character: "10-x.toml" sorts before "9-x.toml", so the latter overrides it.
  std::sort(files.begin(), files.end());

  Value merged = Value::object();
  for (const auto& file : files) {
    auto loaded = load_file_sync(file);
    if (!loaded.ok()) {
      TVKO_DEBUG(kTarget, "跳过文件 {}: {}", core::utf8::debug_quote(file), loaded.error().display());
      continue;
    }
    // A deep merge whatever the loader's strategy: arrays from files in one directory replace each
    // other, even under a strategy that accumulates them across sources.
    merged = deep_merge_json(std::move(merged), std::move(loaded).value());
  }
  return merged;
}

Result<Value, ConfigError> ConfigLoader::load_file_sync(const std::string& path) {
  // Tested before the format, so a missing file is NotFound even when its extension is
  // unsupported.
  if (!metadata_readable(path)) return Err{ConfigError::NotFound(path)};
  auto format = types::format_from_path(path);
  if (!format) return Err{ConfigError::UnsupportedFormat(path)};

  auto text = core::file::read_utf8(path, true);
  if (!text.ok()) {
    core::log::write_stderr(fmt::format("Failed to read config file '{}': {}\n", path, text.error()));
    return Err{ConfigError::Load(fmt::format("Failed to read {}: {}", path, text.error()))};
  }
  auto parsed = parse::parse(*format, *text);
  if (!parsed.ok()) {
    core::log::write_stderr(fmt::format("Failed to parse config file '{}': {}\n", path, parsed.error().display()));
    return Err{std::move(parsed).error()};
  }
  return std::move(parsed).value();
}

namespace {

// Object members of the overlay merged into the base by `merge`; any other
// pair gives `otherwise(base, overlay)`.
template <class Merge, class Otherwise>
Value merge_objects(Value base, Value overlay, Merge merge, Otherwise otherwise) {
  // With a deep merge, {"a":{"x":1,"y":2}} overlaid by {"a":{"y":3},"b":4} recurses into "a" and
  // gives {"a":{"x":1,"y":3},"b":4}. The test also applies at the top level, where a scalar
  // overlay replaces the whole base.
  if (base.is_object() && overlay.is_object()) {
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
      auto found = base.find(it.key());
      if (found != base.end()) {
        *found = merge(std::move(*found), std::move(it.value()));
      } else {
        base.emplace(it.key(), std::move(it.value()));
      }
    }
    return base;
  }
  return otherwise(std::move(base), std::move(overlay));
}

// Null gets no special treatment: an overlay null replaces the base value.
Value take_overlay(Value /*base*/, Value overlay) { return overlay; }

}  // namespace

Value ConfigLoader::deep_merge_json(Value base, Value overlay) {
  return merge_objects(std::move(base), std::move(overlay), &ConfigLoader::deep_merge_json, take_overlay);
}

// Nested objects are merged here too, so base keys that the overlay lacks survive at every depth.
Value ConfigLoader::override_merge_json(Value base, Value overlay) {
  return merge_objects(std::move(base), std::move(overlay), &ConfigLoader::override_merge_json, take_overlay);
}

Value ConfigLoader::accumulate_merge_json(Value base, Value overlay) {
  return merge_objects(std::move(base), std::move(overlay), &ConfigLoader::accumulate_merge_json,
                       [](Value b, Value o) {
                         // Overlay items are appended without removing duplicates: [1,2] and [2,3]
                         // give [1,2,2,3].
                         if (b.is_array() && o.is_array()) {
                           for (auto& item : o) b.push_back(std::move(item));
                           return b;
                         }
                         return o;
                       });
}

}  // namespace config::loader
