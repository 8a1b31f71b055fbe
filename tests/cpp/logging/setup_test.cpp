/*
 * Tests the log set-up from the rotating file up to the whole process initialisation. The sink
 * tests build a backend directly on a temporary directory and inspect the files it leaves. The
 * initialisation tests go through run_child, which forks, prepares the environment, redirects the
 * standard streams to files, logs a fixed set of records and hands back everything written. The
 * fork is needed because the logger can be installed once per process, so each configuration needs
 * a fresh one.
 */
#include "logging/lib.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "cpp/config/support.hpp"
#include "logging/sink.hpp"

namespace {

using core::log::Level;
using testsupport::make_temp_dir;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

// Splits on newlines. A final newline adds no empty element, while an unterminated last line still
// counts: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Lists everything except the current file, so unrelated files are included. Sorting puts the
// time-stamped names in order and ahead of "vko_unrelated.log", since digits sort before letters;
// the test below relies on that when it takes element 0 as the rotated file.
std::vector<std::string> rotated_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "vko.log") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RotatingSink, RotatesBySizeAndKeepsTen) {
  fs::path dir = make_temp_dir("tvko-rotate");
  logging::Settings settings;
  settings.directory = dir;
  settings.level = "info";
  // A small limit makes rotation happen after a couple of records.
  settings.max_bytes = 200;
  settings.console = false;
  EXPECT_EQ(logging::Settings{}.max_bytes, 10'000'000u);
  EXPECT_EQ(logging::Settings{}.keep, 10u);
  write_file(dir / "vko_unrelated.log", "keep me");  // not a rotated name: never deleted
  auto backend = logging::build_backend(settings);
  ASSERT_TRUE(backend.ok());
  std::string payload(100, 'x');
  auto emit = [&](int i) {
    (*backend)->write(core::log::Record{Level::Info, "agent", "a.cpp", i, payload});
  };
  // Each record is ~140 bytes: every second record crosses the limit.
  emit(1);
  EXPECT_TRUE(rotated_files(dir).size() == 1);  // only the unrelated file
  // The second record brings the file to 288 bytes, over the limit of 200. It is written first and
  // the file rotated afterwards, so both records end up in the rotated file and the current one
  // starts again from nothing.
  emit(2);
  auto after_one = rotated_files(dir);
  ASSERT_EQ(after_one.size(), 2u);
  // The optional number tells apart files rotated within the same second, which the quick loop
  // below can produce.
  const std::regex name(R"(vko_\d{4}-\d{2}-\d{2}H\d{2}-\d{2}-\d{2}(\.\d+)?\.log)");
  EXPECT_TRUE(std::regex_match(after_one[0], name)) << after_one[0];
  EXPECT_EQ(read_file(dir / "vko.log"), "");
  auto first_rotated = read_file(dir / after_one[0]);
  EXPECT_EQ(lines_of(first_rotated).size(), 2u);
  // Forty records at two per file make twenty rotations. With ten files kept, records 1 to 20 are
  // deleted with their files and 21 to 40 remain.
  for (int i = 3; i <= 40; ++i) emit(i);
  auto files = rotated_files(dir);
  ASSERT_EQ(files.size(), 11u);  // ten rotated plus the unrelated one
  EXPECT_NE(std::find(files.begin(), files.end(), "vko_unrelated.log"), files.end());
  // The newest survive: the last rotated file holds records 39 and 40.
  std::string all;
  for (auto& f : files) all += read_file(dir / f);
  EXPECT_NE(all.find("a.cpp:40 "), std::string::npos);
  // Record 21 opens the oldest file kept and record 20 closes the newest one deleted, so this pair
  // pins the exact boundary. The trailing space in the pattern stops a number from matching the
  // start of a longer one.
  EXPECT_NE(all.find("a.cpp:21 "), std::string::npos);
  EXPECT_EQ(all.find("a.cpp:20 "), std::string::npos);
  fs::remove_all(dir);
}

TEST(RotatingSink, DefaultLimitIsTenMillionBytes) {
  fs::path dir = make_temp_dir("tvko-rotate");
  logging::Settings settings;
  settings.directory = dir;
  settings.level = "info";
  settings.console = false;
  auto backend = logging::build_backend(settings);
  ASSERT_TRUE(backend.ok());
  // The prefix "[date time] INFO [agent] a.cpp:1 " takes 43 bytes and the newline one, so a record
  // is 99,994 bytes. One hundred of them make 9,999,400 bytes, still within the limit; the next
  // one brings the total to 10,099,394 and forces the rotation.
  std::string payload(99'950, 'y');  // with the line prefix, just under 100000 bytes a record
  for (int i = 0; i < 100; ++i) (*backend)->write(core::log::Record{Level::Info, "agent", "a.cpp", 1, payload});
  EXPECT_LE(fs::file_size(dir / "vko.log"), 10'000'000u);
  EXPECT_TRUE(rotated_files(dir).empty());
  (*backend)->write(core::log::Record{Level::Info, "agent", "a.cpp", 1, payload});
  EXPECT_EQ(rotated_files(dir).size(), 1u);
  EXPECT_EQ(fs::file_size(dir / "vko.log"), 0u);
  fs::remove_all(dir);
}

TEST(RotatingSink, ContinuesExistingCurrentFile) {
  fs::path dir = make_temp_dir("tvko-rotate");
  write_file(dir / "vko.log", "old line\n");
  logging::Settings settings;
  settings.directory = dir;
  settings.level = "info";
  settings.console = false;
  auto backend = logging::build_backend(settings);
  ASSERT_TRUE(backend.ok());
  (*backend)->write(core::log::Record{Level::Info, "react::engine", "/x/engine.cpp", 5, "[ReActEngine] hi"});
  // The existing content must survive: the backend appends to a current file it finds instead of
  // truncating it.
  auto lines = lines_of(read_file(dir / "vko.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] INFO \[react::engine\] engine\.cpp:5 \[ReActEngine\] hi)")))
      << lines[1];
  fs::remove_all(dir);
}

TEST(BuildBackend, FailureIsReported) {
  logging::Settings settings;
  // Directories cannot be created under /proc, not even by root, so the failure does not depend on
  // who runs the test.
  settings.directory = "/proc/definitely/not/here";
  settings.console = false;
  auto backend = logging::build_backend(settings);
  ASSERT_FALSE(backend.ok());
  EXPECT_FALSE(backend.error().empty());
}

// Runs the whole set-up in a child process (the facade keeps its logger for
// the life of a process), emits one record per level and target, and calls the
// set-up a second time.
struct ChildRun {
  std::string file;    // ~/.vko/log/vko.log
  std::string out;     // standard output
  std::string err;     // standard error
  bool has_log_dir = false;
};

// Runs one complete logging session in a forked child and returns what it wrote. An empty `home`
// removes HOME; `env` is applied last, so its values win over the cleared ones. The child leaves
// through _exit, which keeps it from running the rest of the test program.
ChildRun run_child(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& env,
                   bool second_init = true) {
  fs::path io = make_temp_dir("tvko-child");
  // Output the test framework still buffers must not reach the child's files.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("SPDLOG_LEVEL");
    ::unsetenv("VKO_LOG");
    if (home.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", home.c_str(), 1);
    }
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // Both streams go to files, which the parent reads after the child has ended, so the child
    // cannot block on a full pipe.
    int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    logging::init_tracing();
    const char* targets[] = {"agent::agent", "react::engine", "bus::session", "tvko_native::bus", "config::loader",
                             "logging", "zenoh"};
    // Every target is logged at all five levels, and the text repeats both, so levels_for can tell
    // from the file which records passed the filter.
    for (const char* target : targets) {
      for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        core::log::emit(level, target, "/src/x.cpp", 10, "rec {} {}", target, logging::filter::level_name(level));
      }
    }
    TVKO_ERROR("agent::agent", "from the macro");
    logging::log_test_message("hello");
    if (second_init) logging::init_tracing();
    // Logged after the optional second set-up, to show that the logger still works by then.
    core::log::emit(Level::Error, "agent", "/src/x.cpp", 11, "after second");
    logging::flush();
    // _exit does not flush stdio, so text still buffered for standard output would be lost without
    // this.
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun run;
  if (!home.empty()) {
    run.has_log_dir = fs::is_directory(home / ".vko" / "log");
    run.file = read_file(home / ".vko" / "log" / "vko.log");
  }
  run.out = read_file(io / "out");
  run.err = read_file(io / "err");
  fs::remove_all(io);
  return run;
}

// The levels seen in the file for one target.
std::string levels_for(const std::string& file, const std::string& target) {
  std::string seen;
  // The fixed order of this loop, not the order in the file, determines the result: a file holding
  // warn and error records gives "error,warn". A target with no records gives an empty string.
  for (const char* level : {"error", "warn", "info", "debug", "trace"}) {
    if (file.find("rec " + target + " " + level) != std::string::npos) seen += std::string(seen.empty() ? "" : ",") + level;
  }
  return seen;
}

TEST(InitTracing, LevelResolutionTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    const char* config;  // ~/.vko/conf/app.toml, or none
    const char* levels;  // seen for agent::agent
  };
  // SPDLOG_LEVEL beats VKO_LOG, which beats the config file; with none of them the level is
  // "error". An unknown level name falls back to "info", whether it comes from the environment or
  // from the file, while a level that is not a string, or a `logging` entry that is not a table,
  // counts as no setting and gives "error".
  const Case cases[] = {
      {{}, nullptr, "error"},
      {{{"VKO_LOG", "debug"}}, nullptr, "error,warn,info,debug"},
      {{{"VKO_LOG", "Debug"}}, nullptr, "error,warn,info"},
      {{{"VKO_LOG", "bus=trace"}}, nullptr, "error,warn,info"},
      {{{"VKO_LOG", ""}}, nullptr, "error,warn,info"},
      {{{"SPDLOG_LEVEL", "warn"}, {"VKO_LOG", "trace"}}, nullptr, "error,warn"},
      {{{"VKO_LOG", "trace"}}, "[logging]\nlevel = \"error\"\n", "error,warn,info,debug,trace"},
      {{}, "[logging]\nlevel = \"warn\"\n", "error,warn"},
      {{}, "[logging]\nlevel = 3\n", "error"},
      {{}, "[logging]\nlevel = \"verbose\"\n", "error,warn,info"},
      {{}, "logging = \"debug\"\n", "error"},
  };
  for (const auto& c : cases) {
    fs::path home = make_temp_dir("tvko-home");
    if (c.config) write_file(home / ".vko" / "conf" / "app.toml", c.config);
    auto run = run_child(home, c.env, false);
    // Names the last variable of the case, so a failure message tells which row broke.
    std::string label = c.env.empty() ? "" : c.env.back().first + "=" + c.env.back().second;
    EXPECT_EQ(levels_for(run.file, "agent::agent"), c.levels) << label << " / " << (c.config ? c.config : "");
    fs::remove_all(home);
  }
}

TEST(InitTracing, TargetsFormatsAndSecondCall) {
  fs::path home = make_temp_dir("tvko-home");
  auto run = run_child(home, {{"VKO_LOG", "debug"}});
  EXPECT_EQ(levels_for(run.file, "agent::agent"), "error,warn,info,debug");
  EXPECT_EQ(levels_for(run.file, "react::engine"), "error,warn,info,debug");
  EXPECT_EQ(levels_for(run.file, "bus::session"), "error,warn,info,debug");
  EXPECT_EQ(levels_for(run.file, "tvko_native::bus"), "error,warn,info,debug");
  EXPECT_EQ(levels_for(run.file, "config::loader"), "");
  EXPECT_EQ(levels_for(run.file, "logging"), "");
  EXPECT_EQ(levels_for(run.file, "zenoh"), "");
  EXPECT_EQ(run.file.find("[TEST]"), std::string::npos);
  // The first logger stays and keeps writing.
  EXPECT_NE(run.file.find("after second"), std::string::npos);
  // The second set-up reports its failure on standard error and changes nothing else. Comparing
  // the whole stream also shows that nothing else was printed there.
  EXPECT_EQ(run.err, "logging: failed to init logger: Logger initialization failed\n");
  auto lines = lines_of(run.file);
  ASSERT_FALSE(lines.empty());
  // The file uses the short format, with the base name of the source; the console check below
  // expects the full path.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ERROR \[agent::agent\] x\.cpp:10 rec agent::agent error)")))
      << lines[0];
  // Console: the pretty form, each record followed by an empty line.
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(🕒 \d\d:\d\d:\d\d\.\d{3} │ ERROR │ /src/x\.cpp:10\nrec agent::agent error\n\n)")))
      << run.out.substr(0, 200);
  EXPECT_EQ(run.out.find("config::loader"), std::string::npos);
  // Records of the logging macros name their source by its path within the project.
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(│ ERROR │ tests/cpp/logging/setup_test\.cpp:\d+\nfrom the macro\n)")))
      << run.out;
  EXPECT_TRUE(std::regex_search(run.file, std::regex(R"(\[agent::agent\] setup_test\.cpp:\d+ from the macro)")));
  fs::remove_all(home);
}

TEST(InitTracing, UnparsableConfigFilePrintsLoaderLine) {
  fs::path home = make_temp_dir("tvko-home");
  // Two config files, one valid and one broken: the broken one is reported, and the level from the
  // valid one still applies.
  write_file(home / ".vko" / "conf" / "a.toml", "[logging]\nlevel = \"warn\"\n");
  write_file(home / ".vko" / "conf" / "b.json", "{\"secret\": hunter2");
  auto run = run_child(home, {}, false);
  std::string path = (home / ".vko" / "conf" / "b.json").string();
  // rfind with position 0 tests for a prefix only, which leaves the parser's own wording after it
  // open.
  EXPECT_EQ(run.err.rfind("Failed to parse config file '" + path + "': JSON error: ", 0), 0u) << run.err;
  // The message must not quote the file's content, as a config file can hold secrets.
  EXPECT_EQ(run.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(levels_for(run.file, "agent::agent"), "error,warn");
  fs::remove_all(home);
}

TEST(InitTracing, NoHomeOrNoLogDirectoryInstallsNothing) {
  // HOME names a regular file: the log directory cannot be made.
  fs::path root = make_temp_dir("tvko-home");
  // Creating a directory below a regular file fails, so the set-up cannot make its log directory.
  // Both calls of it must then stay silent, and no console output may appear either, although the
  // level is "debug".
  write_file(root / "file", "x");
  auto run = run_child(root / "file", {{"VKO_LOG", "debug"}});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  fs::remove_all(root);
}

}  // namespace
