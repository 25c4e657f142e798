/*
 * Checks the text made from a held exception and the lookup of the exception object behind a
 * std::exception_ptr. The table gets its pointers from a helper that really throws, with values
 * that are not exception classes among them.
 */
#include "base/describe.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace {

// Throws the argument and captures it in flight. The thrown type is the deduced E, so pass the
// concrete class: a base-class argument would lose the derived part.
template <typename E>
std::exception_ptr thrown(E error) {
  try {
    throw error;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(Describe, GivesMessageAndTypeName) {
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {thrown(errors::KeyError("Missing hash key: \"strategy\"")),
       "Missing hash key: \"strategy\" (KeyError)"},
      {thrown(errors::FileNotFoundError("gone")), "gone (File::NotFoundError)"},
      {thrown(std::out_of_range("vector")), "vector (std::out_of_range)"},
      {thrown(42), "unknown error"},
      {thrown(std::string("not an exception class")), "unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::describe(c.error), c.text);
}

TEST(Describe, FindsTheHeldObjectItself) {
  // Callers look the trace up by the object's address, so no copy may be made.
  const std::exception* original = nullptr;
  // Lives outside the try block so that it keeps the exception alive once the handler ends; the
  // address in original is compared after that.
  std::exception_ptr error;
  try {
    throw errors::RuntimeError("x");
  } catch (const std::exception& e) {
    original = &e;
    error = std::current_exception();
  }
  EXPECT_EQ(base::std_exception_in(error), original);
  EXPECT_EQ(base::std_exception_in(thrown(7)), nullptr);
  EXPECT_EQ(base::std_exception_in(nullptr), nullptr);
}

}  // namespace
