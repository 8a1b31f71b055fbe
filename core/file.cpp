#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace core::file {

namespace {

namespace fs = std::filesystem;

// Writes all of `text` to `fd`, repeating partial and interrupted writes.
int write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

constexpr const char* kNotRegular = "not a regular file";

// Creates or truncates `target` and writes `text` into it. With
// `regular_only`, whatever else is found there is refused unopened for
// writing (a FIFO without a reader fails at once rather than block).
Status<std::string> write_in_place(const fs::path& target, std::string_view text, bool regular_only) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (regular_only ? O_NONBLOCK | O_NOCTTY : O_TRUNC),
                  0666);
  if (fd < 0) return Err{regular_only && errno == ENXIO ? std::string(kNotRegular) : os_error(errno)};
  if (regular_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Err{std::string(kNotRegular)};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (::ftruncate(fd, 0) != 0) {
      const int err = errno;
      ::close(fd);
      return Err{os_error(err)};
    }
  }
  int err = write_all(fd, text);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Err{os_error(err)};
  return ok();
}

// Why a replacing save did not happen: it cannot be done here (write in place
// instead), or it failed (report `err`).
struct NotReplaced {
  bool cannot = false;
  int err = 0;
};

// Writes `text` to a new file beside `target` and renames it over `target`, so
// a failed save leaves the old file whole. The new file takes over the old
// one's owner and mode.
std::optional<NotReplaced> write_replacing(const fs::path& target, const struct stat* old, std::string_view text) {
  const auto cannot = [](int err) { return err == EACCES || err == EPERM; };
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  int fd = -1;
  fs::path temp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / fmt::format(".{}.tmp-{:08x}", target.filename().string(), rd());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return NotReplaced{cannot(errno), errno};
  }
  if (fd < 0) return NotReplaced{false, EEXIST};
  auto drop = [&](NotReplaced why) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return why;
  };
  if (old != nullptr) {
    if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) && ::fchown(fd, old->st_uid, old->st_gid) != 0) {
      return drop({true, errno});  // the file would change hands
    }
    if (::fchmod(fd, old->st_mode & 07777) != 0) return drop({true, errno});
  }
  if (int err = write_all(fd, text); err != 0) return drop({false, err});
  if (::fsync(fd) != 0) return drop({false, errno});
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return drop({false, errno});
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return drop({cannot(err) || err == EBUSY || err == EXDEV, err});
  }
  return std::nullopt;
}

// Where the chain of symbolic links at `path` ends (at most 40 links, as the
// system itself follows), so that a dangling link's target is made, not the
// link replaced.
fs::path resolve_links(fs::path path) {
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(path, ec); ++hops) {
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

}  // namespace

std::string too_large(std::size_t max_size) { return fmt::format("file too large: more than {} bytes", max_size); }

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

Result<std::string, std::string> read_utf8(const std::string& path, bool regular_only, std::size_t max_size) {
  if (has_nul(path)) return Err{std::string(kNulInPath)};
  // A FIFO without a writer would block the open: open non-blocking, look, then read blocking.
  const int flags = O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK | O_NOCTTY : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Err{os_error(errno)};
  if (regular_only) {
    struct stat st;
    const bool stat_ok = ::fstat(fd, &st) == 0;
    if (!stat_ok || !S_ISREG(st.st_mode)) {
      const int err = !stat_ok ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
      ::close(fd);
      if (err != 0) return Err{os_error(err)};
      return Err{std::string(kNotRegular)};
    }
    if (static_cast<std::uintmax_t>(st.st_size) > max_size) {
      ::close(fd);
      return Err{too_large(max_size)};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err{os_error(err)};
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_size - out.size()) {  // a file that grows, or a device
      ::close(fd);
      return Err{too_large(max_size)};
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8::valid(out)) return Err{std::string(kNotUtf8)};
  return out;
}

Status<std::string> replace(const std::string& path, std::string_view text, bool regular_only) {
  if (has_nul(path)) return Err{std::string(kNulInPath)};
  const fs::path target = resolve_links(fs::path(path));
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && regular_only && !S_ISREG(st.st_mode)) {
    return Err{S_ISDIR(st.st_mode) ? os_error(EISDIR) : std::string(kNotRegular)};
  }
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return write_in_place(target, text, regular_only);
  auto why = write_replacing(target, exists ? &st : nullptr, text);
  if (!why) return ok();
  if (why->cannot) return write_in_place(target, text, regular_only);
  return Err{os_error(why->err)};
}

}  // namespace core::file
