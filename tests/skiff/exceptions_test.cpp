#include "skiff/helpers/exceptions.hpp"

#include <gtest/gtest.h>

#include <exception>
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

}  // namespace
