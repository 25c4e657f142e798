/*
 * Turns a directory of YAML files into a table of settings with one entry per `.yaml` file.
 * load_strategy_settings lists the directory, sorts the names and checks each against the
 * strategies directory before it opens the file; FileReader then walks the top-level map and hands
 * each key to the parser for its value. The number parsers return an empty optional for bad text,
 * and the reader, which knows the node, turns that into a StrategySettingsError with file and
 * line. The table is built only after the last file has passed, so a caller gets all of the
 * directory or an exception.
 */
#include "app/strategy_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;
using Duration = StrategySettings::Duration;

constexpr std::string_view kExtension = ".yaml";
// As the environment's run limits take them.
constexpr std::uint64_t kMaxCount = 1'000'000'000;
// A resource limit at RLIM_INFINITY would mean none at all.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// These texts fill the parentheses of refuse: `max_running: 0` gives `invalid max_running: "0" (a
// whole number, 1 or more)`.
constexpr std::string_view kSecondsExpected = "seconds, e.g. 30 or 0.5";
constexpr std::string_view kCountExpected = "a whole number, 1 or more";
constexpr std::string_view kBytesExpected = "bytes, 1 or more, e.g. 65536, 512K, 64M or 2G";

// A strategy is one file of its directory, as the endpoint runs it: not
// empty, no separator or NUL, not "." or "..".
bool is_strategy_name(std::string_view name) {
  // The length 2 is spelled out because a string_view made from the literal alone would end at the
  // NUL and search for the slash only.
  return !name.empty() &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos && name != "." &&
         name != "..";
}

bool is_executable_file(const std::string& path) {
  struct stat info;
  // A directory can pass access with X_OK too, so the file type is tested first. stat follows
  // symbolic links, so a link to an executable file counts.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// POSIX 8.1 portable names: letters, digits and underscores, not starting with a digit.
bool is_environment_name(std::string_view name) {
  const auto letter = [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The empty test guards front(), and the first character has its own test because all_of alone
  // would accept `1A`.
  return !name.empty() && letter(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); });
}

// Digits only, in 1..max: no sign, space or base prefix.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit and still reports success, so
  // `30s` is caught only by comparing `end`. A number too large for 64 bits comes back as an
  // error.
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > max)
    return std::nullopt;
  return value;
}

// A byte count with an optional K, M or G (powers of 1024).
std::optional<std::uint64_t> byte_count(std::string_view text) {
  std::uint64_t scale = 1;
  if (!text.empty()) {
    // The position gives the power: K is 0 and shifts by 10, M by 20, G by 30. A lower-case `k` is
    // not found, stays in the text and makes whole_number refuse it.
    const auto suffix = std::string_view("KMG").find(text.back());
    if (suffix != std::string_view::npos) {
      scale = std::uint64_t{1} << (10 * (suffix + 1));
      text.remove_suffix(1);
    }
  }
  // The bound is divided by the scale before the multiplication, so the product can neither
  // overflow nor reach kNoLimit. For `2G` the scale is 2^30, counts up to 2^34 - 1 pass, and the
  // result is 2147483648. A lone `G` leaves empty text, which is refused.
  const auto count = whole_number(text, (kNoLimit - 1) / scale);
  if (!count) return std::nullopt;
  return *count * scale;
}

std::string read_whole_file(const std::string& path) {
  const base::UniqueFd file = base::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) throw StrategySettingsError(path + ": " + std::strerror(errno));
  std::string text;
  char chunk[4096];
  // Only 0, the end of the file, ends the loop; a negative count is true as a condition and so
  // reaches the error test in the body.
  while (const ssize_t n = base::read(file.get(), chunk, sizeof chunk)) {
    if (n < 0) throw StrategySettingsError(path + ": " + std::strerror(errno));
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// A key and its value in a map of the file, with the name errors give it
// ("timeout", "limits.memory", "env.PATH").
struct Entry {
  std::string name;
  YAML::Node key;
  YAML::Node value;
};

// One settings file, checked as it is read; every error names the file and
// the line of the node at fault.
class FileReader {
 public:
  explicit FileReader(std::string file) : file_(std::move(file)) {}

  StrategySettings read(const std::string& text) const;

 private:
  [[noreturn]] void fail(const YAML::Mark& mark, const std::string& what) const {
    const int line = mark.is_null() ? 1 : mark.line + 1;
    throw StrategySettingsError(file_ + ":" + std::to_string(line) + ": " + what);
  }

  // A value left empty has its mark on whatever follows it: name the key's line.
  [[noreturn]] void refuse(const Entry& e, std::string_view expected) const {
    fail(e.value.IsNull() ? e.key.Mark() : e.value.Mark(),
         "invalid " + e.name + ": " + found(e.value) + " (" + std::string(expected) + ")");
  }

  // Describes what stands in the file in place of the expected value. The quotes note tells
  // `timeout: "30"` from a plain 30, which would otherwise look the same in the message, since
  // inspect puts quotes around both.
  static std::string found(const YAML::Node& node) {
    if (node.IsMap()) return "a map";
    if (node.IsSequence()) return "a list";
    if (!node.IsScalar()) return "nothing";
    if (node.Tag() != "?") return errors::inspect(node.Scalar()) + " in quotes";
    return errors::inspect(node.Scalar());
  }

  // Calls `use(key, entry)` for each key of `map`, which returns false for a
  // key it does not know. `within` names the map in errors ("" for the top).
  template <typename Use>
  void for_each_key(const YAML::Node& map, const std::string& within, Use use) const {
    const std::string in = within.empty() ? "" : " in " + within;
    std::vector<std::string> seen;
    for (const auto& pair : map) {
      const YAML::Node& key = pair.first;
      if (!key.IsScalar()) fail(key.Mark(), "invalid key" + in + ": " + found(key) + " (a name)");
      const std::string& name = key.Scalar();
      // Tested before `use` runs, so a repeated key stops the load instead of overwriting the
      // first value. Scalars are compared by content, so `body` and `"body"` are the same key.
      if (std::find(seen.begin(), seen.end(), name) != seen.end())
        fail(key.Mark(), "duplicate key " + errors::inspect(name) + in);
      seen.push_back(name);
      const Entry entry{within.empty() ? name : within + "." + name, key, pair.second};
      if (!use(name, entry)) fail(key.Mark(), "unknown key " + errors::inspect(name) + in);
    }
  }

  // Text of any scalar style: `x`, `"x"`, a block.
  std::string text_of(const Entry& e, std::string_view expected) const {
    // A key with nothing after it holds a null, not a scalar, and is refused; an empty text has to
    // be written as `""`.
    if (!e.value.IsScalar()) refuse(e, expected);
    return e.value.Scalar();
  }

  // A number is a plain scalar: `30`, where `"30"` is text.
  template <typename Parse>
  auto number(const Entry& e, std::string_view expected, Parse parse) const {
    // yaml-cpp tags a plain scalar `?` and a quoted one `!`, which is the only trace the quotes
    // leave on the node.
    const bool plain = e.value.IsScalar() && e.value.Tag() == "?";
    auto value = plain ? parse(e.value.Scalar()) : std::nullopt;
    if (!value) refuse(e, expected);
    return *value;
  }

  Duration seconds(const Entry& e) const { return number(e, kSecondsExpected, parse_seconds); }

  StrategySettings::Body body(const Entry& e) const {
    constexpr std::string_view kExpected = "argument or stdin";
    const std::string text = text_of(e, kExpected);
    if (text == "argument") return StrategySettings::Body::kArgument;
    if (text == "stdin") return StrategySettings::Body::kStdin;
    // refuse never returns, so no value is needed after it.
    refuse(e, kExpected);
  }

  std::map<std::string, std::string> environment(const Entry& e) const {
    if (!e.value.IsMap()) refuse(e, "a map of names to text");
    std::map<std::string, std::string> variables;
    for_each_key(e.value, "env", [&](const std::string& name, const Entry& variable) {
      if (!is_environment_name(name))
        fail(variable.key.Mark(), "invalid env name: " + errors::inspect(name) +
                                      " (letters, digits and _, not starting with a digit)");
      std::string value = text_of(variable, "text");
      if (value.find('\0') != std::string::npos) refuse(variable, "text without NUL");
      // for_each_key has already refused duplicates, so emplace always inserts here.
      variables.emplace(name, std::move(value));
      return true;
    });
    return variables;
  }

  std::string directory(const Entry& e) const {
    constexpr std::string_view kExpected = "an absolute directory";
    std::string path = text_of(e, kExpected);
    // The NUL test has to come before stat, which takes a C string and would check only the part
    // before the NUL.
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) refuse(e, kExpected);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) refuse(e, std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) refuse(e, "not a directory");
    return path;
  }

  StrategySettings::Limits limits(const Entry& e) const {
    if (!e.value.IsMap()) refuse(e, "a map of memory, cpu_seconds, open_files, file_size");
    StrategySettings::Limits limits;
    const auto count = [](std::string_view t) { return whole_number(t, kNoLimit - 1); };
    for_each_key(e.value, "limits", [&](const std::string& key, const Entry& limit) {
      if (key == "memory") {
        limits.memory = number(limit, kBytesExpected, byte_count);
      } else if (key == "cpu_seconds") {
        limits.cpu_seconds = number(limit, "whole seconds, 1 or more", count);
      } else if (key == "open_files") {
        limits.open_files = number(limit, kCountExpected, count);
      } else if (key == "file_size") {
        limits.file_size = number(limit, kBytesExpected, byte_count);
      } else {
        // Makes for_each_key report the key as unknown, with ` in limits` added to the message.
        return false;
      }
      return true;
    });
    return limits;
  }

  std::string file_;
};

// Every key of the file, checked as it is read.
StrategySettings FileReader::read(const std::string& text) const {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    fail(e.mark, e.msg);
  }
  // LoadAll is used so that a second document is seen and refused, rather than its keys being
  // silently ignored.
  if (documents.size() > 1) fail(documents[1].Mark(), "more than one document");
  StrategySettings settings;
  // A file that is empty or holds only comments is valid: its strategy gets an entry in which
  // everything is at its default.
  if (documents.empty() || documents[0].IsNull()) return settings;
  const YAML::Node& root = documents[0];
  if (!root.IsMap()) fail(root.Mark(), "invalid settings: " + found(root) + " (a map of keys)");
  for_each_key(root, "", [&](const std::string& key, const Entry& e) {
    if (key == "description") {
      settings.description = text_of(e, "text");
    } else if (key == "timeout") {
      settings.timeout = seconds(e);
    } else if (key == "kill_grace") {
      settings.kill_grace = seconds(e);
    } else if (key == "max_running") {
      settings.max_running =
          number(e, kCountExpected, [](std::string_view t) { return whole_number(t, kMaxCount); });
    } else if (key == "body") {
      settings.body = body(e);
    } else if (key == "env") {
      settings.env = environment(e);
    } else if (key == "working_dir") {
      settings.working_dir = directory(e);
    } else if (key == "failure_status") {
      settings.failure_status =
          static_cast<unsigned>(number(e, "an HTTP status from 500 to 599", [](std::string_view t) {
            // whole_number sets the upper bound and the next line the lower one: 503 passes, 404
            // is dropped here and 600 has already failed.
            const auto status = whole_number(t, 599);
            return status && *status >= 500 ? status : std::nullopt;
          }));
    } else if (key == "limits") {
      settings.limits = limits(e);
    } else {
      return false;
    }
    return true;
  });
  return settings;
}

}  // namespace

std::optional<Duration> StrategySettings::time_limit(std::optional<Duration> server_timeout) const {
  // The strategy's own value replaces the server's and is not capped by it: with a server limit of
  // 30 s, a timeout of 120 gives 120 s, 0 gives no limit, and an unset one gives 30 s.
  if (!timeout) return server_timeout;
  if (timeout->count() == 0) return std::nullopt;
  return timeout;
}

const StrategySettings* StrategySettingsTable::find(std::string_view name) const {
  // The map's std::less<> lets a string_view be looked up without building a string. The pointer
  // returned points into the table, so the caller must keep the table alive while using it.
  const auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second;
}

StrategySettingsTable load_strategy_settings(const std::string& settings_dir,
                                             const std::string& strategies_dir) {
  if (settings_dir.empty()) return {};
  // In name order, so that of several bad files the same one is named each time.
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms do not throw for a directory that cannot be read. A failure ends the loop
  // just as the end of the directory does, so `error` is tested after it to tell the two apart.
  for (fs::directory_iterator it(settings_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string file_name = it->path().filename().string();
    if (file_name.ends_with(kExtension)) names.push_back(file_name);
  }
  if (error) throw StrategySettingsError(settings_dir + ": " + error.message());
  std::sort(names.begin(), names.end());

  StrategySettingsTable::Entries entries;
  for (const std::string& file_name : names) {
    const std::string file = (fs::path(settings_dir) / file_name).string();
    // `momentum.yaml` has 13 characters and the extension 5, which leaves `momentum`. A file
    // called just `.yaml` leaves an empty name, refused below.
    const std::string name = file_name.substr(0, file_name.size() - kExtension.size());
    const auto fail = [&](const std::string& what) {
      throw StrategySettingsError(file + ":1: " + what);
    };
    // Checked before the name is joined to strategies_dir, where an empty name or `..` would lead
    // to a directory instead of a strategy.
    if (!is_strategy_name(name)) fail(errors::inspect(name) + " is not a strategy name");
    if (!is_executable_file((fs::path(strategies_dir) / name).string()))
      fail("no strategy " + errors::inspect(name) + " in " + strategies_dir);
    // Comes before the read because opening a named pipe, for one, could block the load. With
    // `error` passed, a failed lookup gives false instead of throwing.
    if (!fs::is_regular_file(file, error)) fail("not a regular file");
    entries.emplace(name, FileReader(file).read(read_whole_file(file)));
  }
  return StrategySettingsTable(std::move(entries));
}

}  // namespace app
