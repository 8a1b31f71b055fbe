// Temporary home and working directories, stderr capture and a recording log
// backend for the configuration tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace testsupport {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const char* tag) {
  // Kept in a mutable string because mkdtemp writes the final name over the six X characters in
  // place.
  std::string pattern = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  return fs::path(made);
}

// Creates missing parent directories and replaces an existing file. Binary mode writes the bytes
// as given, including ones that are not valid UTF-8.
inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// HOME and the current directory point into a fresh temporary tree for the
// scope of the object.
class TempEnv {
 public:
  TempEnv() : root_(make_temp_dir("tvko-config")) {
    home_ = root_ / "home";
    work_ = root_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    // The old values are read before they are overwritten. If HOME was unset, old_home_ stays
    // empty, which the destructor takes as the sign to unset it again.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    old_cwd_ = fs::current_path();
    ::setenv("HOME", home_.c_str(), 1);
    fs::current_path(work_);
  }
  ~TempEnv() {
    // Leaves the tree before removing it, so the process does not stay in a deleted directory.
    fs::current_path(old_cwd_);
    if (old_home_.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", old_home_.c_str(), 1);
    }
    // With an error code, remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_; }
  const fs::path& work() const { return work_; }

 private:
  fs::path root_, home_, work_;
  std::string old_home_;
  fs::path old_cwd_;
};

// Everything written to fd 2 while the object lives.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = make_temp_dir("tvko-stderr") / "err.txt";
    ::fflush(stderr);
    // The redirection is made on the descriptor, so it catches C streams, C++ streams and direct
    // writes alike.
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    restore();
    std::error_code ec;
    fs::remove_all(path_.parent_path(), ec);
  }
  // Ends the capture: what is written after the first call goes to the real stderr again.
  std::string text() {
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    // Lets text() and the destructor both call this; the second call finds -1 and does nothing.
    if (saved_ >= 0) {
      ::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  fs::path path_;
  int saved_ = -1;
};

// Holds its own strings, so an entry stays valid after the record it was copied from is gone.
struct Logged {
  core::log::Level level;
  std::string target;
  std::string message;
};

// Records every record while installed; uninstalls itself.
class RecordingBackend : public core::log::Backend {
 public:
  RecordingBackend() { core::log::install(this); }
  // Installs nullptr and not the backend from before, so keep only one of these alive at a time.
  ~RecordingBackend() override { core::log::install(nullptr); }
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void write(const core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<Logged> records() {
    // Returns a copy made under the lock, so callers can read it while logging goes on.
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Goes through records() and takes no lock itself, since a std::mutex must not be locked twice
    // by one thread.
    for (auto& r : records()) out.push_back(r.message);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Logged> records_;
};

}  // namespace testsupport
