/*
 * Checks the JSON reader, writer, conversions and error texts against exact strings, since callers
 * see those strings as they are. One input is often sent through several reading modes: into a
 * sorted Value, an insertion-ordered Record, a tree of nodes with positions, or only the heads of
 * listed members. A failing input must give the same message, line and column in the modes
 * compared, and an accepted one is mostly judged by the text written back. The later tests build
 * on this: typed conversions and field access report errors without a position from a Value, and
 * with one from a parsed tree.
 */
#include "core/json.hpp"
#include "core/json_tree.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using core::json::Error;
using core::json::Record;
using core::json::Value;
namespace json = core::json;

// Expected failure for one input. Lines count from 1. Columns count characters read on the current
// line, so column 0 means nothing on that line has been read yet.
struct ErrCase {
  std::string input;
  std::string message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonParse, ErrorsCarryMessageAndPosition) {
  const ErrCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"x", "expected value", 1, 1},
      {"abc", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"Infinity", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"tru", "EOF while parsing a value", 1, 3},
      {"fals3", "expected ident", 1, 5},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[,1]", "expected value", 1, 2},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"ab\\", "EOF while parsing a string", 1, 4},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12\"", "EOF while parsing a string", 1, 6},
      {"\"\\u12G4\"", "invalid escape", 1, 7},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uD800", "EOF while parsing a string", 1, 7},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"\"\xC3\"", "invalid unicode code point", 1, 3},
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},  // encoded surrogate
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"-Infinity", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+x", "invalid number", 1, 4},
      {".5", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"[1e999999999999]", "number out of range", 1, 13},
      {"-1e999999999999", "number out of range", 1, 13},
      {"1 2", "trailing characters", 1, 3},
      {"{}x", "trailing characters", 1, 3},
      {"[1]\n\n  x", "trailing characters", 3, 3},
      {"{\n  \"a\": x\n}", "expected value", 2, 8},
      {"[\"é\" x]", "expected `,` or `]`", 1, 6},  // columns count characters
      {"[\"é\",\n\"€😀\" x]", "expected `,` or `]`", 2, 6},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.input);
    ASSERT_FALSE(r.ok()) << "input: " << c.input;
    EXPECT_EQ(r.error().message, c.message) << "input: " << c.input;
    EXPECT_EQ(r.error().line, c.line) << "input: " << c.input;
    EXPECT_EQ(r.error().column, c.column) << "input: " << c.input;
    // The record and tree modes share the grammar.
    auto rr = json::parse_record(c.input);
    ASSERT_FALSE(rr.ok()) << "input: " << c.input;
    // The display text holds message, line and column together, so this one comparison covers what
    // the three checks above did for the first mode.
    EXPECT_EQ(rr.error().display(), r.error().display());
    auto tr = json::parse_tree(c.input);
    ASSERT_FALSE(tr.ok()) << "input: " << c.input;
    EXPECT_EQ(tr.error().display(), r.error().display());
  }
}

// Reader errors carry a position and show it; an error made by a helper has none, and its display
// then leaves out the "at line" part altogether.
TEST(JsonParse, DisplayWithAndWithoutPosition) {
  EXPECT_EQ(json::parse("x").error().display(), "expected value at line 1 column 1");
  EXPECT_EQ(json::parse("").error().display(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(json::missing_field("ok").display(), "missing field `ok`");
}

// Builds text nested depth levels deep: nested(2, '[') is [[]] and nested(2, '{') is
// {"k":{"k":1}}. The innermost object needs a value after its colon, so 1 stands there when inner
// is empty. For arrays inner is not used.
std::string nested(int depth, char open, const std::string& inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
  if (open == '{') s += inner.empty() ? "1" : inner;
  for (int i = 0; i < depth; ++i) s += open == '[' ? ']' : '}';
  return s;
}

TEST(JsonParse, NestingLimit) {
  // 127 levels read; the 128th level is refused where it opens.
  for (char open : {'[', '{'}) {
    EXPECT_TRUE(json::parse(nested(127, open)).ok()) << open;
    auto r = json::parse(nested(128, open));
    ASSERT_FALSE(r.ok()) << open;
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
  }
  EXPECT_EQ(json::parse(nested(128, '[')).error().display(), "recursion limit exceeded at line 1 column 128");
  // These brackets are never closed, yet the result equals that of the closed text above. The
  // limit is therefore met at the 128th opening bracket, before the reader could notice the early
  // end of input.
  EXPECT_EQ(json::parse(std::string(129, '[')).error().display(), "recursion limit exceeded at line 1 column 128");
  // Mixed nesting counts both kinds.
  std::string mixed;
  // Each unit is 6 characters and opens two levels. After 63 units there are 126 levels and 378
  // columns; the next bracket at column 379 is level 127 and the brace at column 380 is level 128,
  // which is refused.
  for (int i = 0; i < 64; ++i) mixed += "[{\"a\":";
  EXPECT_EQ(json::parse(mixed).error().display(), "recursion limit exceeded at line 1 column 380");
  // The deepest accepted value survives a write and re-read.
  auto deep = json::parse(nested(127, '['));
  ASSERT_TRUE(deep.ok());
  // The helper's text has no spaces, so it is already in the compact form and can be compared
  // directly.
  EXPECT_EQ(json::to_string(*deep), nested(127, '['));
}

// Repeats each unit 100000 times, for up to 200000 levels. A reader that went one call deeper per
// level without checking the limit first could run out of stack here instead of returning an
// error.
TEST(JsonParse, VeryDeepInputFailsCleanly) {
  for (const std::string unit : {"[", "{\"a\":", "[{\"a\":"}) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += unit;
    auto r = json::parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    auto rr = json::parse_record(text);
    ASSERT_FALSE(rr.ok());
  }
}

// The kind of a number follows from its spelling and size: whole numbers from 0 up are unsigned,
// negative ones signed, and anything with a fraction or exponent is a double. The first two inputs
// are the largest unsigned and the smallest signed 64-bit values, so the inputs one step further
// out, below, must change kind.
TEST(JsonParse, NumberKinds) {
  auto u = json::parse("18446744073709551615");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->is_number_unsigned());
  EXPECT_EQ(u->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());

  auto i = json::parse("-9223372036854775808");
  ASSERT_TRUE(i.ok());
  EXPECT_TRUE(i->is_number_integer() && !i->is_number_unsigned());
  EXPECT_EQ(i->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());

  EXPECT_TRUE(json::parse("0")->is_number_unsigned());
  EXPECT_TRUE(json::parse("-1")->is_number_integer());
  EXPECT_EQ(json::parse("-1")->get<std::int64_t>(), -1);

  // Beyond the 64-bit ranges, integers read as doubles.
  auto big = json::parse("18446744073709551616");
  ASSERT_TRUE(big->is_number_float());
  EXPECT_DOUBLE_EQ(big->get<double>(), 18446744073709551616.0);
  auto small = json::parse("-9223372036854775809");
  ASSERT_TRUE(small->is_number_float());
  EXPECT_DOUBLE_EQ(small->get<double>(), -9223372036854775809.0);
  auto huge = json::parse("123456789012345678901234567890");
  ASSERT_TRUE(huge->is_number_float());
  EXPECT_DOUBLE_EQ(huge->get<double>(), 1.2345678901234568e29);

  // An integer cannot hold the sign of negative zero, so "-0" becomes a double. The sign bit is
  // tested because -0.0 == 0.0 holds and a plain comparison would not notice a lost sign.
  auto negzero = json::parse("-0");
  ASSERT_TRUE(negzero->is_number_float());
  EXPECT_TRUE(std::signbit(negzero->get<double>()));

  EXPECT_DOUBLE_EQ(json::parse("1.5")->get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(json::parse("1e2")->get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(json::parse("-2.5E-3")->get<double>(), -0.0025);
  EXPECT_DOUBLE_EQ(json::parse("0.1")->get<double>(), 0.1);
  // The exponent alone makes this a double, although its value, 100, is whole.
  EXPECT_TRUE(json::parse("1e2")->is_number_float());
  // Underflow reads as zero.
  EXPECT_EQ(json::parse("1e-400")->get<double>(), 0.0);
  // A zero mantissa stays zero whatever the exponent, so this reads, while 1e999999999999 is out
  // of range. The reader cannot refuse a number for the length of its exponent alone.
  EXPECT_EQ(json::parse("0e999999999999")->get<double>(), 0.0);
  // Written text is compared here because it shows the sign that survives underflow: -1e-400
  // becomes -0.0, which compares equal to 0.0 as a number.
  EXPECT_EQ(json::to_string(*json::parse("[0.0e999999999999,1e-99999999999,-1e-400]")), "[0.0,0.0,-0.0]");
}

TEST(JsonParse, StringsAndEscapes) {
  // In the raw literals the backslashes reach the JSON reader untouched, so it is the reader, not
  // the C++ compiler, that decodes them.
  EXPECT_EQ(json::parse(R"("\"\\\/\b\f\n\r\t")")->get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(json::parse(R"("\u00e9\u20AC")")->get<std::string>(), "é€");
  // The two escapes are one surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, a single
  // character of four UTF-8 bytes.
  EXPECT_EQ(json::parse(R"("\ud83d\ude00")")->get<std::string>(), "😀");
  // The expected string is built with a length, since a literal holding only a NUL would convert
  // to an empty string.
  EXPECT_EQ(json::parse(R"("\u0000")")->get<std::string>(), std::string(1, '\0'));
  // Byte 0x7F may stand unescaped in a string; the control character error covers only U+0000 to
  // U+001F.
  EXPECT_EQ(json::parse("\"é😀\x7f\"")->get<std::string>(), "é😀\x7f");
  // Escapes in keys are decoded before the key is stored, so the member is found under its plain
  // name.
  EXPECT_EQ(json::parse(R"({"k\u0041":1})")->contains("kA"), true);
}

// Space, tab, carriage return and newline are skipped between tokens and around the document.
// Whitespace after the last brace does not count as trailing characters.
TEST(JsonParse, WhitespaceAndLiterals) {
  auto v = json::parse(" \t\r\n{ \"a\" : [ true , false , null ] }\n ");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::to_string(*v), R"({"a":[true,false,null]})");
}

TEST(JsonParse, DuplicateKeysKeepTheLastValue) {
  // A Value writes its keys sorted, so this shows only which value won, not where the key stood.
  EXPECT_EQ(json::to_string(*json::parse(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // The record form keeps the first place of the key.
  EXPECT_EQ(json::to_string(*json::parse_record(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
}

// A Value sorts keys by their UTF-8 bytes: Z (0x5A), alpha (0x61), zeta (0x7A), then é (0xC3). A
// Record writes them as they came in, so its output equals the input text.
TEST(JsonWrite, KeyOrder) {
  const std::string text = R"({"zeta":1,"alpha":{"y":null,"x":[3,2,1]},"é":0,"Z":true})";
  EXPECT_EQ(json::to_string(*json::parse(text)), R"({"Z":true,"alpha":{"x":[3,2,1],"y":null},"zeta":1,"é":0})");
  EXPECT_EQ(json::to_string(*json::parse_record(text)), text);
  // The same order rule holds for a Record filled by hand: it becomes an object at the first key,
  // and the later keys follow in the order they are assigned.
  Record r;
  r["method"] = "tool/list";
  r["task"] = nullptr;
  r["args"] = Value::object();
  EXPECT_EQ(json::to_string(r), R"({"method":"tool/list","task":null,"args":{}})");
}

TEST(JsonWrite, Numbers) {
  // A whole double keeps ".0", so it reads back as a double and not as an integer. Plain notation
  // runs from 0.00001 up to below 1e16; outside that range the exponent form is used, as for
  // 0.000001, written 1e-6. The digits are the fewest that read back to the same double, which is
  // why 0.1 + 0.2 needs 17 of them. JSON has no spelling for NaN or infinity, so both become null.
  const std::pair<Value, std::string> cases[] = {
      {Value(1.0), "1.0"},
      {Value(0.7), "0.7"},
      {Value(-0.0), "-0.0"},
      {Value(0.0), "0.0"},
      {Value(2.5), "2.5"},
      {Value(123.456), "123.456"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(1.5e17), "1.5e17"},
      {Value(12345678901234567890.0), "1.2345678901234567e19"},
      {Value(1e300), "1e300"},
      {Value(1.7976931348623157e308), "1.7976931348623157e308"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "0.00001"},
      {Value(0.000001), "1e-6"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(-3.25e-10), "-3.25e-10"},
      {Value(5e-324), "5e-324"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(42), "42"},
      {Value(-42), "-42"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::to_string(v), text) << text;
}

TEST(JsonWrite, NumbersRoundTrip) {
  // These texts are already as the writer would write them. 9007199254740993 is 2^53 + 1, which no
  // double can hold, so it would change if integers passed through a double on the way.
  for (const std::string text :
       {"18446744073709551615", "-9223372036854775808", "0", "-1", "1.0", "-0.0", "0.1", "1e-7", "1.7976931348623157e308",
        "5e-324", "9007199254740993"}) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(json::to_string(*v), text);
  }
  // Doubles written and re-read are the same bits.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3 * 1e-300, 6.02214076e23, 4.9406564584124654e-324, 1e21, 1e22}) {
    auto v = json::parse(json::to_string(Value(d)));
    ASSERT_TRUE(v.ok());
    // Exact equality is meant: EXPECT_DOUBLE_EQ would let through a result a few units off in the
    // last place.
    EXPECT_EQ(v->get<double>(), d);
  }
}

TEST(JsonWrite, StringEscapes) {
  // The length must be given because the text holds a NUL, which would otherwise end it. It counts
  // bytes, not characters: é takes two and the emoji four, making 25. The slash and byte 0x7F are
  // expected to come out unescaped.
  EXPECT_EQ(json::to_string(Value(std::string("a\"b\\c/d\n\t\r\b\f\x01\x1f\x7f é 😀\0z", 25))),
            "\"a\\\"b\\\\c/d\\n\\t\\r\\b\\f\\u0001\\u001f\x7f é 😀\\u0000z\"");
  // Bytes that are not UTF-8 are written as U+FFFD, so the output stays valid.
  EXPECT_EQ(json::to_string(Value(std::string("a\xff" "b\xC3"))), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  // Keys are escaped the same way.
  Value o;
  o["q\"k\n"] = 1;
  EXPECT_EQ(json::to_string(o), R"({"q\"k\n":1})");
}

// The text writer emits JSON call by call, placing the commas and colons itself, with no tree
// built for the whole document. The result must equal what to_string gives for the same data.
TEST(JsonWrite, TextWriterMatchesTheTreeWriter) {
  using core::json::TextWriter;
  // The text is compared while the writer still exists, so it must be complete in this string
  // after the last end_object, without waiting for a destructor.
  std::string out;
  TextWriter w(out);
  w.begin_object();
  w.key("z");
  w.begin_array();
  w.end_array();
  w.key("a\n");
  w.begin_array();
  w.u64(18446744073709551615ull);
  w.i64(-5);
  w.f64(0.1);
  w.f64(std::nan(""));
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  // A whole Value can be put in the middle of the stream. It is written with sorted keys, a before
  // b, while keys given through key() stay in call order.
  w.value(Value{{"b", 1}, {"a", Value::array({1, "x"})}});
  w.begin_array();
  w.string("q\"");
  w.end_array();
  w.end_array();
  w.key("r");
  Record rec = Record::object();
  rec["y"] = 1;
  rec["x"] = Record::array();
  w.value(rec);
  w.end_object();
  // The expected value is a Record because a Value would sort r before z. NaN appears in it as
  // null, since that is what f64 writes for it.
  core::json::Record want = core::json::Record::object();
  want["z"] = Record::array();
  want["a\n"] = Record::array({Record(18446744073709551615ull), Record(-5), Record(0.1), Record(nullptr), Record(true),
                               Record(nullptr), Record::object(), Record(Value{{"b", 1}, {"a", Value::array({1, "x"})}}),
                               Record::array({"q\""})});
  want["r"] = rec;
  EXPECT_EQ(out, core::json::to_string(want));
  // The literal text is checked as well, so an error shared by both writers does not go unnoticed.
  EXPECT_EQ(out,
            R"({"z":[],"a\n":[18446744073709551615,-5,0.1,null,true,null,{},{"a":[1,"x"],"b":1},["q\""]],"r":{"y":1,"x":[]}})");
}

// Each level indents by two spaces, and empty arrays and objects stay on one line at any depth.
// Key order is that of the compact form: sorted for a Value, input order for a Record.
TEST(JsonWrite, Pretty) {
  auto v = json::parse(R"({"b":{},"a":[1,{"y":"z","x":[]}],"c":"s"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::to_string_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": [],\n"
            "      \"y\": \"z\"\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": \"s\"\n"
            "}");
  EXPECT_EQ(json::to_string_pretty(Value::array()), "[]");
  EXPECT_EQ(json::to_string_pretty(Value::object()), "{}");
  EXPECT_EQ(json::to_string_pretty(Value(1.0)), "1.0");
  EXPECT_EQ(json::to_string_pretty(*json::parse_record(R"({"z":[1],"a":2})")), "{\n  \"z\": [\n    1\n  ],\n  \"a\": 2\n}");
}

// These are the words an error uses for what it found. Signed and unsigned integers read the same,
// and doubles keep their ".0" so they can be told from integers. In strings é stays readable, but
// an e followed by the combining mark U+0301 has the mark escaped, as it would not show as a
// character of its own.
TEST(JsonRecord, Unexpected) {
  const std::pair<Value, std::string> cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(5u), "integer `5`"},
      {Value(5), "integer `5`"},
      {Value(-5), "integer `-5`"},
      {Value(1.5), "floating point `1.5`"},
      {Value(1.0), "floating point `1.0`"},
      {Value(1e20), "floating point `1e20`"},
      {Value("a"), "string \"a\""},
      {Value("q\"\\\n\t\x01é"), "string \"q\\\"\\\\\\n\\t\\u{1}é\""},
      {Value("e\xcc\x81\xe2\x80\x8b"), "string \"e\\u{301}\\u{200b}\""},  // combining mark, format character
      {Value::array(), "sequence"},
      {Value::object(), "map"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::unexpected(v), text) << text;
}

// Invalid type means the wrong kind of value; invalid value means the right kind that does not
// fit. These helpers are given no position, so none is shown.
TEST(JsonRecord, ErrorTexts) {
  EXPECT_EQ(json::invalid_type(Value("a"), "u32").display(), "invalid type: string \"a\", expected u32");
  EXPECT_EQ(json::invalid_value(Value(-1), "u64").display(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::invalid_length(1, "struct AgentRpcRequest with 4 elements").display(),
            "invalid length 1, expected struct AgentRpcRequest with 4 elements");
  EXPECT_EQ(json::missing_field("method").display(), "missing field `method`");
  EXPECT_EQ(json::duplicate_field("method").display(), "duplicate field `method`");

  // The list of allowed names changes its wording with its length: none, one, two joined by "or",
  // and from three on "one of" with commas. Fields and variants follow the same pattern.
  EXPECT_EQ(json::unknown_variant("x", {}).display(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(json::unknown_variant("x", {"a"}).display(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b"}).display(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b", "c"}).display(), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json::unknown_field("x", {}).display(), "unknown field `x`, there are no fields");
  EXPECT_EQ(json::unknown_field("x", {"a", "b"}).display(), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_field("x", {"a", "b", "c"}).display(), "unknown field `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonRecord, Conversions) {
  const auto u64max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(*json::as_u64(Value(u64max)), u64max);
  EXPECT_EQ(*json::as_u64(Value(7)), 7u);  // a signed non-negative value counts
  // An integer that does not fit is an invalid value, while a double or a string is an invalid
  // type, even when the double is positive.
  EXPECT_EQ(json::as_u64(Value(-1)).error().display(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::as_u64(Value(1.5)).error().display(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(json::as_u64(Value("x")).error().display(), "invalid type: string \"x\", expected u64");
  EXPECT_EQ(json::as_u64(Value()).error().display(), "invalid type: null, expected u64");

  EXPECT_EQ(*json::as_i64(Value(-3)), -3);
  // The input is stored unsigned, so its size decides and not its stored kind: 2^63 - 1 still
  // fits, and the next number up is refused.
  EXPECT_EQ(*json::as_i64(Value(9223372036854775807ull)), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json::as_i64(Value(9223372036854775808ull)).error().display(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(json::as_i64(Value(true)).error().display(), "invalid type: boolean `true`, expected i64");

  // The limit is passed in and is itself allowed: 4294967295 passes and 4294967296 fails. The last
  // argument only names the type in the error.
  EXPECT_EQ(*json::as_unsigned(Value(4294967295u), 4294967295u, "u32"), 4294967295u);
  EXPECT_EQ(json::as_unsigned(Value(4294967296u), 4294967295u, "u32").error().display(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json::as_signed(Value(-129), -128, 127, "i8").error().display(),
            "invalid value: integer `-129`, expected i8");
  // A value stored unsigned is held to the signed range too: 200 is above 127.
  EXPECT_EQ(json::as_signed(Value(200u), -128, 127, "i8").error().display(),
            "invalid value: integer `200`, expected i8");

  EXPECT_EQ(*json::as_f64(Value(5)), 5.0);
  // Integers are accepted as doubles even where precision is lost. The largest u64 rounds to 2^64,
  // and so does the literal it is compared with.
  EXPECT_EQ(*json::as_f64(Value(u64max)), 18446744073709551615.0);
  EXPECT_EQ(json::as_f64(Value("1")).error().display(), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(*json::as_string(Value("s")), "s");
  EXPECT_EQ(json::as_string(Value()).error().display(), "invalid type: null, expected a string");
  EXPECT_EQ(*json::as_bool(Value(false)), false);
  // Nothing is converted between kinds: 1 is not a boolean, just as the string "1" above is not a
  // number.
  EXPECT_EQ(json::as_bool(Value(1)).error().display(), "invalid type: integer `1`, expected a boolean");
}

// Field access over one object. Getters for required fields fail on an absent member, and the opt_
// getters return an empty optional for it.
TEST(JsonRecord, Fields) {
  auto v = json::parse(R"({"name":"n","flag":true,"count":3,"neg":-2,"ratio":0.5,"nothing":null,"wrong":5})");
  ASSERT_TRUE(v.ok());
  auto f = json::Fields::of(*v, "struct Item");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f->string("name"), "n");
  EXPECT_EQ(*f->boolean("flag"), true);
  EXPECT_EQ(*f->u64("count"), 3u);
  EXPECT_EQ(*f->i64("neg"), -2);
  EXPECT_EQ(*f->f64("ratio"), 0.5);
  EXPECT_EQ(*f->f64("count"), 3.0);

  EXPECT_EQ(f->string("absent").error().display(), "missing field `absent`");
  // For a required field null is not the same as absent: the member is there, so the error names
  // the wrong type and not a missing field.
  EXPECT_EQ(f->string("nothing").error().display(), "invalid type: null, expected a string");
  EXPECT_EQ(f->u64("neg").error().display(), "invalid value: integer `-2`, expected u64");

  // For an optional field absent and null mean the same. The star unwraps the Result only, leaving
  // the optional to compare.
  EXPECT_EQ(*f->opt_string("absent"), std::nullopt);
  EXPECT_EQ(*f->opt_string("nothing"), std::nullopt);
  EXPECT_EQ(*f->opt_string("name"), "n");
  // Optional does not mean lenient: a member that is present and not null must still have the
  // right type.
  EXPECT_EQ(f->opt_string("wrong").error().display(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(*f->opt_boolean("nothing"), std::nullopt);
  EXPECT_EQ(*f->opt_u64("count"), 3u);
  EXPECT_EQ(*f->opt_f64("absent"), std::nullopt);
  EXPECT_EQ(f->opt_boolean("wrong").error().display(), "invalid type: integer `5`, expected a boolean");

  EXPECT_TRUE(f->value_or_null("absent").is_null());
  EXPECT_EQ(f->value_or_null("count"), Value(3u));
  // find tells the two cases apart: a member holding null gives a pointer, an absent one gives
  // nullptr. value_or_null cannot, as it yields null for an absent member too.
  EXPECT_NE(f->find("nothing"), nullptr);
  EXPECT_EQ(f->find("absent"), nullptr);

  EXPECT_EQ(json::Fields::of(Value::array(), "struct Item").error().display(),
            "invalid type: sequence, expected struct Item");
  EXPECT_EQ(json::Fields::of(Value("x"), "struct Item").error().display(),
            "invalid type: string \"x\", expected struct Item");
}

// Inputs on which the readers and writers of the components once disagreed:
// each mode of the one reader gives the same answer, and the writer one text.
TEST(JsonOneReader, DivergingInputs) {
  // One input and its outcome in all modes. For 128 nested objects the column is 636, because each
  // opening {"k": is 5 characters: 127 * 5 = 635, and the next brace is refused.
  struct Case {
    std::string input;
    std::string error;    // display text; empty: reads
    std::string written;  // compact text written back when it reads
  } cases[] = {
      {nested(127, '['), "", nested(127, '[')},
      {nested(127, '{'), "", nested(127, '{')},
      {nested(128, '['), "recursion limit exceeded at line 1 column 128", ""},
      {nested(128, '{'), "recursion limit exceeded at line 1 column 636", ""},
      {"[\"é€😀\" x]", "expected `,` or `]` at line 1 column 8", ""},
      {"{\"ключ\": \"значение\",\n \"é\": tru }", "expected ident at line 2 column 10", ""},
      {"1e-400", "", "0.0"},
      {"-1e-400", "", "-0.0"},
      {"-0", "", "-0.0"},
      {"[-0, 0]", "", "[-0.0,0]"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7", ""},
      {"\"é\\uZZZZ\"", "invalid escape at line 1 column 8", ""},
      {"\"\\uD800\\u12G4\"", "invalid escape at line 1 column 13", ""},
      {"1e16", "", "1e16"},
      {"1.5e-7", "", "1.5e-7"},
      {"[10000000000000000.0, 0.00000015]", "", "[1e16,1.5e-7]"},
  };
  for (const auto& c : cases) {
    // Labels failures with the first 40 bytes only, as the nested inputs run to hundreds.
    const std::string at = c.input.substr(0, 40);
    auto v = json::parse(c.input);
    auto r = json::parse_record(c.input);
    auto t = json::parse_tree(c.input);
    // The key "a" is in none of these inputs, so objects here pass through the code that steps
    // over unlisted members, which must apply the same grammar and depth limit. On success only
    // ok() is checked for this mode, since it does not keep the whole document.
    auto h = json::parse_record_heads(c.input, {"a"});
    if (!c.error.empty()) {
      ASSERT_FALSE(v.ok() || r.ok() || t.ok() || h.ok()) << at;
      EXPECT_EQ(v.error().display(), c.error) << at;
      EXPECT_EQ(r.error().display(), c.error) << at;
      EXPECT_EQ(t.error().display(), c.error) << at;
      EXPECT_EQ(h.error().display(), c.error) << at;
      continue;
    }
    ASSERT_TRUE(v.ok() && r.ok() && t.ok() && h.ok()) << at;
    EXPECT_EQ(json::to_string(*v), c.written) << at;
    EXPECT_EQ(json::to_string(*r), c.written) << at;
    EXPECT_EQ(json::to_string(json::to_value(*t)), c.written) << at;
  }
  // -0 is a float in every mode, so integer fields refuse it alike.
  auto t = json::parse_tree("-0");
  EXPECT_EQ(t->kind, json::Node::Kind::Float);
  // A parsed node knows where it ended, so the error adds column 2, the end of "-0". The same
  // conversion from a Value on the next line has no position to add.
  EXPECT_EQ(json::as_u32(*t).error().display(), "invalid type: floating point `-0.0`, expected u32 at line 1 column 2");
  EXPECT_EQ(json::as_u64(*json::parse("-0")).error().display(), "invalid type: floating point `-0.0`, expected u64");
  // An invalid type names a string the same way from a value and from a tree,
  // control characters escaped.
  const std::string ctl = "\"a\\nb\\u0001\\u007f\"";
  const std::string want = "invalid type: string \"a\\nb\\u{1}\\u{7f}\", expected u32";
  EXPECT_EQ(json::invalid_type(*json::parse(ctl), "u32").display(), want);
  // Column 18 is the closing quote, counted in the input with its escapes as typed, not in the
  // decoded string.
  EXPECT_EQ(json::invalid_type(*json::parse_tree(ctl), "u32").display(), want + " at line 1 column 18");
  // A node made from a Value has no position, so its error text equals the one from the Value
  // itself.
  EXPECT_EQ(json::invalid_type(json::from_value(*json::parse(ctl)), "u32").display(), want);
  // Floats are named as the writer writes them.
  EXPECT_EQ(json::unexpected(*json::parse_tree("1e16")), "floating point `1e16`");
  EXPECT_EQ(json::unexpected(*json::parse("1.5e-7")), "floating point `1.5e-7`");
}

// Members outside the list are dropped, and a listed one keeps only its head: a container is
// marked shallow and has no children.
TEST(JsonRecordHeads, KeepsOnlyTheListedMembersAndTheirHeads) {
  const std::string text = R"({"a":[1,{"x":2}],"zz":{"deep":[1,2]},"a":3,"a":4,"b":"s","c":{}})";
  auto h = json::parse_record_heads(text, {"a", "b", "c"});
  ASSERT_TRUE(h.ok()) << h.error().display();
  ASSERT_EQ(h->members.size(), 4u);  // a, a (enough to find the duplicate), b, c
  const char* names[] = {"a", "a", "b", "c"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(h->members[i].first, names[i]);
  const auto& first = h->members[0].second;
  EXPECT_TRUE(first.is_array() && first.shallow && first.items.empty());
  // The contents of a shallow member are read again from the input on demand. The text passed here
  // must be the one the heads were read from, because the head holds only where the value lies in
  // it.
  EXPECT_EQ(json::value_of(text, first), Value::parse(R"([1,{"x":2}])"));
  EXPECT_EQ(json::unexpected(first), "sequence");
  EXPECT_EQ(json::value_of(text, h->members[1].second), 3);
  EXPECT_EQ(json::value_of(text, h->members[2].second), "s");
  EXPECT_EQ(json::value_of(text, h->members[3].second), Value::object());
  // positions as the tree reader gives them
  auto t = json::parse_tree(text);
  EXPECT_EQ(first.end.column, t->members[0].second.end.column);
  // The indexes differ because the tree keeps every member, duplicates included: a, zz, a, a, b, c
  // puts b at 4, while the heads are a, a, b, c with b at 2.
  EXPECT_EQ(h->key_end(2).column, t->key_end(4).column);

  // An array keeps one element more than it has fields, to place "trailing characters".
  auto arr = json::parse_record_heads("[1,[2,3],4,5,6]", {"p", "q"});
  ASSERT_TRUE(arr.ok());
  ASSERT_EQ(arr->items.size(), 3u);
  EXPECT_TRUE(arr->items[1].shallow);

  // Unlisted members are stepped over: many of them build nothing.
  std::string many = "{\"a\":1";
  for (int i = 0; i < 100000; ++i) many += ",\"k" + std::to_string(i) + "\":[0,{\"x\":null}]";
  many += "}";
  auto big = json::parse_record_heads(many, {"a"});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->members.size(), 1u);
}

// Stepping over a value still checks it in full, down to number range and escapes, and the error
// must match the tree reader's. In the row with 127 arrays the enclosing object is one level more,
// so the limit of 127 is passed inside a skipped member.
TEST(JsonRecordHeads, SkippedValuesFailLikeTheTreeReader) {
  const std::string cases[] = {
      R"({"zz":[1,2,],"a":1})",  R"({"a":1,"zz":{"x" 1}})", "{\"zz\":\"\\q\"}",  R"(["a",[1,2 x]])",
      R"({"zz":1e999})",         R"({"a":[tru]})",         "{\"zz\":" + nested(127, '[') + "}", R"({"a":1} x)",
  };
  for (const auto& text : cases) {
    auto t = json::parse_tree(text);
    auto h = json::parse_record_heads(text, {"a"});
    ASSERT_FALSE(t.ok()) << text;
    ASSERT_FALSE(h.ok()) << text;
    EXPECT_EQ(h.error().display(), t.error().display()) << text;
  }
}

TEST(JsonOneReader, WriterReplacesInvalidUtf8LikeTheDecoder) {
  // One U+FFFD per maximal invalid subpart, as core/utf8 decodes.
  EXPECT_EQ(json::to_string(Value(std::string("a\xE2\x82" "b\xF0\x9F\x98"))), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  // After ED a byte A0 cannot continue a character, so no two of these bytes belong together and
  // each is replaced alone. The cut-off sequences above are valid beginnings, so each gives a
  // single U+FFFD.
  EXPECT_EQ(json::to_string(Value(std::string("\xED\xA0\x80"))), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

std::string where(json::Pos p) { return std::to_string(p.line) + ":" + std::to_string(p.column); }

TEST(JsonTree, PositionsAfterKeysAndValues) {
  auto t = json::parse_tree("{\"a\": 1,\n \"é\": [true, \"€\"]}  ");
  ASSERT_TRUE(t.ok()) << t.error().display();
  ASSERT_EQ(t->members.size(), 2u);
  const auto& a = t->members[0].second;
  const auto& e = t->members[1].second;
  EXPECT_EQ(t->members[1].first, "é");
  EXPECT_EQ(where(a.after_key), "1:4");
  EXPECT_EQ(where(a.end), "1:7");
  EXPECT_EQ(where(e.after_key), "2:4");
  EXPECT_EQ(where(e.items[1].end), "2:16");
  EXPECT_EQ(where(t->end), "2:18");
  EXPECT_EQ(json::to_string(json::to_value(*t)), "{\"a\":1,\"é\":[true,\"€\"]}");
}

// Where each error points: a duplicate at the closing quote of the second key (column 10), a
// missing field at the closing brace, a wrong value at its own last character.
TEST(JsonTree, RecordWalk) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"a":1,"x":[{}],"b":"s"})", nullptr},
      {R"({"a":1,"a":2,"b":"s"})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"x":1,"x":2,"b":""})", nullptr},  // unlisted members are not checked
      {R"({"a":1})", "missing field `b` at line 1 column 7"},
      {R"({"a":"1","b":"s"})", "invalid type: string \"1\", expected u32 at line 1 column 8"},
      {R"({"a":4294967296,"b":"s"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"a":-1,"b":"s"})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"a":1,"b":null})", "invalid type: null, expected a string at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto t = json::parse_tree(c.input);
    ASSERT_TRUE(t.ok()) << c.input;
    // The order of this list gives the index the callback receives: 0 for a, 1 for b.
    json::RecordWalk walk(*t, {"a", "b"});
    std::vector<std::string> others;
    auto r = walk.walk(
        [&](std::size_t idx, const json::Node& n) -> core::Result<core::Unit, Error> {
          if (idx == 0) TVKO_TRY(json::as_u32(n));
          else TVKO_TRY(json::as_string(n));
          return core::Unit{};
        },
        [&](std::string_view name, const json::Node&) -> core::Result<core::Unit, Error> {
          others.emplace_back(name);
          return core::Unit{};
        });
    // Missing fields are looked for only after the walk has succeeded, so an earlier error about a
    // value is not replaced by one about a missing field.
    if (r.ok()) r = walk.require({0, 1});
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.input << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // A tree made from a value has no positions, and no duplicates to find.
  auto v = json::from_value(Value{{"a", "x"}});
  json::RecordWalk walk(v, {"a", "b"});
  auto r = walk.walk([&](std::size_t, const json::Node& n) -> core::Result<core::Unit, Error> {
    TVKO_TRY(json::as_u32(n));
    return core::Unit{};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid type: string \"x\", expected u32");
  EXPECT_EQ(walk.missing(1).display(), "missing field `b`");
}

TEST(JsonTree, FromValueKeepsWhatTheWriterWrites) {
  for (const Value& v : {Value(nullptr), Value(-0.0), Value(-5), Value(7u), Value::binary({1, 255}),
                         Value{{"b", {1, "x", true}}, {"a", Value::object()}}}) {
    // Text is compared, not values, because -0.0 == 0.0 would hide a lost sign. Taking the
    // writer's own output as the expectation also covers binary data without spelling out how it
    // is written.
    EXPECT_EQ(json::to_string(json::to_value(json::from_value(v))), json::to_string(v));
  }
}

}  // namespace
