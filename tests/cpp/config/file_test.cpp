/*
 * Runs real files through ConfigLoader::load_file_sync and checks both outcomes: the JSON value a
 * good file becomes, and the error kind, error text and stderr line a bad one leaves. The fixture
 * gives each test its own temporary tree, put() writes a file into it, and the returned path goes
 * to the loader. Where stderr matters, a StderrCapture is opened just before the load and read
 * before the assertions. Tables of cases cover parsing, nesting limits and the hiding of file
 * content; the last tests cover the order of the file checks and the merging of a bare array.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/loader.hpp"
#include "config/parse.hpp"
#include "cpp/config/support.hpp"

namespace {

using config::ConfigError;
using config::ConfigLoader;
using core::json::Value;
using testsupport::StderrCapture;
using testsupport::TempEnv;
using testsupport::write_file;
namespace fs = std::filesystem;

// Expected results are written as JSON text and parsed, so comparisons are between values and
// spacing does not matter.
Value J(const char* text) { return Value::parse(text); }

class FileTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no file, HOME setting or working
  // directory carries over from one test to the next.
  TempEnv env;
  // Returns the full path, which the error texts are then expected to repeat. The same file can
  // also be loaded by its bare name, because TempEnv makes work() the current directory.
  std::string put(const std::string& name, const std::string& text) {
    write_file(env.work() / name, text);
    return (env.work() / name).string();
  }
};

TEST_F(FileTest, EachFormatReadsToJson) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // The rows pin conversions that JSON has no direct form for. A TOML date or time becomes an
  // object with one marker key holding its text. In YAML, 0x1F becomes 31, both ~ and a missing
  // value become null, the quoted "123" stays a string, and !!str turns 12 into "12". The largest
  // unsigned 64-bit integer must keep its exact digits, and .inf becomes null.
  const Case cases[] = {
      {"a.json", " {\"b\": [1, -2, 2.5, true, null, \"s\"]}\n", R"({"b":[1,-2,2.5,true,null,"s"]})"},
      {"arr.json", "[1, 2]", "[1,2]"},
      {"a.toml",
       "title = \"t\"\nn = -3\nf = 1.5\nok = true\n[server]\nports = [80, 443]\n[[items]]\nid = 1\n[[items]]\nid = 2\n",
       R"({"title":"t","n":-3,"f":1.5,"ok":true,"server":{"ports":[80,443]},"items":[{"id":1},{"id":2}]})"},
      {"dt.toml", "odt = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27T00:32:00.5-07:00\nld = 1979-05-27\nlt = 07:32:00\n",
       R"({"odt":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},)"
       R"("odt2":{"$__toml_private_datetime":"1979-05-27T00:32:00.5-07:00"},)"
       R"("ld":{"$__toml_private_datetime":"1979-05-27"},"lt":{"$__toml_private_datetime":"07:32:00"}})"},
      {"a.yaml",
       "s: text\nq: \"123\"\ni: 42\nneg: -7\nhex: 0x1F\nf: 2.5\nb: true\nn: ~\nempty:\nlist:\n  - 1\n  - two\nmap: {k: v}\n",
       R"({"s":"text","q":"123","i":42,"neg":-7,"hex":31,"f":2.5,"b":true,"n":null,"empty":null,"list":[1,"two"],"map":{"k":"v"}})"},
      {"scalar.yml", "--- 5\n", "5"},
      {"big.yaml", "u: 18446744073709551615\nstr: !!str 12\ninf: .inf\n", R"({"u":18446744073709551615,"str":"12","inf":null})"},
  };
  for (const auto& c : cases) {
    auto r = ConfigLoader::load_file_sync(put(c.name, c.text));
    // The fatal assertion leaves the test here on failure, so value() is not reached on a result
    // that holds an error.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r.value(), J(c.expected)) << c.name;
  }
}

// A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Nine levels of nine aliases each.
std::string alias_bomb() {
  // a0 holds nine scalars and each later list holds nine aliases of the one before, so a1 stands
  // for 81 scalars and a9 for 9^10, about 3.5 billion. The text itself is only some 520
  // characters, so the size of the input says nothing about the cost of expanding it.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The separator goes before each alias but the first, giving "*a0, *a0" and so on for i = 1.
    for (int j = 0; j < 9; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

// Broken and hostile texts end quickly with an error of their format's kind:
// no deep recursion in a reader, no unbounded allocation, no alias expansion.
TEST_F(FileTest, ParseFailuresByFormat) {
  struct Case {
    const char* name;
    std::string text;
    ConfigError::Kind kind;
    const char* prefix;
  };
  const Case cases[] = {
      {"two.json", "1 2", ConfigError::Kind::Json, "JSON error: trailing characters at line 1 column 3"},
      {"deep.json", std::string(200, '[') + std::string(200, ']'), ConfigError::Kind::Json,
       "JSON error: recursion limit exceeded"},
      {"empty.json", "", ConfigError::Kind::Json, "JSON error: EOF while parsing a value"},
      {"empty.yaml", "", ConfigError::Kind::YamlParse, "YAML parse error: EOF while parsing a value"},
      {"comment.yaml", "# only a comment\n", ConfigError::Kind::YamlParse, "YAML parse error: "},
      {"two.yaml", "a: 1\n---\nb: 2\n", ConfigError::Kind::YamlParse,
       "YAML parse error: deserializing from YAML containing more than one document is not supported"},
      {"broken.yaml", "a: [1, 2\n", ConfigError::Kind::YamlParse, "YAML parse error: "},
      {"cycle.yaml", "a: &x [*x]\n", ConfigError::Kind::YamlParse, "YAML parse error: "},
      {"broken.toml", "a = \n", ConfigError::Kind::TomlParse, "TOML parse error: "},
      {"dotted.toml", "a" + repeat(".a", 30000) + " = 1\n", ConfigError::Kind::TomlParse,
       "TOML parse error: recursion limit exceeded at line 1 column"},
      {"header.toml", "[a" + repeat(".a", 30000) + "]\nx = 1\n", ConfigError::Kind::TomlParse,
       "TOML parse error: recursion limit exceeded at line 1 column"},
      {"arrays.toml", "x = 1\na = " + repeat("[", 30000), ConfigError::Kind::TomlParse,
       "TOML parse error: recursion limit exceeded at line 2 column"},
      {"inline.toml", "a = " + repeat("{b = ", 30000), ConfigError::Kind::TomlParse,
       "TOML parse error: recursion limit exceeded"},
      {"mixed.toml", "[t.u]\na.b = [{c.d = " + repeat("[{e.f.g = ", 100), ConfigError::Kind::TomlParse,
       "TOML parse error: recursion limit exceeded"},
      {"comma.yaml", ",", ConfigError::Kind::YamlParse, "YAML parse error: "},
      {"comma2.yaml", ", a", ConfigError::Kind::YamlParse, "YAML parse error: "},
      {"tagcomma.yaml", "! ,", ConfigError::Kind::YamlParse, "YAML parse error: "},
      {"bomb.yaml", alias_bomb(), ConfigError::Kind::YamlParse, "YAML parse error: repetition limit exceeded"},
      {"deep.yaml", repeat("[", 100000), ConfigError::Kind::YamlParse, "YAML parse error: recursion limit exceeded"},
      {"deepmap.yaml", repeat("{a: ", 100000), ConfigError::Kind::YamlParse,
       "YAML parse error: recursion limit exceeded"},
      // An alias may not carry a deep anchor past the limit either.
      {"deepalias.yaml", "a: &d " + repeat("[", 100) + repeat("]", 100) + "\nb: " + repeat("[", 60) + "*d" +
                             repeat("]", 60) + "\n",
       ConfigError::Kind::YamlParse, "YAML parse error: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    std::string path = put(c.name, c.text);
    // Opened after the file is written and just before the load, so that it holds only what the
    // load prints.
    StderrCapture err;
    auto r = ConfigLoader::load_file_sync(path);
    std::string errors = err.text();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // rfind with start position 0 can match only at the beginning, which makes this a "starts
    // with" check.
    EXPECT_EQ(r.error().display().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().display();
    // Compared in full: one line with the path and the same text as the returned error, and
    // nothing else on stderr.
    EXPECT_EQ(errors, "Failed to parse config file '" + path + "': " + r.error().display() + "\n");
  }
}

// The limits sit where the JSON reader's do: 127 levels pass, 128 fail. The
// scan of TOML is not fooled by dots and brackets inside strings and comments.
TEST_F(FileTest, NestingLimitsMatchTheJsonReader) {
  // Builds the value from the inside out: nested(2) is {"a":{"a":1}}.
  auto nested = [](int levels) {
    Value v = 1;
    for (int i = 0; i < levels; ++i) v = Value{{"a", std::move(v)}};
    return v;
  };
  // "a" followed by 125 times ".a" is a key of 126 parts, hence the 126 nested objects expected
  // below. The failing key has 127 repeats, so 128 parts.
  auto ok = ConfigLoader::load_file_sync(put("ok.toml", "a" + repeat(".a", 125) + " = 1\n"));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok.value(), nested(126));
  auto too = ConfigLoader::load_file_sync(put("too.toml", "a" + repeat(".a", 127) + " = 1\n"));
  EXPECT_FALSE(too.ok());
  // For YAML the two sides of the limit are tested directly: 127 nested lists load and 128 do not.
  auto yaml_ok = ConfigLoader::load_file_sync(put("ok.yaml", repeat("[", 127) + repeat("]", 127)));
  EXPECT_TRUE(yaml_ok.ok()) << yaml_ok.error().display();
  auto yaml_too = ConfigLoader::load_file_sync(put("too.yaml", repeat("[", 128) + repeat("]", 128)));
  EXPECT_FALSE(yaml_too.ok());

  // Each piece holds 300 dots or opening brackets where they do not nest: a basic string, a
  // multi-line string, a literal string, a comment, a comment inside an array, and a quoted table
  // name. A scan that counted them would pass the limit at once. The multi-line string ends in
  // four quotes, the first of which is content and the other three the delimiter.
  std::string text = "s = \"" + repeat(".[{", 300) + "\"\n" + "m = \"\"\"\n" + repeat("a.[", 300) +
                     "\"\"\"\"\n" + "l = '" + repeat(".", 300) + "'\n" + "# " + repeat("[.", 300) + "\n" +
                     "x = [ # " + repeat("[", 300) + "\n  1, 2.5,\n]\n" + "[\"" + repeat(".", 300) + "\".t]\n";
  auto strings = ConfigLoader::load_file_sync(put("strings.toml", text));
  ASSERT_TRUE(strings.ok()) << strings.error().display();
  EXPECT_EQ(strings.value()["x"], J("[1, 2.5]"));
  // The newline right after the opening quotes is not part of the value, while the extra quote
  // before the closing three is.
  EXPECT_EQ(strings.value()["m"], repeat("a.[", 300) + "\"");
}

// Only regular files are read: a FIFO (which would block) or a device (which
// never ends), also behind a symbolic link, fails as unreadable.
TEST_F(FileTest, SpecialFilesAreRefused) {
  // All three names carry a supported extension, so the refusal has to come from the type of the
  // file and not from its format.
  std::string fifo = (env.work() / "pipe.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, env.work() / "link.yaml");
  fs::create_symlink("/dev/zero", env.work() / "zero.toml");
  for (std::string path : {fifo, (env.work() / "link.yaml").string(), (env.work() / "zero.toml").string()}) {
    StderrCapture err;
    auto r = ConfigLoader::load_file_sync(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().display(), "Load error: Failed to read " + path + ": not a regular file");
    EXPECT_EQ(err.text(), "Failed to read config file '" + path + "': not a regular file\n");
  }
}

// A broken file never has its text echoed into the error or onto stderr.
TEST_F(FileTest, ParseErrorsNeverEchoContent) {
  const std::string secret = "hunter2SECRET";
  struct Case {
    const char* name;
    std::string text;
  };
  // The secret is placed where a parser would be tempted to quote it: as a bare word in place of a
  // value, as a table name defined twice, as an unknown alias, inside a date, or in a string just
  // before the invalid escape \q.
  const Case cases[] = {
      {"s1.toml", "api_key = " + secret + "\n"},
      {"s2.toml", "[t]\na = 1\n[t]\n" + secret + " = 2\n"},
      {"s3.toml", "d = 1979-" + secret + "\n"},
      {"s4.toml", "key = \"" + secret + "\\q\"\n"},
      {"s5.toml", "[" + secret + "]\n[" + secret + "]\n"},
      {"s6.yaml", "key: \"" + secret + "\\q\"\n"},
      {"s7.yaml", "key: [" + secret + "\n"},
      {"s8.yaml", "key: *" + secret + "\n"},
      {"s9.json", "{\"api_key\": " + secret + "}"},
      {"s10.json", "{\"api_key\": \"" + secret + "\\q\"}"},
      {"s11.yaml", "%YAML " + secret + "\n--- a\n"},
  };
  for (const auto& c : cases) {
    std::string path = put(c.name, c.text);
    StderrCapture err;
    auto r = ConfigLoader::load_file_sync(path);
    std::string errors = err.text();
    ASSERT_FALSE(r.ok()) << c.name;
    // Searching for the first six characters, "hunter", also catches an echo that was cut short.
    EXPECT_EQ(r.error().display().find(secret.substr(0, 6)), std::string::npos) << c.name << ": " << r.error().display();
    EXPECT_EQ(errors.find(secret.substr(0, 6)), std::string::npos) << c.name;
    EXPECT_EQ(errors.find("hunt"), std::string::npos) << c.name;
    // Hiding the content must not cost the position: the message still has to say at which line
    // the text broke.
    EXPECT_NE(r.error().display().find(" at line "), std::string::npos) << c.name << ": " << r.error().display();
  }
}

TEST(Redact, Reasons) {
  struct Case {
    const char* in;
    const char* out;
  };
  // What may come from the file is cut, and fixed wording stays. Text in single quotes goes,
  // together with the words that depend on it, but the '=' after "expected" is kept because it is
  // the parser's own. The character after "unknown escape character" is dropped too, while tokens
  // in backquotes survive.
  const Case cases[] = {
      {"Error while parsing key-value pair: expected '=', saw 'x'", "Error while parsing key-value pair: expected '='"},
      {"Error while parsing table header: cannot redefine existing table 'secret'",
       "Error while parsing table header: cannot redefine existing table"},
      {"Error while parsing value: 'secret' is not a valid integer", "Error while parsing value"},
      {"unknown escape character: q", "unknown escape character"},
      {"end of map not found", "end of map not found"},
      {"expected `,` or `}`", "expected `,` or `}`"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::parse::redact_reason(c.in), c.out);
}

// The checks run in the order existence, format, reading. Each step below uses a path that passes
// the earlier checks and fails at the next one.
TEST_F(FileTest, FileCheckOrderAndReadFailure) {
  auto missing = ConfigLoader::load_file_sync("nope.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Config file not found: nope.toml");

  // An embedded NUL must not silently name the file before it.
  put("real.json", "{}");
  // The explicit length 14 (9 for real.json, 1 for the NUL, 4 for .txt) keeps the whole name,
  // since a plain literal would end at the NUL. NotFound for a name ending in .txt also shows that
  // existence is checked before the format.
  auto nul = ConfigLoader::load_file_sync(std::string("real.json\0.txt", 14));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ConfigError::Kind::NotFound);
  fs::create_directories(env.work() / "d");
  // The directory d exists, so a path cut at the NUL would load as an empty directory instead of
  // failing.
  auto nul_dir = ConfigLoader::load_directory_sync(std::string("d\0x", 3));
  ASSERT_FALSE(nul_dir.ok());
  EXPECT_EQ(nul_dir.error().kind(), ConfigError::Kind::Io);

  std::string txt = put("plain.txt", "x");
  auto unsupported = ConfigLoader::load_file_sync(txt);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().display(), "Unsupported file format: " + txt);

  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it, so the text is
  // rejected as unreadable (Load) before it reaches the JSON parser.
  std::string bad = put("latin1.json", "\"\xE9\"");
  StderrCapture err;
  auto unreadable = ConfigLoader::load_file_sync(bad);
  std::string errors = err.text();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind(), ConfigError::Kind::Load);
  EXPECT_EQ(unreadable.error().display(), "Load error: Failed to read " + bad + ": stream did not contain valid UTF-8");
  EXPECT_EQ(errors, "Failed to read config file '" + bad + "': stream did not contain valid UTF-8\n");

  // A directory passes the existence check and its name has a supported format, so it fails only
  // when read.
  fs::create_directories(env.work() / "dir.json");
  // A second capture can start here because err.text() has already put fd 2 back.
  StderrCapture err2;
  auto is_dir = ConfigLoader::load_file_sync("dir.json");
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().display().rfind("Load error: Failed to read dir.json: ", 0), 0u);
  EXPECT_EQ(err2.text().rfind("Failed to read config file 'dir.json': ", 0), 0u);
}

TEST_F(FileTest, BareArrayReplacesRunningResult) {
  put("obj.json", R"({"a": 1})");
  put("arr.json", "[1, 2]");
  // First is left out because it would stop at obj.json. With the other strategies an array that
  // meets an object replaces it, even under Accumulate, which joins arrays only when both sides
  // are arrays.
  for (auto strategy : {config::MergeStrategy::Override, config::MergeStrategy::DeepMerge,
                        config::MergeStrategy::Accumulate}) {
    ConfigLoader loader(strategy);
    loader.add_source(config::ConfigSource::file("obj.json"));
    loader.add_source(config::ConfigSource::file("arr.json"));
    EXPECT_EQ(loader.load_sync().value(), J("[1,2]"));
  }
}

}  // namespace
