#include "tracer/configuration.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tracer {

namespace {

constexpr std::string_view kAddrSource = "(?<addr>0x[a-f0-9]+)";

// The address group keeps its own case-insensitivity inside patterns that
// are otherwise case-sensitive.
std::string addr() { return "(?i:" + std::string(kAddrSource) + ")"; }

std::optional<std::string> working_directory() {
  std::string buffer(256, '\0');
  while (true) {
    if (::getcwd(buffer.data(), buffer.size())) return std::string(buffer.c_str());
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

// The C++ runtime's raise entry points are the ABI's __cxa_throw/__cxa_rethrow
// and the unwinder's _Unwind_* routines (the trace capture itself runs under
// _Unwind_Backtrace); frames of that machinery say nothing about the failure.
const Regex Configuration::IGNORED_LINES_PATTERN(
    "_sigtramp"
    "|__cxa_(?:sigfault_handler|raise|throw|rethrow)"
    "|_Unwind_(?:RaiseException|Resume|ForcedUnwind|Backtrace)"
    "|CallStack"
    "|caller:"
    "|raise<(.+?)>:NoReturn",
    Regex::kDeferred);

const Regex Configuration::ADDR_FORMAT(kAddrSource, Regex::kIgnoreCase | Regex::kDeferred);

const std::array<Regex, 4> Configuration::LINE_PATTERNS = {
    Regex(R"(^(?<file>[^:]+)(?:\:(?<line>\d+)(?:\:(?<col>\d+))?)? in '\*?(?<method>.*?)'(?: at )" +
              addr() + ")?$",
          Regex::kDeferred),
    Regex(R"(^(?<method>~[^@]+)@(?<file>[^:]+)(?:\:(?<line>\d+))(?: at )" + addr() + ")?$",
          Regex::kDeferred),
    Regex(R"(^\[)" + addr() + R"(\] \*?(?<method>.*?) \+\d+(?: \((?<times>\d+) times\))?$)",
          Regex::kDeferred),
    Regex(R"(^(?<method>.+?)$)", Regex::kDeferred),
};

Configuration::Configuration()
    : src_path(working_directory()),
      app_path_pattern("^src/", Regex::kDeferred),
      lib_path_pattern("^lib/(?<name>[^/]+)/(?:.+)", Regex::kDeferred),
      line_filters{[](std::string line) -> std::optional<std::string> {
        if (IGNORED_LINES_PATTERN.search(line)) return std::nullopt;
        return line;
      }} {}

Configuration& configuration() {
  // Never freed: frames keep pointing at it until the process ends.
  static Configuration* shared = new Configuration();
  return *shared;
}

}  // namespace tracer
