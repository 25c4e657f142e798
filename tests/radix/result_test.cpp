/*
 * Checks how a lookup result takes its payload from nodes. A result starts empty, and reading its
 * payload then throws; use fills it from a node that has one, and the value outlives that node.
 */
#include "radix/result.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"

namespace {

TEST(Result, PayloadOfAnEmptyResultRaisesNilAssertion) {
  const radix::Result<std::string> result;
  EXPECT_FALSE(result.found());
  EXPECT_TRUE(result.params().empty());
  try {
    (void)result.payload();
    FAIL() << "payload() returned";
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), "Radix::Result(T)#payload cannot be nil");
    EXPECT_EQ(e.type_name(), "NilAssertionError");
  }
}

TEST(Result, UseAdoptsOnlyAPresentPayload) {
  radix::Result<std::string> result;
  result.use(radix::Node<std::string>("interior"));
  EXPECT_FALSE(result.found());

  result.use(radix::Node<std::string>("leaf", std::string("one")));
  ASSERT_TRUE(result.found());
  EXPECT_EQ(result.payload(), "one");

  // A node without a payload leaves the earlier one in place, so "one" is still there.
  result.use(radix::Node<std::string>("interior"));
  EXPECT_EQ(result.payload(), "one");
}

TEST(Result, KeepsThePayloadAfterTheNodeIsGone) {
  radix::Result<std::string> result;
  {
    // The inner scope destroys the node before the payload is read, so the result cannot depend on
    // the node's lifetime.
    const radix::Node<std::string> node("leaf", std::string("kept"));
    result.use(node);
  }
  EXPECT_EQ(result.payload(), "kept");
}

}  // namespace
