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
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/utf8.hpp"

namespace config::loader {

namespace fs = std::filesystem;
using core::Err;
using core::Result;

namespace {

constexpr const char* kTarget = "config::loader";

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Path in quoted form with escapes, for log texts.
std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (unsigned char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Result<std::string, std::string> read_text(const std::string& path) {
  // Non-blocking open so a FIFO without a writer cannot stall; only regular
  // files are read (a FIFO or device could block or never end).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Err{os_error_text(std::error_code(errno, std::generic_category()))};
  struct stat st;
  bool stat_ok = ::fstat(fd, &st) == 0;
  if (!stat_ok || !S_ISREG(st.st_mode)) {
    int err = !stat_ok ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    ::close(fd);
    if (err != 0) return Err{os_error_text(std::error_code(err, std::generic_category()))};
    return Err{std::string("not a regular file")};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err{os_error_text(std::error_code(err, std::generic_category()))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::utf8::valid(text)) return Err{std::string("stream did not contain valid UTF-8")};
  return text;
}

}  // namespace

const std::vector<std::string>& standard_directories() {
  static const std::vector<std::string> dirs = {"/etc/vko/conf", "~/.vko/conf", "~/.config/vko/conf", "./vko/conf"};
  return dirs;
}

std::optional<std::string> home_dir() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    while (true) {
      int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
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
      sources_.push_back(ConfigSource::directory(expanded));
    } else {
      TVKO_DEBUG(kTarget, "跳过不存在的配置目录: {}", expanded);
    }
  }
  cached_.reset();
}

Result<Value, ConfigError> ConfigLoader::load_sync() {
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
      any = true;
      switch (strategy_) {
        case MergeStrategy::Override: merged = override_merge_json(std::move(merged), std::move(loaded).value()); break;
        case MergeStrategy::DeepMerge: merged = deep_merge_json(std::move(merged), std::move(loaded).value()); break;
        default: merged = accumulate_merge_json(std::move(merged), std::move(loaded).value()); break;
      }
    }
    if (any) result = std::move(merged);
  }

  if (!result) return Err{ConfigError::load("所有配置源均加载失败")};
  cached_ = *result;
  return std::move(*result);
}

Result<Value, ConfigError> ConfigLoader::load_source_sync(const ConfigSource& source) {
  if (const auto* f = std::get_if<ConfigSource::File>(&source.kind)) return load_file_sync(f->path);
  if (const auto* d = std::get_if<ConfigSource::Directory>(&source.kind)) return load_directory_sync(d->path);
  return std::get<ConfigSource::Inline>(source.kind).value;
}

Result<Value, ConfigError> ConfigLoader::load_directory_sync(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Err{ConfigError::io("file name contained an unexpected NUL byte")};
  }
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return Err{ConfigError::io(os_error_text(ec))};

  std::vector<std::string> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = fs::path(path) / it->path().filename();
    std::error_code stat_ec;
    if (!fs::is_regular_file(entry, stat_ec)) continue;
    std::string text = entry.string();
    if (!core::utf8::valid(text) || !types::format_from_path(text)) continue;
    files.push_back(std::move(text));
  }
  std::sort(files.begin(), files.end());

  Value merged = Value::object();
  for (const auto& file : files) {
    auto loaded = load_file_sync(file);
    if (!loaded.ok()) {
      TVKO_DEBUG(kTarget, "跳过文件 {}: {}", quoted(file), loaded.error().display());
      continue;
    }
    merged = deep_merge_json(std::move(merged), std::move(loaded).value());
  }
  return merged;
}

Result<Value, ConfigError> ConfigLoader::load_file_sync(const std::string& path) {
  if (!metadata_readable(path)) return Err{ConfigError::not_found(path)};
  auto format = types::format_from_path(path);
  if (!format) return Err{ConfigError::unsupported_format(path)};

  auto text = read_text(path);
  if (!text.ok()) {
    core::log::write_stderr(fmt::format("Failed to read config file '{}': {}\n", path, text.error()));
    return Err{ConfigError::load(fmt::format("Failed to read {}: {}", path, text.error()))};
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

Value take_overlay(Value /*base*/, Value overlay) { return overlay; }

}  // namespace

Value ConfigLoader::deep_merge_json(Value base, Value overlay) {
  return merge_objects(std::move(base), std::move(overlay), &ConfigLoader::deep_merge_json, take_overlay);
}

Value ConfigLoader::override_merge_json(Value base, Value overlay) {
  return merge_objects(std::move(base), std::move(overlay), &ConfigLoader::override_merge_json, take_overlay);
}

Value ConfigLoader::accumulate_merge_json(Value base, Value overlay) {
  return merge_objects(std::move(base), std::move(overlay), &ConfigLoader::accumulate_merge_json,
                       [](Value b, Value o) {
                         if (b.is_array() && o.is_array()) {
                           for (auto& item : o) b.push_back(std::move(item));
                           return b;
                         }
                         return o;
                       });
}

}  // namespace config::loader
