#include "base/http_date.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct DateCase {
  std::time_t time;
  std::string text;
};

// Every day and month name, the epoch, a leap day and the clamped ends.
const std::vector<DateCase> kDates = {
    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
    {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1049155199, "Mon, 31 Mar 2003 23:59:59 GMT"},
    {1398902400, "Thu, 01 May 2014 00:00:00 GMT"}, {1466380800, "Mon, 20 Jun 2016 00:00:00 GMT"},
    {1689811200, "Thu, 20 Jul 2023 00:00:00 GMT"}, {1692144000, "Wed, 16 Aug 2023 00:00:00 GMT"},
    {1695340800, "Fri, 22 Sep 2023 00:00:00 GMT"}, {1696636800, "Sat, 07 Oct 2023 00:00:00 GMT"},
    {1702944000, "Tue, 19 Dec 2023 00:00:00 GMT"}, {1739404800, "Thu, 13 Feb 2025 00:00:00 GMT"},
    {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},         {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
};

TEST(HttpDate, FormatsImfFixdate) {
  for (const DateCase& c : kDates) {
    EXPECT_EQ(base::format_http_date(c.time), c.text) << c.time;
    EXPECT_EQ(base::parse_http_date(c.text), c.time) << c.text;
  }
  // The form has room for four year digits only.
  EXPECT_EQ(base::format_http_date(253402300800), "Sat, 01 Jan 9999 00:00:00 GMT");
  EXPECT_EQ(base::format_http_date(-62167219201), "Fri, 31 Dec 0000 23:59:59 GMT");
}

// strftime's %a and %b follow LC_TIME; these names never do. Run where a
// locale with other names is installed, skipped where only C is.
TEST(HttpDate, IgnoresTheLocale) {
  const char* chosen = nullptr;
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "de_DE", "fr_FR"}) {
    if (std::setlocale(LC_ALL, name)) {
      chosen = name;
      break;
    }
  }
  if (!chosen) GTEST_SKIP() << "no locale but C is installed";
  // Check that the locale does rename the days, or the test would prove nothing.
  char day[32];
  std::tm tm{};
  tm.tm_wday = 4;  // Thursday
  std::strftime(day, sizeof day, "%a", &tm);
  const std::string local_day = day;
  for (const DateCase& c : kDates) {
    EXPECT_EQ(base::format_http_date(c.time), c.text) << chosen << ": " << c.time;
    EXPECT_EQ(base::parse_http_date(c.text), c.time) << chosen << ": " << c.text;
  }
  std::setlocale(LC_ALL, "C");
  EXPECT_NE(local_day, "Thu") << chosen;
}

TEST(HttpDate, ParsesTheThreeFormsOnly) {
  struct Case {
    std::string text;
    std::optional<std::time_t> time;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {" \tSun, 06 Nov 1994 08:49:37 GMT\t ", 784111777},  // optional whitespace
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},             // 70-99: 1900s
      {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000},     // 00-69: 2000s
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"\nSun, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // only SP and HTAB around it
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base::parse_http_date(c.text), c.time) << c.text;
}

}  // namespace
