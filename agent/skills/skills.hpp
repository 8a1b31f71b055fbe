// Skills: SKILL.md directories with a YAML front matter, found and read by SkillLoader.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"

namespace agent::skills {

enum class SkillCategory { Other, Code, Analysis, Data, Testing, Utility };

// Never fails: unknown texts give Other.
SkillCategory category_from_str(std::string_view text);
// The name text shown to the model ("other", "code", ...).
std::string_view category_name(SkillCategory c);

struct SkillMetadata {
  std::string name;
  std::string description;
  std::filesystem::path path;  // the SKILL.md file
  SkillCategory category = SkillCategory::Other;
};

struct SkillContent {
  SkillMetadata metadata;
  std::string instructions;
  std::filesystem::path skill_dir;
};

class SkillError {
 public:
  enum class Kind { NotFound, Io };
  static SkillError NotFound(std::string name) { return {Kind::NotFound, std::move(name)}; }
  static SkillError Io(std::string text) { return {Kind::Io, std::move(text)}; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;

 private:
  SkillError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// A SKILL.md must be a regular file of at most this many bytes; anything
// else cannot be read (FIFOs and devices are never opened for reading).
inline constexpr std::size_t kMaxSkillFileBytes = 1024 * 1024;

class SkillLoader {
 public:
  explicit SkillLoader(std::filesystem::path root) : root_(std::move(root)) {}

  // Fills `skills()` from the root's subdirectories; a missing root gives none.
  core::Status<SkillError> scan();
  core::Result<SkillContent, SkillError> load(const std::string& name) const;

  const std::filesystem::path& root() const { return root_; }
  const std::unordered_map<std::string, SkillMetadata>& skills() const { return skills_; }

 private:
  std::filesystem::path root_;
  std::unordered_map<std::string, SkillMetadata> skills_;
};

}  // namespace agent::skills
