// Whole-file UTF-8 reads, safe replacement and OS error texts.
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace file = core::file;

// Gives each test its own new directory and deletes it afterwards, so tests can reuse file names
// and count directory entries without meeting each other's leftovers.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; after the call it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "tvko-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, which flushes the text before the
    // path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  // Reads through a plain stream instead of file::read_utf8, so the checks on replace don't depend
  // on the reader tested here.
  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST(FileOsError, TextAndNumber) {
  EXPECT_EQ(file::os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(file::os_error(EACCES), "Permission denied (os error 13)");
}

TEST_F(FileTest, ReadsWholeUtf8FilesAndRefusesTheRest) {
  // Its size fixes the limit's edge: 200000 bytes pass with a max_size of 200000 and fail with
  // 199999, so the limit is inclusive.
  const std::string big(200000, 'x');
  struct Case {
    std::string path;
    bool regular_only;
    bool ok;
    std::string out;  // the text, or the error
    std::size_t max_size = file::kNoLimit;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // Building the table runs every put, so later rows can name a.txt and big.txt by path alone. The
  // NUL row starts with the path of the existing a.txt: cut at the NUL, it would read that file
  // and succeed.
  const std::vector<Case> cases = {
      {put("a.txt", "h\xc3\xa9llo\n"), false, true, "h\xc3\xa9llo\n"},
      {put("big.txt", big), true, true, big},
      {put("empty.txt", ""), true, true, ""},
      {put("latin.txt", "caf\xe9"), false, false, "stream did not contain valid UTF-8"},
      {(dir_ / "missing").string(), false, false, "No such file or directory (os error 2)"},
      {dir_.string(), false, false, "Is a directory (os error 21)"},
      {dir_.string(), true, false, "Is a directory (os error 21)"},
      {(dir_ / "pipe").string(), true, false, "not a regular file"},  // never blocks
      {(dir_ / "a.txt").string() + std::string("\0.txt", 5), false, false, "file name contained an unexpected NUL byte"},
      {(dir_ / "big.txt").string(), true, true, big, 200000},
      {(dir_ / "big.txt").string(), true, false, "file too large: more than 199999 bytes", 199999},
      {(dir_ / "big.txt").string(), false, false, "file too large: more than 1000 bytes", 1000},
      {"/dev/zero", true, false, "not a regular file", 1000},
      {"/dev/zero", false, false, "file too large: more than 100000 bytes", 100000},  // a device that never ends
  };
  for (const auto& c : cases) {
    auto r = file::read_utf8(c.path, c.regular_only, c.max_size);
    // Must be fatal: the next line picks the value or the error by c.ok, which is right only once
    // r.ok() is known to agree.
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *r : r.error(), c.out) << c.path;
  }
}

TEST_F(FileTest, ReplaceSwapsInANewFileKeepingTheMode) {
  const std::string path = put("s.json", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(file::replace(path, "new text").ok());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(content(path), "new text");
  EXPECT_NE(after.st_ino, before.st_ino);  // renamed over, not rewritten
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // Only s.json may be there, so this count has to come before fresh.json is made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left

  ASSERT_TRUE(file::replace((dir_ / "fresh.json").string(), "made").ok());
  EXPECT_EQ(content(dir_ / "fresh.json"), "made");
}

TEST_F(FileTest, ReplaceWritesInPlaceWhereSwappingWouldLoseALink) {
  // A hard-linked file keeps its other name's content in step.
  const std::string linked = put("linked.json", "old");
  fs::create_hard_link(linked, dir_ / "other.json");
  // Renaming a new file over linked.json would leave other.json on the old inode, still reading
  // "old".
  ASSERT_TRUE(file::replace(linked, "both").ok());
  EXPECT_EQ(content(dir_ / "other.json"), "both");

  // A symbolic link stays a link; its target gets the text.
  const std::string target = put("target.json", "old");
  fs::create_symlink(target, dir_ / "link.json");
  ASSERT_TRUE(file::replace((dir_ / "link.json").string(), "through").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(content(target), "through");

  // A dangling link: its target is made; the link stays.
  fs::create_symlink("made.json", dir_ / "dangling.json");
  // The link's target is relative, so made.json must appear beside the link in dir_, not in the
  // working directory.
  ASSERT_TRUE(file::replace((dir_ / "dangling.json").string(), "new").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.json"));
  EXPECT_EQ(content(dir_ / "made.json"), "new");

  // A missing parent directory is reported, not created.
  auto missing_dir = file::replace((dir_ / "no" / "x.json").string(), "x");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(file::replace(std::string("a\0b", 3), "x").error(), "file name contained an unexpected NUL byte");
}

TEST_F(FileTest, RegularOnlyReplaceRefusesWhatIsNoFile) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // The refusal must follow the link and judge its target.
  fs::create_symlink(dir_ / "pipe", dir_ / "to-pipe");
  struct Case {
    std::string path;
    std::string error;  // empty: written
  } cases[] = {
      {(dir_ / "pipe").string(), "not a regular file"},  // never blocks for a reader
      {(dir_ / "to-pipe").string(), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir_.string(), "Is a directory (os error 21)"},
      {(dir_ / "plain.json").string(), ""},
  };
  for (const auto& c : cases) {
    auto r = file::replace(c.path, "text", true);
    // Success becomes an empty string, so one comparison covers both outcomes and error() is read
    // only after a failure.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.path;
  }
  // plain.json did not exist before the loop: regular-only mode still creates a missing file.
  EXPECT_EQ(content(dir_ / "plain.json"), "text");
}

}  // namespace
