#include "skiff/helpers/exceptions.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <sstream>
#include <string>

#include "base/errors.hpp"

namespace {

TEST(FullDescription, OfAnyCaughtException) {
  std::exception_ptr ours;
  std::string direct;
  try {
    throw errors::KeyError("k");
  } catch (const std::exception& e) {
    ours = std::current_exception();
    direct = skiff::exceptions::full_description(e);
  }
  EXPECT_EQ(skiff::exceptions::full_description(ours), direct);
  EXPECT_EQ(direct.rfind("k (KeyError)\n  from ", 0), 0u) << direct;

  // One that is not a std::exception still ends its line.
  std::exception_ptr other;
  try {
    throw 42;
  } catch (...) {
    other = std::current_exception();
  }
  EXPECT_EQ(skiff::exceptions::full_description(other), "unknown error\n");
}

// Throws from `depth` calls down, each a frame of its own (of a long name,
// as frames of templates are even when shortened).
namespace a_namespace_with_a_rather_long_name::and_a_second_one_just_as_long {
[[gnu::noipa]] int deep_throw(int depth) {
  if (depth == 0) throw errors::RuntimeError("deep");
  int below = deep_throw(depth - 1);
  asm volatile("" : "+r"(below));  // not turned into a loop
  return below + depth;
}
}  // namespace a_namespace_with_a_rather_long_name::and_a_second_one_just_as_long

TEST(FullDescription, ADeepTraceKeepsBothEndsWithinTheRecordBound) {
  std::string text;
  try {
    a_namespace_with_a_rather_long_name::and_a_second_one_just_as_long::deep_throw(100);
  } catch (const std::exception& e) {
    text = skiff::exceptions::full_description(e);
  }
  EXPECT_LT(text.size(), 8192u) << text;
  EXPECT_EQ(text.rfind("deep (RuntimeError)\n  from tests/skiff/exceptions_test.cpp:", 0), 0u)
      << text;
  EXPECT_NE(text.find(" frames left out)\n"), std::string::npos) << text;
  // The outermost frames are kept too: the end of the 64 captured.
  EXPECT_NE(text.find("deep_throw", text.find(" frames left out)")), std::string::npos) << text;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) EXPECT_EQ(line.rfind("  from ", 0), 0u) << line;
}

}  // namespace
