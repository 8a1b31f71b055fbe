/*
 * Checks the two line formats and the target filter against tables of exact expected results. The
 * format tests share a fixture that pins the process time zone to UTC and a fixed instant, so the
 * printed digits do not depend on the machine. Each case hands the formatter an empty string to
 * fill and compares the whole text. The filter tests need no fixture: they turn a level name into
 * filter text, parse it and query the result by level and target.
 */
#include "logging/format.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "logging/filter.hpp"

namespace {

using core::log::Level;
using logging::format::Clock;
using logging::format::LineRecord;

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old zone is copied into a string because the pointer from getenv may not survive the
    // setenv below.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // An empty old_tz_ means there was no zone to put back, so the variable is removed instead of
    // being set to nothing.
    if (old_tz_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_tz_.c_str(), 1);
    }
    ::tzset();
  }
  // 2025-01-02 03:04:05.123 UTC
  static Clock::time_point stamp() {
    std::tm tm{};
    // tm_year counts from 1900, so 125 is 2025; tm_mon counts from 0, so 0 is January. timegm
    // reads the fields as UTC, and the milliseconds are added afterwards because std::tm has no
    // field for them.
    tm.tm_year = 125;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    return Clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(123);
  }
  std::string old_tz_;
};

TEST_F(FormatTest, ShortFormat) {
  struct Case {
    LineRecord record;
    const char* line;
  };
  // Only the last path component is printed: "rel/x.cpp" gives "x.cpp", and a trailing "/." is
  // ignored. A path ending in ".." has no file name and is printed whole. The level is not padded
  // here.
  const Case cases[] = {
      {{Level::Info, "react::engine", "/src/react/F", 42, "[ReActEngine] step 1"},
       "[2025-01-02 03:04:05] INFO [react::engine] F:42 [ReActEngine] step 1"},
      {{Level::Warn, "bus", "rel/x.cpp", 7, "m"}, "[2025-01-02 03:04:05] WARN [bus] x.cpp:7 m"},
      {{Level::Error, std::nullopt, std::nullopt, std::nullopt, "no origin"},
       "[2025-01-02 03:04:05] ERROR [] unknown:0 no origin"},
      {{Level::Trace, "t", "a/b/..", 1, "x"}, "[2025-01-02 03:04:05] TRACE [t] a/b/..:1 x"},
      {{Level::Debug, "t", "dir/file.cpp/.", 3, "x"}, "[2025-01-02 03:04:05] DEBUG [t] file.cpp:3 x"},
  };
  for (const auto& c : cases) {
    std::string out;
    logging::format::short_format(out, stamp(), c.record);
    EXPECT_EQ(out, c.line);
  }
}

TEST_F(FormatTest, PrettyStdout) {
  struct Case {
    LineRecord record;
    const char* text;
  };
  // The level is padded to five columns, the path stays whole and the target is left out. A
  // message that parses as JSON is reprinted indented with sorted keys, and a bare number counts:
  // " 42 " becomes a JSON block, "x 42" stays text.
  const Case cases[] = {
      {{Level::Info, "agent", "/src/agent/a.cpp", 9, "hello"}, "🕒 03:04:05.123 │ INFO  │ /src/agent/a.cpp:9\nhello\n"},
      {{Level::Error, "agent", std::nullopt, std::nullopt, "x 42"}, "🕒 03:04:05.123 │ ERROR │ unknown:0\nx 42\n"},
      {{Level::Warn, "agent", "f", 1, R"({"b":1,"a":[1]})"},
       "🕒 03:04:05.123 │ WARN  │ f:1\n📦 JSON:\n{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}\n"},
      {{Level::Debug, "agent", "f", 1, " 42 "}, "🕒 03:04:05.123 │ DEBUG │ f:1\n📦 JSON:\n42\n"},
      {{Level::Trace, "agent", "f", 1, "{}"}, "🕒 03:04:05.123 │ TRACE │ f:1\n📦 JSON:\n{}\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    logging::format::pretty_stdout(out, stamp(), c.record);
    EXPECT_EQ(out, c.text);
  }
}

TEST(Filter, TargetsAndLevels) {
  using logging::filter::Filter;
  auto f = Filter::parse(logging::filter::filter_text("debug"));
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  };
  // A target outside the filter's list is refused even at Error, as "zenoh::net" shows.
  const Case cases[] = {
      {Level::Debug, "agent::agent::agentic", true}, {Level::Trace, "agent", false},
      {Level::Error, "react::engine", true},          {Level::Debug, "bus::session", true},
      {Level::Info, "tvko_native::bus", true},       {Level::Error, "config::loader", false},
      {Level::Error, "logging", false},              {Level::Error, "zenoh::net", false},
      {Level::Error, "other", false},                {Level::Error, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.target;
  auto err = Filter::parse(logging::filter::filter_text("error"));
  EXPECT_TRUE(err.enabled(Level::Error, "react::telemetry"));
  EXPECT_FALSE(err.enabled(Level::Warn, "react::telemetry"));
}

TEST(Filter, NormalizeLevel) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the exact lower-case names pass through; other spellings, padding or a per-target
  // directive fall back to "info".
  const Case cases[] = {{"error", "error"}, {"warn", "warn"},   {"info", "info"},       {"debug", "debug"},
                        {"trace", "trace"}, {"Debug", "info"},  {"DEBUG", "info"},      {"bus=trace", "info"},
                        {" warn", "info"},  {"", "info"},       {"warning", "info"}};
  for (const auto& c : cases) EXPECT_EQ(logging::filter::normalize_level(c.in), c.out) << c.in;
}

}  // namespace
