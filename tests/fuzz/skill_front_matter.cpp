// The SKILL.md reader: any file text is scanned and loaded without a crash;
// a skill found by the scan loads by its name.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/skills/skills.hpp"
#include "check.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "skill-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    fs::create_directories(fs::path(tmpl) / "one");
    std::atexit([] { std::error_code ec; fs::remove_all(root(), ec); });
    return fs::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(root() / "one" / "SKILL.md", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  agent::skills::SkillLoader loader(root());
  FUZZ_CHECK(loader.scan().ok());
  FUZZ_CHECK(loader.skills().size() <= 1);
  for (const auto& [name, meta] : loader.skills()) {
    auto content = loader.load(name);
    FUZZ_CHECK(content.ok());
  }
  return 0;
}
