#include "base/http_date.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"

namespace base {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step either consumes what it expects or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }

  // Exactly `count` digits.
  bool digits(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }

  // One of `names`, returning its index.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool time_of_day(std::tm& tm) {
    return digits(2, tm.tm_hour) && literal(":") && digits(2, tm.tm_min) && literal(":") &&
           digits(2, tm.tm_sec);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::time_t> to_time(std::tm tm) {
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  return timegm(&tm);
}

}  // namespace

// Formatted by hand: strftime's day and month names follow the locale, and
// this runs for every file served.
std::string format_http_date(std::time_t time) {
  std::tm tm{};
  gmtime_r(&time, &tm);
  std::string out;
  out.reserve(29);
  auto two = [&out](int n) {
    out += static_cast<char>('0' + n / 10 % 10);
    out += static_cast<char>('0' + n % 10);
  };
  out += kDays[static_cast<std::size_t>(tm.tm_wday)];
  out += ", ";
  two(tm.tm_mday);
  out += ' ';
  out += kMonths[static_cast<std::size_t>(tm.tm_mon)];
  out += ' ';
  // The form has room for four digits only.
  const int year = std::clamp(tm.tm_year + 1900, 0, 9999);
  two(year / 100);
  two(year % 100);
  out += ' ';
  two(tm.tm_hour);
  out += ':';
  two(tm.tm_min);
  out += ':';
  two(tm.tm_sec);
  out += " GMT";
  return out;
}

// Parsed by hand: strptime accepts far more than the three forms and follows the locale.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  text = trim(text, kSpaceAndTab);
  std::tm tm{};
  int day = 0, year = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    Scanner s(text);
    if (s.name(kDays, day) && s.literal(", ") && s.digits(2, tm.tm_mday) && s.literal(" ") &&
        s.name(kMonths, tm.tm_mon) && s.literal(" ") && s.digits(4, year) && s.literal(" ") &&
        s.time_of_day(tm) && s.literal(" GMT") && s.done()) {
      tm.tm_year = year - 1900;
      return to_time(tm);
    }
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  {
    Scanner s(text);
    if (s.name(kLongDays, day) && s.literal(", ") && s.digits(2, tm.tm_mday) && s.literal("-") &&
        s.name(kMonths, tm.tm_mon) && s.literal("-") && s.digits(2, year) && s.literal(" ") &&
        s.time_of_day(tm) && s.literal(" GMT") && s.done()) {
      // RFC 9110 5.6.7: a two-digit year is read in the century that makes it not far future.
      tm.tm_year = year < 70 ? year + 100 : year;
      return to_time(tm);
    }
  }
  // asctime: Sun Nov  6 08:49:37 1994
  {
    Scanner s(text);
    if (s.name(kDays, day) && s.literal(" ") && s.name(kMonths, tm.tm_mon) && s.literal(" ")) {
      bool day_ok = s.literal(" ") ? s.digits(1, tm.tm_mday) : s.digits(2, tm.tm_mday);
      if (day_ok && s.literal(" ") && s.time_of_day(tm) && s.literal(" ") && s.digits(4, year) &&
          s.done()) {
        tm.tm_year = year - 1900;
        return to_time(tm);
      }
    }
  }
  return std::nullopt;
}

}  // namespace base
