/*
 * Runs one table of names through both demanglers, because the same input can mean different
 * things to them: "i" is the type code for int, yet also a valid C function name. Names that are
 * not in mangled form must come back unchanged.
 */
#include "base/demangle.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

TEST(Demangle, TypesAndSymbolsEachReadTheirOwnForm) {
  struct Case {
    const char* name;
    std::string type;    // demangle_type
    std::string symbol;  // demangle_symbol
  };
  const std::vector<Case> cases = {
      {typeid(std::out_of_range).name(), "std::out_of_range", "St12out_of_range"},
      {"i", "int", "i"},  // a C function named "i" stays itself
      {"_ZN3app4mainEv", "app::main()", "app::main()"},
      {"_ZNK4base8UniqueFd3getEv", "base::UniqueFd::get() const", "base::UniqueFd::get() const"},
      {"memcpy", "memcpy", "memcpy"},
      {"_Z", "_Z", "_Z"},  // not a whole name
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::demangle_type(c.name), c.type) << c.name;
    EXPECT_EQ(base::demangle_symbol(c.name), c.symbol) << c.name;
  }
  // Null stands apart from the table, whose columns expect a result from both functions.
  EXPECT_EQ(base::demangle_symbol(nullptr), "??");
}

}  // namespace
