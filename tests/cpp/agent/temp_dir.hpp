// A temporary directory removed when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace agent_test {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so the template must be a writable
    // string of our own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvko-agent-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would own the same directory, and the first one destroyed would delete it under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `text` to `rel`, creating parent directories.
  std::filesystem::path write(std::string_view rel, std::string_view text) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // Binary mode keeps the bytes as given; the stream closes on return, so callers find the
    // complete file.
    std::ofstream out(p, std::ios::binary);
    out << text;
    return p;
  }
  std::string read(std::string_view rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

}  // namespace agent_test
