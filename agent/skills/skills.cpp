/*
 * Finds skills on disk and hands out their instructions. A scan reads the SKILL.md of each
 * directory under the root and keeps only the metadata from its front matter, keyed by the name
 * given there, not by the directory. A load looks that name up and reads the file again for the
 * text, so it finds nothing until a scan has run. Files that do not qualify are passed over
 * without failing the scan.
 */
#include "agent/skills/skills.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "agent/skills/yaml_json.hpp"
#include "agent/text.hpp"
#include "core/file.hpp"
#include "core/log.hpp"

namespace agent::skills {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kWhitespace);
  // Empty or all blank: without this return, npos would go to substr as the start and throw.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

// The names in `dir` in the order the system lists them. An entry that cannot
// be read is skipped and the listing goes on; only a listing that keeps
// failing ends early. Returns the error of opening the directory, or 0.
int list_names(const fs::path& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  constexpr int kMaxFailuresInARow = 8;
  int failures = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a cleared errno tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno == 0 || ++failures >= kMaxFailuresInARow) break;
      continue;
    }
    // Only failures in a row count, so scattered bad entries do not end the listing.
    failures = 0;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return 0;
}

}  // namespace

SkillCategory category_from_str(std::string_view t) {
  std::string s = text::to_lower(t);
  if (s == "code") return SkillCategory::Code;
  if (s == "analysis") return SkillCategory::Analysis;
  if (s == "data") return SkillCategory::Data;
  if (s == "testing" || s == "test") return SkillCategory::Testing;
  if (s == "utility" || s == "util") return SkillCategory::Utility;
  // Unknown text becomes Other, so an unfamiliar category does not keep a skill from being listed.
  return SkillCategory::Other;
}

std::string_view category_name(SkillCategory c) {
  switch (c) {
    case SkillCategory::Other: return "other";
    case SkillCategory::Code: return "code";
    case SkillCategory::Analysis: return "analysis";
    case SkillCategory::Data: return "data";
    case SkillCategory::Testing: return "testing";
    case SkillCategory::Utility: return "utility";
  }
  return "other";
}

std::string SkillError::display() const {
  return kind_ == Kind::NotFound ? "Skill not found: " + text_ : "IO error: " + text_;
}

core::Status<SkillError> SkillLoader::scan() {
  // A NUL byte would cut the path short: refuse it rather than scan another directory.
  if (core::file::has_nul(root_.native())) return core::Err{SkillError::Io(core::file::kNulInPath)};
  std::error_code ec;
  auto st = fs::status(root_, ec);
  // A failed status check counts as no root too. Skills from an earlier scan stay in the map.
  if (ec || st.type() == fs::file_type::not_found) return core::ok();  // no root: no skills

  std::vector<std::string> names;
  // A root that exists but cannot be opened as a directory, such as a plain file, is an error,
  // unlike a missing one.
  if (int err = list_names(root_, names); err != 0) {
    return core::Err{SkillError::Io(std::error_code(err, std::generic_category()).message())};
  }

  for (const auto& entry : names) {
    const fs::path path = root_ / entry;
    std::error_code sec;
    if (!fs::is_directory(path, sec)) continue;  // follows symbolic links
    const fs::path file = path / "SKILL.md";
    auto content = core::file::read_utf8(file.string(), true, kMaxSkillFileBytes);
    if (!content.ok()) {
      // Only an oversized file is logged; a directory without a readable SKILL.md is skipped
      // silently.
      if (content.error() == core::file::too_large(kMaxSkillFileBytes)) {
        TVKO_WARN("agent::skills::skills", "skill file {} skipped: larger than {} bytes", file.string(),
                  kMaxSkillFileBytes);
      }
      continue;
    }

    std::string_view body = trim(*content);
    if (body.substr(0, 3) != "---") continue;
    std::string_view rest = body.substr(3);
    // Searches past the opening marker. For "---\nname: a\n---\nDo it", close is 9 and the YAML
    // passed on is "\nname: a\n".
    auto close = rest.find("---");
    if (close == std::string_view::npos) continue;
    auto front = yaml_to_json(rest.substr(0, close));
    if (!front) continue;

    const auto& v = *front;
    if (!v.is_object()) continue;
    auto name = v.find("name");
    // The name is the one required field, as it is the map key; a description or category that is
    // missing or not a string keeps its default.
    if (name == v.end() || !name->is_string()) continue;

    SkillMetadata meta;
    meta.name = name->get<std::string>();
    if (auto d = v.find("description"); d != v.end() && d->is_string()) meta.description = d->get<std::string>();
    if (auto c = v.find("category"); c != v.end() && c->is_string()) {
      meta.category = category_from_str(c->get<std::string>());
    }
    meta.path = file;
    std::string key = meta.name;
    // When two files give the same name, the one listed later wins, and the order is the system's.
    skills_.insert_or_assign(std::move(key), std::move(meta));
  }
  return core::ok();
}

core::Result<SkillContent, SkillError> SkillLoader::load(const std::string& name) const {
  auto found = skills_.find(name);
  if (found == skills_.end()) return core::Err{SkillError::NotFound(name)};
  const SkillMetadata& meta = found->second;

  auto raw = core::file::read_utf8(meta.path.string(), true, kMaxSkillFileBytes);
  // An unreadable file is reported just like an unknown name.
  if (!raw.ok()) return core::Err{SkillError::NotFound(name)};

  std::string_view body = trim(*raw);
  std::string instructions;
  auto first = body.find("---");
  // The second marker ends the front matter: in the example above it is at 12, so the text from 15
  // on, trimmed, gives "Do it". With fewer than two markers the whole body is used.
  std::size_t second = first == std::string_view::npos ? first : body.find("---", first + 3);
  if (second != std::string_view::npos) {
    instructions = std::string(trim(body.substr(second + 3)));
  } else {
    instructions = std::string(body);
  }

  if (!meta.path.has_parent_path()) return core::Err{SkillError::NotFound(name)};
  return SkillContent{meta, std::move(instructions), meta.path.parent_path()};
}

}  // namespace agent::skills
