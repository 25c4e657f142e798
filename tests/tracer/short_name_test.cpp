/*
 * Fixes the rules for shortening demangled C++ names for display, as a table of inputs and exact
 * results, then the length limit on names that remain long. Shortening goes by bracket structure:
 * filled argument and parameter lists become an ellipsis, while the brackets that belong to a
 * name, such as those of operators, lambdas and anonymous namespaces, must survive.
 */
#include "tracer/short_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string name;
  std::string expected;
};

TEST(ShortName, ElidesListsAndKeepsWhatNamesTheFunction) {
  // The hard cases are brackets that do not open a list. In "operator< <int>" the first '<' is the
  // operator and the second opens the arguments, giving "operator< <…>". "(anonymous namespace)"
  // after a return type is the start of the name, not a parameter list. A space does not always
  // end a return type either: "operator unsigned long" is kept whole.
  const std::vector<Case> cases = {
      // Unchanged: plain names, symbols, unknowns.
      {"main", "main"},
      {"__libc_start_main", "__libc_start_main"},
      {"??", "??"},
      {"", ""},
      {"app::run()", "app::run()"},
      // Template argument and parameter lists; empty ones stay.
      {"std::vector<int, std::allocator<int> >::at(unsigned long)", "std::vector<…>::at(…)"},
      {"f<>()", "f<>()"},
      {"boost::asio::detail::composed_op<boost::beast::http::detail::read_op<x>, "
       "boost::asio::detail::composed_work<void (boost::asio::any_io_executor)> >::operator()"
       "(boost::system::error_code, unsigned long)",
       "boost::asio::detail::composed_op<…>::operator()(…)"},
      // Return types of function templates go.
      {"void f<int>(std::vector<int, std::allocator<int> > const&)", "f<…>(…)"},
      {"unsigned long foo<unsigned long>(unsigned long)", "foo<…>(…)"},
      {"boost::asio::awaitable<void, boost::asio::any_io_executor> "
       "skiff::ExceptionHandler::call(http::Context&)",
       "skiff::ExceptionHandler::call(…)"},
      {"std::pair<int, int> (anonymous namespace)::split(std::string_view)",
       "(anonymous namespace)::split(…)"},
      // Operators.
      {"Foo::operator()(int) const", "Foo::operator()(…) const"},
      {"bool operator< <int>(Foo<int> const&, Foo<int> const&)", "operator< <…>(…)"},
      {"std::ostream& operator<<(std::ostream&, Foo const&)", "operator<<(…)"},
      {"Foo::operator<<=(int)", "Foo::operator<<=(…)"},
      {"Ptr<Foo>::operator->() const", "Ptr<…>::operator->() const"},
      {"Foo::operator bool() const", "Foo::operator bool() const"},
      {"Foo::operator unsigned long() const", "Foo::operator unsigned long() const"},
      {"operator new[](unsigned long)", "operator new[](…)"},
      {"std::less<void>::operator()<int const&, int const&>(int const&, int const&) const",
       "std::less<…>::operator()<…>(…) const"},
      {"x::operator_like(int)", "x::operator_like(…)"},
      // Lambdas, anonymous namespaces, clones, ABI tags.
      {"(anonymous namespace)::throw_ours()", "(anonymous namespace)::throw_ours()"},
      {"app::serve(int, char**)::{lambda(std::string const&, int)#1}::operator()"
       "(std::string const&, int) const",
       "app::serve(…)::{lambda(…)#1}::operator()(…) const"},
      {"f()::{unnamed type#1}::g()", "f()::{unnamed type#1}::g()"},
      {"skiff::ExceptionHandler::call(http::Context&) [clone .actor]",
       "skiff::ExceptionHandler::call(…) [clone .actor]"},
      {"foo(int) [clone .cold]", "foo(…) [clone .cold]"},
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > "
       "errors::inspect[abi:cxx11](std::basic_string_view<char, std::char_traits<char> >)",
       "errors::inspect(…)"},
      // Brackets that never close are elided to the end.
      {"broken<int, (foo", "broken<…>"},
      {"a{lambda(", "a{lambda()}"},
  };
  for (const auto& c : cases) EXPECT_EQ(tracer::short_name(c.name), c.expected) << c.name;
}

TEST(ShortName, NeverLongerThanTheCapAndNeverCutsACharacter) {
  std::string long_name;
  // Ten pieces of 20 characters and thirty of 21 make 830, and there is no list among them to
  // elide, so only the cap can shorten this name.
  for (int i = 0; i < 40; ++i) long_name += "namespace_number_" + std::to_string(i) + "::";
  long_name += "f(int)";
  const std::string shortened = tracer::short_name(long_name);
  EXPECT_LE(shortened.size(), tracer::kMaxShortName);
  // The elided parameters would end in ")", so a final ellipsis shows that the tail was cut.
  EXPECT_TRUE(shortened.ends_with("\u2026")) << shortened;
  EXPECT_TRUE(shortened.starts_with("namespace_number_0::namespace_number_1::")) << shortened;

  // Ellipses right at the cut stay whole.
  std::string lists;
  // Each piece shortens to "a<…>::", which is 8 bytes with 3 of them in the ellipsis. A cut by
  // bytes alone could easily land inside one.
  for (int i = 0; i < 80; ++i) lists += "a<int>::";
  lists += "f()";
  const std::string cut = tracer::short_name(lists);
  EXPECT_LE(cut.size(), tracer::kMaxShortName);
  // 0xE2 is the first of the ellipsis's three UTF-8 bytes. If the cut had split one, substr would
  // return fewer than three bytes at the end and the comparison would fail.
  for (std::size_t at = cut.find("\xE2"); at != std::string::npos; at = cut.find("\xE2", at + 1))
    EXPECT_EQ(cut.substr(at, 3), "\u2026") << cut;
}

}  // namespace
