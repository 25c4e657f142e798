/*
 * Builds the server's Settings from named text variables, taken from the environment, a map or any
 * lookup function. Settings::read passes the lookup to a Reader, which treats an empty value as
 * unset and parses the rest strictly; a variable that is unset leaves the field's default. The
 * first value that does not parse throws a SettingsError naming the variable, so a caller gets
 * either complete settings or none. Tokens and the signing secret come from files whose paths are
 * in variables, and errors about them show the path, not the content.
 */
#include "app/settings.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/detail/bearer_token.hpp"
#include "base/ascii.hpp"
#include "base/file_io.hpp"

namespace app {

namespace {

using Duration = Settings::Duration;

constexpr std::string_view kSecondsExpected = "seconds, e.g. 30 or 0.5";
constexpr std::string_view kAddressExpected = "HOST:PORT, e.g. 127.0.0.1:9100 or [::1]:9100";

// Longer than any time limit or drain anyone means (about 31 years), and small
// enough that adding a few of them to a clock reading cannot overflow.
constexpr std::uint64_t kMaxSeconds = 1'000'000'000;
// Small enough to fit size_t even where that has 32 bits.
constexpr std::uint64_t kMaxCount = 1'000'000'000;

// Never returns, so callers may use a parsed optional right after their check. The value becomes
// part of the message, which is why the file readers pass a path here and not what they read.
[[noreturn]] void refuse(std::string_view name, std::string_view value, std::string_view expected) {
  throw SettingsError("Invalid " + std::string(name) + ": " + errors::inspect(value) + " (" +
                      std::string(expected) + ")");
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (!base::is_digit(c)) return false;
  // An empty text is not a number; parse_seconds relies on this to refuse "5." and ".5".
  return !text.empty();
}

// A run of digits as a number, or nullopt when it exceeds `max`.
std::optional<std::uint64_t> digits_value(std::string_view digits, std::uint64_t max) {
  // Expects digits only, as all_digits confirms; an empty text would give 0. Testing against max
  // after each digit also prevents overflow: with max at a billion, value never passes about ten
  // billion before it is refused.
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

// "30", "0.5", "1.25": digits with an optional decimal fraction, nothing else
// (no sign, exponent, unit or surrounding space). A fraction finer than a
// nanosecond rounds up, so that a value above zero never becomes zero.
std::optional<Duration> parse_seconds(std::string_view text) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // A dot needs digits on both sides; without a dot, the whole text is the integer part and the
  // fraction stays empty.
  if (!all_digits(whole) || (dot != std::string_view::npos && !all_digits(fraction)))
    return std::nullopt;
  const auto seconds = digits_value(whole, kMaxSeconds);
  if (!seconds) return std::nullopt;
  // Each fraction digit is worth a tenth of the one before, starting at 100,000,000 nanoseconds:
  // "0.25" gives 200,000,000 + 50,000,000. After nine digits scale reaches 0, and later digits
  // merely decide whether to round up.
  std::int64_t nanoseconds = 0;
  std::int64_t scale = 100'000'000;
  bool finer = false;
  for (char c : fraction) {
    if (scale > 0) {
      nanoseconds += (c - '0') * scale;
      scale /= 10;
    } else if (c != '0') {
      finer = true;
    }
  }
  // "0.0000000001" becomes 1 nanosecond. The step may also carry into the seconds: "0.9999999999"
  // adds up to exactly 1 second.
  if (finer) ++nanoseconds;
  return std::chrono::seconds(*seconds) + Duration(nanoseconds);
}

namespace {

// Typed access to the variables. Each getter returns nullopt for an unset or empty one, so that
// the caller can keep its default, and refuses one it cannot parse.
class Reader {
 public:
  explicit Reader(const Settings::Lookup& lookup) : lookup_(lookup) {}

  // The variable's value; nullopt when it is unset or empty.
  std::optional<std::string> text(const std::string& name) const {
    auto value = lookup_(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  }

  std::optional<Duration> seconds(const std::string& name) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const auto parsed = parse_seconds(*value);
    if (!parsed) refuse(name, *value, kSecondsExpected);
    return parsed;
  }

  // A number from least to kMaxCount. Signs and fractions fail all_digits, so "-1" and "1.5" are
  // refused just as a value below least is.
  std::optional<std::size_t> count(const std::string& name, std::uint64_t least) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const auto parsed = all_digits(*value) ? digits_value(*value, kMaxCount) : std::nullopt;
    if (!parsed || *parsed < least)
      refuse(name, *value, "a whole number, " + std::to_string(least) + " or more");
    return static_cast<std::size_t>(*parsed);
  }

 private:
  // A reference, not a copy: the lookup must outlive the Reader, as it does within Settings::read.
  const Settings::Lookup& lookup_;
};

// The whole content of the file at `path`; refused with the reason when it
// cannot be read.
std::string read_file(const std::string& name, const std::string& path) {
  auto text = base::read_file(path);
  if (!text) refuse(name, path, std::strerror(errno));
  return std::move(*text);
}

// Tokens one a line; a line that no Authorization header could ever match is
// refused by its number, not shown, since it is likely a secret.
std::vector<std::string> read_tokens(const std::string& name, const std::string& path) {
  const std::string text = read_file(name, path);
  std::vector<std::string> tokens;
  // A view into text, moved forward line by line; the tokens are copied out, so they stay valid
  // when text is gone.
  std::string_view rest = text;
  // Blank and comment lines are counted too, so the number in an error matches the line in the
  // file.
  for (std::size_t line = 1; !rest.empty(); ++line) {
    const auto end = rest.find('\n');
    const std::string_view token = base::trim(rest.substr(0, end));
    // A last line without a newline is still read; the rest then becomes empty and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (token.empty() || token.front() == '#') continue;
    if (!detail::is_bearer_token(token))
      refuse(name, path,
             "line " + std::to_string(line) +
                 " is not a bearer token: letters, digits and -._~+/ then any =");
    tokens.emplace_back(token);
  }
  // A file of nothing but blanks and comments is refused, so a configured token file yields at
  // least one token.
  if (tokens.empty()) refuse(name, path, "no token in it");
  return tokens;
}

std::string read_secret(const std::string& name, const std::string& path) {
  std::string secret = read_file(name, path);
  // Takes off one line ending, "\n" or "\r\n", as editors add it. Anything else, spaces and
  // further newlines included, belongs to the secret: "abc\n\n" is read as "abc\n".
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  if (secret.empty()) refuse(name, path, "no secret in it");
  return secret;
}

// RFC 1123 2.1 host names: dot-separated labels of letters, digits and inner hyphens.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (;;) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    // An empty label comes from a leading, trailing or doubled dot, so "a..b" and "host." are
    // refused.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!base::is_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool is_address(int family, const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two families; the parsed bytes are not
  // used, just whether inet_pton accepted the text.
  unsigned char address[16];
  return ::inet_pton(family, host.c_str(), address) == 1;
}

// IPv4:PORT, name:PORT or [IPv6]:PORT, the port 0-65535.
std::optional<MetricsAddress> parse_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // close + 1 is at most the text's size, so substr cannot throw here: for "[::1]" it gives an
    // empty view, which is refused for want of a port.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon separates the port. An IPv6 address without brackets, as in "::1:9100",
    // leaves the host "::1", which then fails as a host name because of its colons.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five characters are enough for 65535; leading zeros count, so "00080" is port 80 and "000080"
  // is refused.
  if (port.size() > 5 || !all_digits(port)) return std::nullopt;
  const auto number = digits_value(port, 65535);
  if (!number) return std::nullopt;
  MetricsAddress address{std::string(host), static_cast<std::uint16_t>(*number)};
  const bool numeric = host.find_first_not_of("0123456789.") == std::string_view::npos;
  const bool valid = v6        ? is_address(AF_INET6, address.host)
                     : numeric ? is_address(AF_INET, address.host)
                               : is_host_name(host);
  if (!valid) return std::nullopt;
  return address;
}

// The run records' settings. The store, opened at start, checks the file or
// URI: libpq parses a URI best.
void read_run_records(const Reader& env, Settings& s) {
  if (auto where = env.text("STRATEGY_RUNS_DB")) s.runs_db = std::move(*where);
  if (auto n = env.count("STRATEGY_RUNS_KEEP", 0)) s.runs_keep = *n;
  if (auto n = env.count("STRATEGY_RUNS_KEEP_DAYS", 1)) s.runs_keep_days = *n;
  if (auto n = env.count("STRATEGY_RUN_OUTPUT_MAX", 0)) s.run_output_max = *n;
  // A heartbeat of zero leaves the default interval in place.
  if (auto beat = env.seconds("STRATEGY_RUNS_HEARTBEAT"); beat && beat->count() > 0)
    s.runs_heartbeat = *beat;
}

}  // namespace

Settings Settings::read(const Lookup& lookup) {
  const Reader env(lookup);
  Settings s;
  // Zero is accepted but leaves the field as it was, while a kill grace or drain timeout of zero,
  // below, is stored as given.
  if (auto timeout = env.seconds("STRATEGY_TIMEOUT"); timeout && timeout->count() > 0)
    s.timeout = timeout;
  if (auto grace = env.seconds("STRATEGY_KILL_GRACE")) s.kill_grace = *grace;
  if (auto nice = env.text("STRATEGY_NICE")) {
    const auto parsed = all_digits(*nice) ? digits_value(*nice, 19) : std::nullopt;
    if (!parsed) refuse("STRATEGY_NICE", *nice, "a whole number from 0 to 19");
    s.strategy_nice = static_cast<int>(*parsed);
  }
  if (auto n = env.count("STRATEGY_MAX_RUNNING", 1)) s.max_running = *n;
  // Assigned without a test because the field is optional itself: an unset variable means no value
  // here, not a default number.
  s.max_running_each = env.count("STRATEGY_MAX_RUNNING_EACH", 1);
  if (auto n = env.count("STRATEGY_MAX_QUEUED", 0)) s.max_queued = *n;
  if (auto drain = env.seconds("SKIFF_DRAIN_TIMEOUT")) s.drain_timeout = *drain;
  if (auto path = env.text("STRATEGY_TOKEN_FILE"))
    s.tokens = read_tokens("STRATEGY_TOKEN_FILE", *path);
  if (auto path = env.text("STRATEGY_HMAC_SECRET_FILE"))
    s.hmac_secret = read_secret("STRATEGY_HMAC_SECRET_FILE", *path);
  if (auto value = env.text("SKIFF_METRICS")) {
    s.metrics = parse_address(*value);
    if (!s.metrics) refuse("SKIFF_METRICS", *value, kAddressExpected);
  }
  if (auto value = env.text("SKIFF_CONSOLE")) {
    // The match is exact, so "ON" or "1" is refused instead of being read as off.
    if (*value != "on" && *value != "off") refuse("SKIFF_CONSOLE", *value, "on or off");
    s.console = *value == "on";
  }
  if (auto keepalive = env.seconds("STRATEGY_STREAM_KEEPALIVE"))
    s.stream_keepalive = keepalive->count() > 0 ? keepalive : std::nullopt;
  if (auto dir = env.text("STRATEGY_SETTINGS_DIR")) s.strategy_settings_dir = *dir;
  read_run_records(env, s);
  return s;
}

Settings Settings::read(const std::map<std::string, std::string>& variables) {
  // Capturing the map by reference is enough, because the lookup is not used after read returns.
  return read([&](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

Settings Settings::from_environment() {
  return read([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // Tested before the string is built, since getenv returns null for an unset variable and
    // std::string must not be made from null.
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

// The reverse of parse_seconds, for durations of zero or more: 1,250,000,000 nanoseconds give
// "1.25", and whole seconds have no decimal point.
std::string seconds_text(Settings::Duration duration) {
  const auto count = duration.count();
  std::string text = std::to_string(count / 1'000'000'000);
  std::string fraction = std::to_string(count % 1'000'000'000);
  if (fraction == "0") return text;
  // Restores the leading zeros that to_string drops: for 1.05 seconds the remainder is "50000000",
  // padded to "050000000" and trimmed to "05". The trimming stops at a non-zero digit, which is
  // there because "0" has returned already.
  fraction.insert(0, 9 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

}  // namespace app
