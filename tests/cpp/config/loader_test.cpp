/*
 * Checks how ConfigLoader turns a list of sources into one JSON value: format detection, the merge
 * functions, the four strategies, caching, directory loading and the discovery of standard
 * directories. Most tests write files into a temporary tree, add sources in a chosen order, load,
 * and compare the value with parsed JSON. The order matters, since later sources win under three
 * strategies and the first success wins under First. Log texts are read through a
 * RecordingBackend, which has to exist before the calls it observes.
 */
#include "config/loader.hpp"

#include <gtest/gtest.h>

#include "cpp/config/support.hpp"

namespace {

using config::ConfigError;
using config::ConfigLoader;
using config::ConfigSource;
using config::MergeStrategy;
using core::json::Value;
using testsupport::RecordingBackend;
using testsupport::StderrCapture;
using testsupport::TempEnv;
using testsupport::write_file;
namespace fs = std::filesystem;

Value J(const char* text) { return Value::parse(text); }

// Reports a failed load without ending the test and then returns a default Value, so that the
// caller's own comparison still runs.
Value load_ok(ConfigLoader& loader) {
  auto r = loader.load_sync();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? r.value() : Value();
}

TEST(ConfigFormat, FromPath) {
  using F = config::ConfigFormat;
  struct Case {
    const char* path;
    std::optional<F> format;
  };
  // Only the part after the last dot counts, in either case. A trailing slash or "/." is ignored,
  // so "x.json/." is still JSON, but ".." names no file. A name that only begins with a dot, such
  // as ".json", has no extension, and an extension that is not valid UTF-8 matches no format.
  const Case cases[] = {
      {"a.toml", F::Toml},      {"a.yaml", F::Yaml},        {"a.yml", F::Yaml},       {"conf.Yml", F::Yaml},
      {"app.JSON", F::Json},    {"dir/x.json", F::Json},    {"x.json/", F::Json},     {"x.json/.", F::Json},
      {"a.b.toml", F::Toml},    {".json", std::nullopt},    {"config", std::nullopt}, {"a.", std::nullopt},
      {"", std::nullopt},       {"/", std::nullopt},        {".", std::nullopt},      {"x.json/..", std::nullopt},
      {"a.txt", std::nullopt},  {"conf.yaml.bak", std::nullopt}, {"a.\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::types::format_from_path(c.path), c.format) << c.path;
}

TEST(ConfigError, Displays) {
  EXPECT_EQ(ConfigError::Io("x").display(), "IO error: x");
  EXPECT_EQ(ConfigError::UnsupportedFormat("p").display(), "Unsupported file format: p");
  EXPECT_EQ(ConfigError::TomlParse("t").display(), "TOML parse error: t");
  EXPECT_EQ(ConfigError::YamlParse("y").display(), "YAML parse error: y");
  EXPECT_EQ(ConfigError::Json("j").display(), "JSON error: j");
  EXPECT_EQ(ConfigError::NotFound("p").display(), "Config file not found: p");
  EXPECT_EQ(ConfigError::Load("m").display(), "Load error: m");
}

TEST(Merge, Functions) {
  // Objects are merged key by key at every depth. Arrays are replaced, and an incoming null
  // overwrites the old value and does not count as absent.
  EXPECT_EQ(ConfigLoader::deep_merge_json(J(R"({"a":{"x":1,"l":[1]},"b":2})"), J(R"({"a":{"y":2,"l":[2]},"b":null})")),
            J(R"({"a":{"x":1,"y":2,"l":[2]},"b":null})"));
  EXPECT_EQ(ConfigLoader::override_merge_json(J(R"({"a":{"x":1}})"), J(R"({"a":5})")), J(R"({"a":5})"));
  // Values of different kinds are not merged: the incoming one replaces the whole.
  EXPECT_EQ(ConfigLoader::deep_merge_json(J(R"({"a":1})"), J("[1]")), J("[1]"));
  // Arrays under the same key are joined, old elements first. Where only one side is an array, as
  // with "s", the incoming value replaces it.
  EXPECT_EQ(ConfigLoader::accumulate_merge_json(J(R"({"a":{"l":[1]},"s":[1]})"), J(R"({"a":{"l":[2,3]},"s":"x"})")),
            J(R"({"a":{"l":[1,2,3]},"s":"x"})"));
  EXPECT_EQ(ConfigLoader::accumulate_merge_json(J("[1]"), J("[2]")), J("[1,2]"));
}

class LoaderTest : public ::testing::Test {
 protected:
  TempEnv env;
  // This is also the current directory, which is why the tests can name their sources by bare
  // relative paths.
  fs::path dir() const { return env.work(); }
};

// The same two files as separate sources, and inside one directory, under
// every strategy.
TEST_F(LoaderTest, StrategyTable) {
  // The two files share the object x and the array l, so the result shows both whether objects are
  // merged and whether arrays are joined or replaced.
  write_file(dir() / "a.json", R"({"x": {"a": 1, "l": [1]}})");
  write_file(dir() / "b.json", R"({"x": {"b": 2, "l": [2]}})");
  write_file(dir() / "both" / "a.json", R"({"x": {"a": 1, "l": [1]}})");
  write_file(dir() / "both" / "b.json", R"({"x": {"b": 2, "l": [2]}})");
  struct Case {
    MergeStrategy strategy;
    const char* files;
    const char* directory;
  };
  // The directory column is the same for each strategy: files inside one directory are deep-merged
  // in name order before the strategy sees them. So Accumulate gives [1,2] for separate sources
  // but [2] for the directory, and First keeps only a.json as a source but takes both files from
  // the directory.
  const Case cases[] = {
      {MergeStrategy::Override, R"({"x":{"a":1,"b":2,"l":[2]}})", R"({"x":{"a":1,"b":2,"l":[2]}})"},
      {MergeStrategy::DeepMerge, R"({"x":{"a":1,"b":2,"l":[2]}})", R"({"x":{"a":1,"b":2,"l":[2]}})"},
      {MergeStrategy::Accumulate, R"({"x":{"a":1,"b":2,"l":[1,2]}})", R"({"x":{"a":1,"b":2,"l":[2]}})"},
      {MergeStrategy::First, R"({"x":{"a":1,"l":[1]}})", R"({"x":{"a":1,"b":2,"l":[2]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(config::types::strategy_name(c.strategy)));
    ConfigLoader files(c.strategy);
    files.add_source(ConfigSource::file("a.json"));
    files.add_source(ConfigSource::file("b.json"));
    EXPECT_EQ(load_ok(files), J(c.files));
    ConfigLoader directory(c.strategy);
    directory.add_source(ConfigSource::directory("both"));
    EXPECT_EQ(load_ok(directory), J(c.directory));
  }
}

TEST_F(LoaderTest, FailedSourcesAreSkippedAndAllFailedIsLoadError) {
  write_file(dir() / "good.json", R"({"k": 1})");
  for (auto strategy : {MergeStrategy::Override, MergeStrategy::DeepMerge, MergeStrategy::First,
                        MergeStrategy::Accumulate}) {
    ConfigLoader loader(strategy);
    // The missing file comes first on purpose: under First, a source that fails must not count as
    // the first one.
    loader.add_source(ConfigSource::file("missing.json"));
    loader.add_source(ConfigSource::file("good.json"));
    EXPECT_EQ(load_ok(loader), J(R"({"k":1})"));

    ConfigLoader failing(strategy);
    failing.add_source(ConfigSource::file("missing.json"));
    auto r = failing.load_sync();
    ASSERT_FALSE(r.ok());
    // Having sources that all fail is an error, unlike having no sources, which gives an empty
    // object. The failure is not cached, so a later load tries again.
    EXPECT_EQ(r.error().display(), "Load error: 所有配置源均加载失败");
    EXPECT_FALSE(failing.cached());
  }
}

TEST_F(LoaderTest, EmptyLoaderReturnsEmptyObjectCachedWithWarning) {
  RecordingBackend logs;
  ConfigLoader loader(MergeStrategy::Override);
  EXPECT_EQ(load_ok(loader), Value::object());
  EXPECT_TRUE(loader.cached());
  auto recs = logs.records();
  // A fatal check, because the lines below index three records.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "开始加载配置（同步），策略: override");
  EXPECT_EQ(recs[1].message, "配置源数量: 0");
  EXPECT_EQ(recs[2].level, core::log::Level::Warn);
  EXPECT_EQ(recs[2].message, "未指定任何配置源，返回空配置");
  for (const auto& r : recs) EXPECT_EQ(r.target, "config::loader");
  // Cached: the second load logs nothing.
  EXPECT_EQ(load_ok(loader), Value::object());
  EXPECT_EQ(logs.records().size(), 3u);
}

TEST_F(LoaderTest, CacheHoldsUntilSourcesChangeOrCleared) {
  write_file(dir() / "c.json", R"({"v": 1})");
  ConfigLoader loader(MergeStrategy::Override);
  loader.add_source(ConfigSource::file("c.json"));
  EXPECT_EQ(load_ok(loader), J(R"({"v":1})"));
  // The file has changed but the loader does not look at it again, so the next load still returns
  // version 1.
  write_file(dir() / "c.json", R"({"v": 2})");
  EXPECT_EQ(load_ok(loader), J(R"({"v":1})"));
  loader.clear_cache();
  EXPECT_EQ(load_ok(loader), J(R"({"v":2})"));
  write_file(dir() / "c.json", R"({"v": 3})");
  // Adding a source also drops the cache. The result has v = 3 and not 2, which shows that the
  // file was read again and not just merged with the old result.
  loader.add_source(ConfigSource::inline_value(J(R"({"w": true})")));
  EXPECT_EQ(load_ok(loader), J(R"({"v":3,"w":true})"));
}

TEST_F(LoaderTest, FailureLogTextsPerStrategy) {
  struct Case {
    MergeStrategy strategy;
    const char* text;
  };
  // First and Override log that the next source is tried, DeepMerge and Accumulate that this one
  // is skipped.
  const Case cases[] = {
      {MergeStrategy::First, "加载配置源失败: Config file not found: nope.json, 尝试下一个"},
      {MergeStrategy::Override, "加载配置源失败: Config file not found: nope.json, 尝试下一个"},
      {MergeStrategy::DeepMerge, "加载配置源失败: Config file not found: nope.json, 跳过"},
      {MergeStrategy::Accumulate, "加载配置源失败: Config file not found: nope.json, 跳过"},
  };
  for (const auto& c : cases) {
    RecordingBackend logs;
    ConfigLoader loader(c.strategy);
    loader.add_source(ConfigSource::file("nope.json"));
    // An empty inline object lets the load succeed, as with only the missing file it would end in
    // an error.
    loader.add_source(ConfigSource::inline_value(J("{}")));
    load_ok(loader);
    auto msgs = logs.messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), c.text), msgs.end()) << c.text;
  }
}

TEST_F(LoaderTest, DirectoryKeepsOnlyFormattedRegularFilesSorted) {
  // The number prefixes fix the merge order: 20-over.Yml comes after 10-base.yaml, so its a = 2
  // wins while list is kept. The skipped entries carry a = 3, 4 and 5, so a wrongly accepted one
  // could show up in the result.
  fs::path d = dir() / "conf";
  write_file(d / "10-base.yaml", "a: 1\nlist: [1]\n");
  write_file(d / "20-over.Yml", "a: 2\n");
  write_file(d / "30-skip.yaml.bak", "a: 3\n");
  write_file(d / "40-notes.txt", "a: 4\n");
  write_file(d / "sub.json" / "inner.json", R"({"a": 5})");  // a directory named like a file
  write_file(d / "50-bad.json", "{oops");
  write_file(d / "other" / "x", "");
  // The link is followed to a regular file, but the format comes from the link's own name.
  fs::create_symlink(d / "10-base.yaml", d / "60-link.toml");  // points at YAML text: a TOML error
  RecordingBackend logs;
  StderrCapture err;
  auto r = ConfigLoader::load_directory_sync(d.string());
  // The two files that fail to parse are reported and left out; they do not fail the directory as
  // a whole.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), J(R"({"a":2,"list":[1]})"));
  std::string errors = err.text();
  EXPECT_NE(errors.find("Failed to parse config file '" + (d / "50-bad.json").string() + "': JSON error: "),
            std::string::npos);
  EXPECT_NE(errors.find("Failed to parse config file '" + (d / "60-link.toml").string() + "': TOML parse error: "),
            std::string::npos);
  auto msgs = logs.messages();
  // The rest of the message after the prefix is the parser's wording, so only its beginning is
  // compared.
  bool skipped = std::any_of(msgs.begin(), msgs.end(), [&](const std::string& m) {
    return m.rfind("跳过文件 \"" + (d / "50-bad.json").string() + "\": JSON error: ", 0) == 0;
  });
  EXPECT_TRUE(skipped);
}

TEST_F(LoaderTest, DirectoryErrors) {
  auto missing = ConfigLoader::load_directory_sync("no-such-dir");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(missing.error().display().rfind("IO error: ", 0), 0u);
  // A directory without usable files is a success with an empty object; only one that cannot be
  // read is an error.
  fs::create_directories(dir() / "empty");
  EXPECT_EQ(ConfigLoader::load_directory_sync("empty").value(), Value::object());
}

TEST_F(LoaderTest, FirstWithEmptyDiscoveredDirectoryHidesLaterSources) {
  // The directory exists but holds nothing, so it loads successfully as an empty object. First
  // stops at that success and never reaches the inline source added after it.
  fs::create_directories(env.home() / ".vko" / "conf");
  ConfigLoader loader(MergeStrategy::First);
  loader.discover_locations();
  loader.add_source(ConfigSource::inline_value(J(R"({"later": 1})")));
  EXPECT_EQ(load_ok(loader), Value::object());
}

TEST_F(LoaderTest, DiscoveryFindsStandardDirectoriesInOrder) {
  write_file(env.home() / ".vko" / "conf" / "a.json", R"({"l": [1], "who": "home"})");
  write_file(env.home() / ".config" / "vko" / "conf" / "b.toml", "l = [2]\nwho = \"xdg\"\n");
  write_file(dir() / "vko" / "conf" / "c.yaml", "l: [3]\n");
  RecordingBackend logs;
  ConfigLoader loader(MergeStrategy::Accumulate);
  loader.discover_locations();
  const auto& sources = loader.sources();
  // This must be fatal: with fewer than three sources the unsigned subtraction below would wrap
  // around.
  ASSERT_GE(sources.size(), 3u);
  auto path_of = [](const ConfigSource& s) { return std::get<ConfigSource::Directory>(s.kind).path; };
  // Counting from the end skips a possible system directory at the front: with four sources, off
  // is 1.
  std::size_t off = sources.size() - 3;  // /etc/vko/conf may exist on the machine
  EXPECT_EQ(path_of(sources[off]), (env.home() / ".vko/conf").string());
  EXPECT_EQ(path_of(sources[off + 1]), (env.home() / ".config/vko/conf").string());
  EXPECT_EQ(path_of(sources[off + 2]), "./vko/conf");
  auto msgs = logs.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "发现配置目录: " + (env.home() / ".vko/conf").string()), msgs.end());
  auto once = load_ok(loader);
  // A scalar is replaced even under Accumulate, so the later of the two directories that set it
  // wins.
  EXPECT_EQ(once["who"], "xdg");
  // Discovering again appends the same directories: arrays double up.
  loader.discover_locations();
  EXPECT_FALSE(loader.cached());
  auto twice = load_ok(loader);
  // The sizes are compared as a ratio because a system directory may add elements. Without one, l
  // goes from [1,2,3] to six elements.
  EXPECT_EQ(twice["l"].size(), 2 * once["l"].size());
}

TEST_F(LoaderTest, DiscoverySkipsMissingDirectories) {
  RecordingBackend logs;
  ConfigLoader loader(MergeStrategy::Override);
  loader.discover_locations();
  // The log names the skipped paths, with the home directory already expanded and the local one
  // left relative.
  auto msgs = logs.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "跳过不存在的配置目录: " + (env.home() / ".vko/conf").string()),
            msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "跳过不存在的配置目录: ./vko/conf"), msgs.end());
}

TEST(Home, ExpandHome) {
  // Sets HOME to a known directory first, since the expected values below are built from it.
  TempEnv env;
  EXPECT_EQ(config::loader::expand_home("~"), env.home().string());
  EXPECT_EQ(config::loader::expand_home("~/x"), (env.home() / "x").string());
  // A tilde is expanded only when it is the whole path or is followed by a slash; another user's
  // home and a tilde later in the path stay as written.
  EXPECT_EQ(config::loader::expand_home("~user/x"), "~user/x");
  EXPECT_EQ(config::loader::expand_home("/a/~"), "/a/~");
}

}  // namespace
