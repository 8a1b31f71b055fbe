/*
 * Checks how SkillLoader turns a directory tree into named skills, from scanning the root to
 * loading the text of one skill. Each loader test lays out its own TempDir, scans a path and then
 * inspects skills() or calls load(). A replacement readdir at global scope lets one test make a
 * single directory read fail. The flag that arms it is shared by the whole process and clears
 * itself when the fault fires, so the other tests see ordinary reads.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "agent/skills/skills.hpp"
#include "cpp/react/scripted_llm.hpp"
#include "temp_dir.hpp"

// Fault injection: while armed, the next real directory entry is reported as
// a read error instead (the entry is consumed, as an unreadable one would be).
std::atomic<bool> g_fail_next_entry{false};

// C linkage and the exact libc name let this definition take the place of the C library's readdir
// in dynamic symbol lookup, so directory reads made inside libraries can reach it as well.
extern "C" struct dirent* readdir(DIR* dir) {
  using Fn = struct dirent* (*)(DIR*);
  // RTLD_NEXT finds the next readdir after this one in lookup order; a plain call by name would
  // recurse into this function. The static keeps the pointer, so the lookup happens once.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
  struct dirent* e = real(dir);
  if (e != nullptr && g_fail_next_entry.load()) {
    std::string_view name = e->d_name;
    // The name tests come before the exchange so that "." and ".." don't use up the fault. The
    // exchange both tests and clears the flag, so one arming gives one failure even with several
    // threads reading.
    if (name != "." && name != ".." && g_fail_next_entry.exchange(false)) {
      // readdir returns null at the end of a directory too; a changed errno is what tells a caller
      // that this was an error.
      errno = EIO;
      return nullptr;
    }
  }
  return e;
}

namespace {

using agent::skills::category_from_str;
using agent::skills::category_name;
using agent::skills::SkillCategory;
using agent::skills::SkillLoader;
using agent_test::TempDir;

// Matching ignores ASCII case but covers the whole text: "Test" and "TESTING" both give Testing,
// while "tests" and " code" fall to Other because nothing is trimmed or matched by prefix.
TEST(SkillCategory, FromStrTable) {
  struct Case {
    const char* text;
    SkillCategory want;
  } cases[] = {
      {"code", SkillCategory::Code},       {"CODE", SkillCategory::Code},
      {"Analysis", SkillCategory::Analysis}, {"data", SkillCategory::Data},
      {"Test", SkillCategory::Testing},    {"TESTING", SkillCategory::Testing},
      {"util", SkillCategory::Utility},    {"Utility", SkillCategory::Utility},
      {"", SkillCategory::Other},          {"tests", SkillCategory::Other},
      {" code", SkillCategory::Other},     {"\xC3\x84rger", SkillCategory::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(category_from_str(c.text), c.want) << c.text;
  EXPECT_EQ(category_name(SkillCategory::Other), "other");
  EXPECT_EQ(category_name(SkillCategory::Testing), "testing");
}

TEST(SkillLoader, MissingRootGivesNoSkills) {
  TempDir dir;
  SkillLoader loader(dir / "absent");
  ASSERT_TRUE(loader.scan().ok());
  EXPECT_TRUE(loader.skills().empty());
}

TEST(SkillLoader, RootThatIsAFileFails) {
  TempDir dir;
  auto file = dir.write("plain.txt", "x");
  SkillLoader loader(file);
  auto r = loader.scan();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), agent::skills::SkillError::Kind::Io);
  // rfind with position 0 can match only at index 0, which makes this a starts-with test that
  // leaves the system's own message open.
  EXPECT_EQ(r.error().display().rfind("IO error: ", 0), 0u) << r.error().display();
}

// One bad skill must not fail the scan: the malformed files sit beside good ones, and the result
// still has to be ok with exactly four names.
TEST(SkillLoader, ScansValidAndSkipsMalformed) {
  TempDir dir;
  // Blank lines ahead of the first marker are accepted. The body is trimmed at both ends, but the
  // line break between the two steps stays.
  dir.write("good/SKILL.md",
            "\n\n---\nname: good\ndescription: Does good things\ncategory: Test\n---\n\n  Step one.\nStep two.  \n\n");
  dir.write("minimal/SKILL.md", "---\nname: minimal\n---\nBody");
  dir.write("nofront/SKILL.md", "name: nofront\nJust text");
  dir.write("unclosed/SKILL.md", "---\nname: unclosed\nno closing marker");
  dir.write("badyaml/SKILL.md", "---\nname: [unclosed\n---\nbody");
  // A number is refused as a name, which is the key of the skill; in numcat below, numbers for
  // category and description just fall back to Other and an empty text.
  dir.write("numname/SKILL.md", "---\nname: 42\n---\nbody");
  dir.write("noname/SKILL.md", "---\ndescription: nameless\n---\nbody");
  dir.write("twodocs/SKILL.md", "---\nname: a\n...\nname: b\n---\nbody");
  dir.write("empty/SKILL.md", "---\n---\nbody");
  dir.write("notutf8/SKILL.md", "---\nname: bad\xff\n---\nbody");
  dir.write("numcat/SKILL.md", "---\nname: numcat\ncategory: 7\ndescription: 5\n---\nbody");
  // The markers need not stand on lines of their own: the text between the two "---" is the front
  // matter, and the remainder, once trimmed, is "the body".
  dir.write("inline/SKILL.md", "---name: inline---   the body   ");
  dir.write("nested/deeper/SKILL.md", "---\nname: nested\n---\nbody");  // not directly below the root
  dir.write("README.md", "---\nname: plain-file\n---\n");              // plain file in the root
  std::filesystem::create_directories(dir / "nofile");

  SkillLoader loader(dir.path());
  ASSERT_TRUE(loader.scan().ok());
  std::vector<std::string> names;
  for (const auto& [k, _] : loader.skills()) names.push_back(k);
  // Sorting keeps the comparison independent of the order in which the map yields its keys.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"good", "inline", "minimal", "numcat"}));

  const auto& good = loader.skills().at("good");
  EXPECT_EQ(good.description, "Does good things");
  EXPECT_EQ(good.category, SkillCategory::Testing);
  EXPECT_EQ(good.path, dir / "good" / "SKILL.md");
  const auto& minimal = loader.skills().at("minimal");
  EXPECT_EQ(minimal.description, "");
  EXPECT_EQ(minimal.category, SkillCategory::Other);
  EXPECT_EQ(loader.skills().at("numcat").category, SkillCategory::Other);
  EXPECT_EQ(loader.skills().at("numcat").description, "");

  auto content = loader.load("good");
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->instructions, "Step one.\nStep two.");
  EXPECT_EQ(content->skill_dir, dir / "good");
  EXPECT_EQ(content->metadata.name, "good");
  EXPECT_EQ(loader.load("inline")->instructions, "the body");
}

TEST(SkillLoader, DuplicateNamesKeepOne) {
  TempDir dir;
  dir.write("one/SKILL.md", "---\nname: same\ndescription: first\n---\nA");
  dir.write("two/SKILL.md", "---\nname: same\ndescription: second\n---\nB");
  SkillLoader loader(dir.path());
  ASSERT_TRUE(loader.scan().ok());
  // Directory order is unspecified, so the test fixes that one entry survives but accepts either
  // description.
  ASSERT_EQ(loader.skills().size(), 1u);
  auto d = loader.skills().at("same").description;
  EXPECT_TRUE(d == "first" || d == "second");
}

TEST(SkillLoader, LoadErrors) {
  TempDir dir;
  dir.write("gone/SKILL.md", "---\nname: gone\n---\nbody");
  SkillLoader loader(dir.path());
  ASSERT_TRUE(loader.scan().ok());
  auto missing = loader.load("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Skill not found: nope");

  // The scan has already succeeded, so this failure shows that load goes back to the file. A
  // vanished file gives the same text as a name that was never scanned.
  std::filesystem::remove(dir / "gone" / "SKILL.md");
  auto reread = loader.load("gone");
  ASSERT_FALSE(reread.ok());
  EXPECT_EQ(reread.error().display(), "Skill not found: gone");
}

TEST(SkillLoader, FollowsSymlinkedDirectories) {
  TempDir dir, other;
  other.write("real/SKILL.md", "---\nname: linked\n---\nvia link");
  std::filesystem::create_directories(dir.path());
  // The target lies in a second temporary directory, so the scan can reach it only through the
  // link.
  std::filesystem::create_directory_symlink(other / "real", dir / "link");
  SkillLoader loader(dir.path());
  ASSERT_TRUE(loader.scan().ok());
  ASSERT_EQ(loader.skills().count("linked"), 1u);
  // The reported directory is the path through the link, not the resolved target.
  EXPECT_EQ(loader.load("linked")->skill_dir, dir / "link");
}

TEST(SkillLoader, UnreadableEntryIsSkipped) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) {
    dir.write(std::string(name) + "/SKILL.md", std::string("---\nname: ") + name + "\n---\nbody");
  }
  SkillLoader loader(dir.path());
  // Armed after the files are written and just before the scan, so the fault lands on an entry the
  // scan reads.
  g_fail_next_entry = true;
  auto r = loader.scan();
  // Checked first, because a scan that bypassed the replaced readdir would make the later checks
  // meaningless. Which of the three entries is lost depends on directory order, hence a count of 2
  // and no names.
  ASSERT_FALSE(g_fail_next_entry.load());  // the fault was injected
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(loader.skills().size(), 2u);  // the two readable entries
}

TEST(SkillLoader, OversizedSkillFileIsSkippedWithAWarnLine) {
  // A SKILL.md of exactly the limit is read; one byte more is skipped, with
  // one warn line naming the file and the limit.
  using scripted::LogCapture;
  const std::string front = "---\nname: big\n---\n";
  struct Case {
    std::size_t size;
    bool loaded;
  } cases[] = {{agent::skills::kMaxSkillFileBytes, true}, {agent::skills::kMaxSkillFileBytes + 1, false}};
  for (const auto& c : cases) {
    TempDir dir;
    // The front matter is 18 bytes, so the filler is the wanted size minus 18 and the whole file
    // is exactly c.size bytes long.
    const auto file = dir.write("big/SKILL.md", front + std::string(c.size - front.size(), 'x'));
    dir.write("small/SKILL.md", "---\nname: small\n---\nbody");
    // The capture has to be in place before the scan, which is when the warning is logged.
    LogCapture::Scope capture(LogCapture::instance());
    SkillLoader loader(dir.path());
    ASSERT_TRUE(loader.scan().ok());
    EXPECT_EQ(loader.skills().count("big"), c.loaded ? 1u : 0u) << c.size;
    EXPECT_EQ(loader.skills().count("small"), 1u);
    auto logged = LogCapture::instance().of("agent::skills::skills");
    if (c.loaded) {
      // The streamed message is evaluated only when the expectation fails, so front() is not
      // called on an empty list.
      EXPECT_TRUE(logged.empty()) << logged.front().message;
      continue;
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, core::log::Level::Warn);
    EXPECT_EQ(logged[0].message, "skill file " + file.string() + " skipped: larger than 1048576 bytes");
  }
}

TEST(SkillLoader, NulInRootIsRefused) {
  // "<dir>\0/elsewhere" must not scan <dir>.
  TempDir dir;
  dir.write("s/SKILL.md", "---\nname: s\n---\nbody");
  std::string root = dir.path().string();
  // The explicit length 11 counts the NUL and the ten characters after it; without it the string
  // would end at the NUL and nothing would be appended.
  root += std::string("\0/elsewhere", 11);
  // Braces are needed here: with parentheses the line would declare a function taking a path
  // parameter named root.
  SkillLoader loader{std::filesystem::path(root)};
  auto r = loader.scan();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "IO error: file name contained an unexpected NUL byte");
  EXPECT_TRUE(loader.skills().empty());
}

}  // namespace
