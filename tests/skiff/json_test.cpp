/*
 * Checks a JSON reader and writer mainly through tables that pair an input with the exact text or
 * error message expected. parse_failure and write_failure turn a thrown errors::Error into plain
 * strings, so a test can compare type and wording. The nested_ helpers build text and values of
 * matching depth for the two limits, 99 levels when writing and 512 when reading. Several reader
 * tests judge the parsed value by writing it out again, so a change in the writer's number form or
 * member order shows up there too. The tests share no state and need no particular order.
 */
#include "skiff/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "utf8_cases.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Holds copies of the type name and message, because the exception object is gone once the catch
// block has ended.
struct Failure {
  std::string type;
  std::string message;
};

// Gives nullopt when the text parses, so a caller must assert on the optional before reading it.
// The parsed value is dropped. An exception that is not an errors::Error passes through to the
// test.
std::optional<Failure> parse_failure(std::string_view text) {
  try {
    skiff::parse_json_text(text);
  } catch (const errors::Error& e) {
    return Failure{std::string(e.type_name()), e.what()};
  }
  return std::nullopt;
}

// Same contract as parse_failure, for the writer: nullopt means the value could be written, and
// the written text is thrown away.
std::optional<Failure> write_failure(const Json& value) {
  try {
    skiff::write_json_text(value);
  } catch (const errors::Error& e) {
    return Failure{std::string(e.type_name()), e.what()};
  }
  return std::nullopt;
}

// The innermost pair counts as a level: depth 3 gives "[[[]]]", and depth 0 would give an empty
// text rather than an empty array.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The closing "{}" is the deepest level, so depth 3 gives {"k":{"k":{}}}: two prefixes, the empty
// object, two closing braces. Depth must be at least 1, since depth - 1 is used as a string
// length.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += "{\"k\":";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

// Wraps from the inside out: the empty container is level 1 and the loop adds depth - 1 more
// around it. The result is what the text from nested_arrays or nested_objects of the same depth
// should parse to, which the nesting tests rely on.
Json nested_value(int depth, bool objects) {
  Json value = objects ? Json::object() : Json::array();
  for (int i = 1; i < depth; ++i) {
    Json outer = objects ? Json::object() : Json::array();
    if (objects) {
      // Moving keeps the work at one step per level. A copy would duplicate the whole inner tree
      // at each level, which adds up at the depth of 600 used below.
      outer["k"] = std::move(value);
    } else {
      outer.push_back(std::move(value));
    }
    // The moved-from value gets the new outer level here, so it is whole again before the next
    // round uses it.
    value = std::move(outer);
  }
  return value;
}

// ---- Writer: number forms -------------------------------------------------

TEST(WriteJsonFloat, ShortestDigitsInPlainOrExponentForm) {
  // The expected text serves twice, as the writer's output and then as the reader's input.
  struct Case {
    double value;
    std::string expected;
  };
  // Whole numbers keep a ".0" in both forms, as in "2.0" and "1.0e+20". Without it 2.0 would be
  // written as "2", which the reader would return as an integer. Positive exponents carry a plus
  // sign.
  const std::vector<Case> cases = {
      {0.020, "0.02"},
      {1e20, "1.0e+20"},
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {12.0, "12.0"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {1000000.5, "1000000.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      // p = -3 is the last plain form, p = -4 the first exponent form.
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00025, "0.00025"},
      {0.00001, "1.0e-5"},
      {0.000012, "1.2e-5"},
      {1.5e-7, "1.5e-7"},
      // p = 15 is the last plain form, p = 16 the first exponent form.
      {1e14, "100000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {999999999999999.9, "999999999999999.9"},
      {1e15, "1.0e+15"},
      {1234567890123456.7, "1.2345678901234568e+15"},
      {123456789012345680000.0, "1.2345678901234568e+20"},
      {1e21, "1.0e+21"},
      {1e100, "1.0e+100"},
      // Extremes of the double range.
      {5e-324, "5.0e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skiff::write_json_text(Json(c.value)), c.expected) << "value " << c.value;
    // The written text reads back to the same double.
    const Json back = skiff::parse_json_text(c.expected);
    // Asserts the type first, because get<double>() would also convert an integer and hide a lost
    // fraction part.
    ASSERT_TRUE(back.is_number_float()) << c.expected;
    EXPECT_EQ(back.get<double>(), c.value) << c.expected;
    // Equality treats 0.0 and -0.0 as the same number, so the sign bit has to be compared by
    // itself.
    EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(c.value)) << c.expected;
  }
}

// JSON has no spelling for these values, so the writer must fail rather than emit text that no
// reader accepts.
TEST(WriteJsonFloat, RefusesNaNAndInfinities) {
  struct Case {
    double value;
    std::string message;
  };
  // Both infinities share one message, which does not tell their sign.
  const std::vector<Case> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN not allowed in JSON"},
      {std::numeric_limits<double>::infinity(), "Infinity not allowed in JSON"},
      {-std::numeric_limits<double>::infinity(), "Infinity not allowed in JSON"},
  };
  for (const Case& c : cases) {
    // The bad value follows a valid element, so the error has to come out of a container that is
    // already partly written.
    const auto failure = write_failure(Json::array({1, c.value}));
    ASSERT_TRUE(failure) << c.value;
    EXPECT_EQ(failure->type, "JSON::Error") << c.value;
    EXPECT_EQ(failure->message, c.message) << c.value;
  }
}

TEST(WriteJsonText, IntegersAndLiterals) {
  struct Case {
    Json value;
    std::string expected;
  };
  // The largest unsigned value can be written although the reader refuses the same digits, as
  // NumbersOutOfRange shows. Writing therefore covers a wider integer range than reading.
  const std::vector<Case> cases = {
      {Json(0), "0"},
      {Json(-17), "-17"},
      {Json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(nullptr), "null"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skiff::write_json_text(c.value), c.expected) << c.expected;
  }
}

// ---- Writer: strings --------------------------------------------------------

TEST(WriteJsonText, StringEscapes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The one-byte strings for U+0001 and U+0000 are built with an explicit length; from a bare "\0"
  // literal, std::string would stop at the terminator and be empty. The table also fixes two
  // choices that JSON leaves open: 0x7f is escaped, and the slash is not.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\tb", R"("a\tb")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a/b</script>", R"("a/b</script>")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 are copied as they are, too.
      {"\xff\xfe", "\"\xff\xfe\""},
      {" ~", R"(" ~")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skiff::write_json_text(Json(c.text)), c.expected) << c.expected;
    // Starts from a non-empty string to show that append_json_string adds to its target and keeps
    // what was there.
    std::string appended = "x";
    skiff::append_json_string(appended, c.text);
    EXPECT_EQ(appended, "x" + c.expected);
  }
}

TEST(WriteJsonText, ObjectMemberNamesAreEscapedToo) {
  Json value = Json::object();
  // The name needs two escapes and the value one, so a writer that escaped values but copied names
  // would fail here.
  value["a\"b\t"] = "\x02";
  EXPECT_EQ(skiff::write_json_text(value), R"({"a\"b\t":"\u0002"})");
}

// ---- Writer: containers -----------------------------------------------------

TEST(WriteJsonText, KeepsMemberOrderAndWritesCompactly) {
  // The names are added in the order z, a, m. A container that sorts its members, as
  // nlohmann::json does by default, would give a, m, z.
  Json value = Json::object();
  value["z"] = 1;
  value["a"] = Json::array({1, "two", 3.5, nullptr, true, Json::object()});
  value["m"] = Json::object({{"y", false}, {"b", Json::array()}});
  EXPECT_EQ(skiff::write_json_text(value),
            R"({"z":1,"a":[1,"two",3.5,null,true,{}],"m":{"y":false,"b":[]}})");
}

TEST(WriteJsonText, NestingUpTo99) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string expected99 = objects ? nested_objects(99) : nested_arrays(99);
    EXPECT_EQ(skiff::write_json_text(nested_value(99, objects)), expected99);

    // One level more must fail as a whole. The number in the message is the level at which the
    // writer gave up, not the depth of the value, so the value of 600 levels below reports 100 as
    // well.
    const auto failure = write_failure(nested_value(100, objects));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->type, "JSON::Error");
    EXPECT_EQ(failure->message, "Nesting of 100 is too deep");

    // Far deeper values stop at the same point.
    const auto deep = write_failure(nested_value(600, objects));
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->message, "Nesting of 100 is too deep");
  }
}

TEST(WriteJsonText, ArrayUnderAMemberCountsTheOuterObject) {
  // An array body sits one level deeper under "_json": 98 nested arrays fit.
  Json body = Json::object();
  // The object is level 1 and the arrays fill levels 2 to 99, which is just within the limit.
  body["_json"] = nested_value(98, false);
  EXPECT_EQ(skiff::write_json_text(body), "{\"_json\":" + nested_arrays(98) + "}");
  // With 99 arrays the innermost one lands on level 100, though the same array would be accepted
  // on its own.
  body["_json"] = nested_value(99, false);
  const auto failure = write_failure(body);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "Nesting of 100 is too deep");
}

// ---- Reader: values -----------------------------------------------------------

TEST(ParseJsonText, ValuesAndTheirTypes) {
  struct Case {
    std::string text;
    Json expected;
    // Checked apart from the value, because nlohmann compares numbers across types: Json(100)
    // equals Json(100.0), so equality would not notice an integer read as a float.
    nlohmann::json::value_t type;
  };
  using T = nlohmann::json::value_t;
  // A fraction or an exponent makes a number a float, so "1e2" is 100.0 and not the integer 100.
  // "-0" is an integer and loses its sign. Whitespace around the single value is accepted.
  const std::vector<Case> cases = {
      {"0", Json(0), T::number_integer},
      {"-0", Json(0), T::number_integer},
      {"42", Json(42), T::number_integer},
      {"-42", Json(-42), T::number_integer},
      {"9223372036854775807", Json(std::numeric_limits<std::int64_t>::max()), T::number_integer},
      {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min()), T::number_integer},
      {"1.0", Json(1.0), T::number_float},
      {"1e2", Json(100.0), T::number_float},
      {"-0.0", Json(-0.0), T::number_float},
      {"1.7976931348623157e308", Json(1.7976931348623157e308), T::number_float},
      {"-1.7976931348623157e308", Json(-1.7976931348623157e308), T::number_float},
      // Too small to represent: reads as zero, like any other rounding.
      {"1e-400", Json(0.0), T::number_float},
      {"true", Json(true), T::boolean},
      {"null", Json(nullptr), T::null},
      {R"("caf\u00e9 \ud83d\ude00 \/ \" \\ \n")", Json("caf\xC3\xA9 \xF0\x9F\x98\x80 / \" \\ \n"),
       T::string},
      {R"("\u0000")", Json(std::string("\0", 1)), T::string},
      {" \t\r\n {\"k\": 1} \n\t ", Json::object({{"k", 1}}), T::object},
      {"[1,\"a\"]", Json::array({1, "a"}), T::array},
  };
  for (const Case& c : cases) {
    const Json value = skiff::parse_json_text(c.text);
    EXPECT_EQ(value.type(), c.type) << c.text;
    EXPECT_EQ(value, c.expected) << c.text;
  }
}

TEST(ParseJsonText, MembersKeepTheirOrder) {
  const Json value = skiff::parse_json_text(R"({"zeta":1,"alpha":2,"mid":{"y":1,"b":2}})");
  // Comparing the written text checks the order at both levels at once. It relies on the writer
  // keeping member order, which KeepsMemberOrderAndWritesCompactly tests separately.
  EXPECT_EQ(skiff::write_json_text(value), R"({"zeta":1,"alpha":2,"mid":{"y":1,"b":2}})");
}

TEST(ParseJsonText, RepeatedMemberKeepsFirstPlaceAndLastValue) {
  // "b" is given three times, as a number, an array and a string. The later values replace the
  // first in place, so "b" stays ahead of "a" and ends as "last".
  const Json value = skiff::parse_json_text(R"({"b":1,"a":2,"b":[3],"c":4,"b":"last"})");
  // Five members in the text become three, so a repeated name must not leave a second entry
  // behind.
  ASSERT_EQ(value.size(), 3u);
  EXPECT_EQ(skiff::write_json_text(value), R"({"b":"last","a":2,"c":4})");
}

TEST(ParseJsonText, BodyExampleIsRewrittenInCompactForms) {
  // 0.020 comes back as 0.02: the value is held as a double, so the digits as typed are not kept.
  const Json value = skiff::parse_json_text(R"({"n": 1000, "r": 0.020, "tags": ["a", "b"]})");
  EXPECT_EQ(skiff::write_json_text(value), R"({"n":1000,"r":0.02,"tags":["a","b"]})");
}

// ---- Reader: failures -----------------------------------------------------------

TEST(ParseJsonText, NumbersOutOfRange) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An integer outside the Int64 range is an error and is not turned into an unsigned number or a
  // float, as nlohmann's own parser would do. The message repeats the literal unchanged, with its
  // sign, its capital E and all 401 digits of the longest integer.
  const std::vector<Case> cases = {
      {"9223372036854775808", "Invalid Int64: 9223372036854775808"},
      {"-9223372036854775809", "Invalid Int64: -9223372036854775809"},
      {"18446744073709551615", "Invalid Int64: 18446744073709551615"},
      {"18446744073709551616", "Invalid Int64: 18446744073709551616"},
      {"123456789012345678901", "Invalid Int64: 123456789012345678901"},
      {"-123456789012345678901", "Invalid Int64: -123456789012345678901"},
      {"1" + std::string(400, '0'), "Invalid Int64: 1" + std::string(400, '0')},
      {"1e400", "Invalid Float64: 1e400"},
      {"-1e400", "Invalid Float64: -1e400"},
      {"1.5E+309", "Invalid Float64: 1.5E+309"},
      {"1" + std::string(400, '0') + ".0", "Invalid Float64: 1" + std::string(400, '0') + ".0"},
      // Inside containers, the literal is still reported as written.
      {R"({"a": [1, 2, 99999999999999999999]})", "Invalid Int64: 99999999999999999999"},
      {"[0.5,\n 2e999]", "Invalid Float64: 2e999"},
  };
  for (const Case& c : cases) {
    const auto failure = parse_failure(c.text);
    ASSERT_TRUE(failure) << c.text;
    // Range errors have a type of their own. A caller that handles only JSON::ParseException, the
    // type of the syntax errors below, would miss them.
    EXPECT_EQ(failure->type, "ArgumentError") << c.text;
    EXPECT_EQ(failure->message, c.message) << c.text;
  }
}

TEST(ParseJsonText, SyntaxErrorsNameTheProblemAndItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns start at 1, and the end of input is reported one past the last character: {"a": 1 has
  // seven characters, so the error is at column 8. A quoted long token is cut to 37 characters
  // plus three dots. A word that is not a known literal is reported at the character where it goes
  // wrong, so "nul]" names the bracket at column 4.
  const std::vector<Case> cases = {
      {"", "Unexpected end of input at line 1, column 1"},
      {"   ", "Unexpected end of input at line 1, column 4"},
      {"{\"a\": 1", "Unexpected end of input at line 1, column 8"},
      {"[1,x]", "Unexpected char 'x' at line 1, column 4"},
      {"tru", "Unexpected end of input at line 1, column 4"},
      {"nul]", "Unexpected char ']' at line 1, column 4"},
      {"[\xC3\xA9]", "Unexpected char '\xC3\xA9' at line 1, column 2"},
      // Only well-formed UTF-8 is named as a character.
      {"[\xC0\xAF]", "Unexpected byte 0xc0 at line 1, column 2"},
      {"[\xE0\x80\xAF]", "Unexpected byte 0xe0 at line 1, column 2"},
      {"[\xED\xA0\x80]", "Unexpected byte 0xed at line 1, column 2"},
      {"[\xF4\x90\x80\x80]", "Unexpected byte 0xf4 at line 1, column 2"},
      {"[1 2]", "Unexpected token '2' at line 1, column 4"},
      {"[1 true]", "Unexpected token 'true' at line 1, column 4"},
      {"{1:2}", "Unexpected token '1' at line 1, column 2"},
      {"{\"a\" 1}", "Unexpected token '1' at line 1, column 6"},
      {"{\"a\":1,}", "Unexpected token '}' at line 1, column 8"},
      {"[\"a\",]", "Unexpected token ']' at line 1, column 6"},
      {"\"abc", "Unterminated string at line 1, column 5"},
      {"\"a\x01\"",
       "Invalid string: control character U+0001 (SOH) must be escaped to \\u0001 at line 1, "
       "column 3"},
      {"\"\\q\"", "Invalid string: forbidden character after backslash at line 1, column 3"},
      {"\"\xff\"", "Invalid string: ill-formed UTF-8 byte at line 1, column 2"},
      {"-", "Invalid number; expected digit after '-' at line 1, column 2"},
      {"1.", "Invalid number; expected digit after '.' at line 1, column 3"},
      {"\xEF\xBB\xBF{}", "Unexpected char '\xEF\xBB\xBF' at line 1, column 1"},
      // Anything after the one value is an error.
      {"{} x", "Unexpected char 'x' at line 1, column 4"},
      {"{}}", "Unexpected token '}' at line 1, column 3"},
      {"01", "Unexpected token '1' at line 1, column 2"},
      {"{\"k\":1} {\"k\":2}", "Unexpected token '{' at line 1, column 9"},
      {"[1 234]", "Unexpected token '234' at line 1, column 4"},
      {"\"x\" \"a long string token that is cut short in the message\"",
       "Unexpected token '\"a long string token that is cut shor...' at line 1, column 5"},
  };
  for (const Case& c : cases) {
    const auto failure = parse_failure(c.text);
    ASSERT_TRUE(failure) << c.text;
    EXPECT_EQ(failure->type, "JSON::ParseException") << c.text;
    EXPECT_EQ(failure->message, c.message) << c.text;
  }
}

// Outside strings the message names a printable ASCII character or a whole
// well-formed character, else the first byte; inside strings the reader
// refuses exactly the ill-formed cases.
TEST(ParseJsonText, ReadsEveryUtf8CaseAsTheDecoderDoes) {
  for (const auto& c : utf8_cases::kCases) {
    SCOPED_TRACE(std::string(c.label) + ": " + errors::inspect(c.bytes));
    // For a single byte the bounds admit 0x21 to 0x7E. The space is left out since JSON skips it
    // as whitespace, and 0x7F since it does not print.
    const bool named = c.size > 1 || (c.code > 0x20 && c.code < 0x7F);
    // Room for "0x", two digits and the terminator, five bytes in all.
    char byte[8];
    // Without the cast a byte such as 0xC0 could be a negative char, be widened with its sign and
    // print as 0xffffffc0.
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(c.bytes[0]));
    const std::string expected = named ? "Unexpected char '" + c.bytes.substr(0, c.size) + "'"
                                       : "Unexpected byte " + std::string(byte);
    // The opening bracket takes column 1, which puts the tested bytes at column 2 in all cases.
    const auto failure = parse_failure("[" + c.bytes + "]");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, expected + " at line 1, column 2");

    const auto in_string = parse_failure("\"" + c.bytes + "\"");
    // Compared in both directions: well-formed bytes must be accepted in a string, and ill-formed
    // ones must fail.
    EXPECT_EQ(in_string.has_value(), !c.well_formed());
  }
}

TEST(ParseJsonText, PositionsOnAMultiLineBody) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The column starts again at 1 after a line feed. In the first case the third line reads two
  // spaces and then "b": [1, 2,, so its second comma stands at column 14. A text ending in a line
  // feed reports its end at column 1 of the next line.
  const std::vector<Case> cases = {
      {"{\n  \"a\": 1,\n  \"b\": [1, 2,, 3]\n}", "Unexpected token ',' at line 3, column 14"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "Unexpected token '\"b\"' at line 3, column 3"},
      {"[1,\n", "Unexpected end of input at line 2, column 1"},
      {"\n\n   ]", "Unexpected token ']' at line 3, column 4"},
      // A raw line feed inside a string is reported where it stands.
      {"[\"a\nb\"]",
       "Invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line "
       "1, column 4"},
      {"{\"k\": 1}\n\n  #", "Unexpected char '#' at line 3, column 3"},
  };
  for (const Case& c : cases) {
    const auto failure = parse_failure(c.text);
    ASSERT_TRUE(failure) << c.text;
    EXPECT_EQ(failure->type, "JSON::ParseException") << c.text;
    EXPECT_EQ(failure->message, c.message) << c.text;
  }
}

TEST(ParseJsonText, NestingUpTo512) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const auto text = [&](int depth) {
      return objects ? nested_objects(depth) : nested_arrays(depth);
    };
    // The expected value is built without the reader, so this shows the right shape at the limit
    // and not merely that parsing succeeds.
    EXPECT_EQ(skiff::parse_json_text(text(512)), nested_value(512, objects));

    // The position is that of the bracket opening the 513th level.
    const std::size_t column = objects ? 512 * 5 + 1 : 513;
    const auto failure = parse_failure(text(513));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->type, "JSON::ParseException");
    EXPECT_EQ(failure->message,
              "Nesting of 513 is too deep at line 1, column " + std::to_string(column));
  }
}

TEST(ParseJsonText, NestingErrorPositionSkipsBracketsInStrings) {
  // 511 levels, then a second line with a string full of brackets and two
  // more levels: the 513th opens at column 12 of line 2.
  const std::string text =
      std::string(511, '[') + "\n\"[{]}\\\"[\", [" + "[]]" + std::string(511, ']');
  // On the second line the string ends at column 9. The bracket at column 12 then opens level 512
  // and the one at column 13 opens level 513. If brackets inside the string were counted, the
  // error would come earlier.
  const auto failure = parse_failure(text);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "Nesting of 513 is too deep at line 2, column 13");

  // Siblings do not add up: many containers at depth 512 are fine.
  std::string wide = std::string(511, '[') + "[],[],[]" + std::string(511, ']');
  // Level 512 is opened three times here, so the depth has to drop again whenever a container
  // closes.
  EXPECT_NO_THROW(skiff::parse_json_text(wide));
}

// ---- Round trip ---------------------------------------------------------------------

TEST(JsonRoundTrip, ParseWriteParseGivesTheSameValue) {
  // The repeated name in the last document is merged by the first parse, so both parsed values
  // have two members and can be equal.
  const std::vector<std::string> documents = {
      R"({"n": 1000, "r": 0.020, "tags": ["a", "b"]})",
      R"([1, -2, 3.25, -0.0, 1e-7, 1e300, 123456789012345680000.0, 0.1, 5e-324])",
      R"({"s": "tab\there \u0001 \u001b \u007f \"q\" \\ / caf\u00e9 \ud83d\ude00"})",
      R"({"z": {"y": {"x": [[], {}, [null, true, false]]}}, "a": ""})",
      R"({"min": -9223372036854775808, "max": 9223372036854775807, "big": 1.7976931348623157e308})",
      R"("just a string")",
      R"(3.5)",
      R"({"dup": 1, "other": 2, "dup": 3})",
  };
  for (const std::string& document : documents) {
    const Json first = skiff::parse_json_text(document);
    const std::string written = skiff::write_json_text(first);
    const Json second = skiff::parse_json_text(written);
    // Equality of ordered_json depends on member order too, so a reordered object would fail here.
    EXPECT_EQ(second, first) << document;
    // Writing is stable: the written text is its own fixed point.
    EXPECT_EQ(skiff::write_json_text(second), written) << document;
    // Compact: nothing but string contents may hold whitespace.
    EXPECT_EQ(written.find('\n'), std::string::npos) << written;
  }
}

}  // namespace
