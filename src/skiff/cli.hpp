// The command line of the framework: reads the process's arguments once at
// start, writes the bind address and port into the configuration, prints the
// help text, and builds the TLS context when -s/--ssl asks for it. The
// configuration's option_hook may add options of its own.
//
//   skiff::CLI cli(args, skiff::config());  // -b HOST -p PORT -s --ssl-key-file F ...
//
//   skiff::config().option_hook = [](skiff::CLI& cli) {
//     cli.on("-w", "--workers", "N", "Worker count", [](const std::string& v) { ... });
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "skiff/config.hpp"

namespace skiff {

class SSL;

ERRORS_DEFINE(OptionParserError, errors::Error, "OptionParser::Exception");
// "Invalid option: <argument>": looks like an option but none is defined by that name.
ERRORS_DEFINE(InvalidOption, OptionParserError, "OptionParser::InvalidOption");
// "Missing option: <flag>": an option that takes a value was the last argument.
ERRORS_DEFINE(MissingOption, OptionParserError, "OptionParser::MissingOption");

// The configuration fields the command line reads and writes (skiff::Config's
// fields of the same names), so that the parser also works on plain variables.
struct CliTarget {
  std::string& host_binding;
  std::int32_t& port;
  std::shared_ptr<SSL>& ssl;
  const std::function<void(CLI&)>& option_hook;
};

// Where -h/--help writes and how it then ends the process. Empty members mean
// standard output and std::exit; an exit that returns stops the parsing instead.
struct HelpExit {
  std::ostream* out = nullptr;
  std::function<void(int status)> exit;
};

class CLI {
 public:
  using Handler = std::function<void(const std::string& value)>;

  // Parses `args` (without the program name) into `config`, then loads the TLS
  // key and certificate when TLS was requested. Throws InvalidOption,
  // MissingOption, errors::ArgumentError ("Invalid Int32: <text>") or SslError.
  CLI(std::vector<std::string> args, Config& config, HelpExit help_exit = {});
  CLI(std::vector<std::string> args, CliTarget target, HelpExit help_exit = {});

  // Defines an option after the ones defined so far. `short_flag` ("-w") or
  // `long_flag` ("--workers") may be empty; an empty `value_name` makes a flag
  // without value, whose handler receives "". When two options share a flag,
  // the first defined wins.
  void on(std::string short_flag, std::string long_flag, std::string value_name, std::string help,
          Handler handler);

  // One line per option, in definition order.
  std::string help_text() const;

  bool ssl_requested = false;
  std::string key_file;
  std::string cert_file;

 private:
  struct Option {
    std::string short_flag;
    std::string long_flag;
    std::string value_name;
    std::string help;
    Handler handler;
  };

  void parse();
  void configure_ssl();
  void show_help();
  const Option* find(const std::string& flag) const;

  std::vector<std::string> args_;
  CliTarget target_;
  HelpExit help_exit_;
  std::vector<Option> options_;
  bool stopped_ = false;
};

}  // namespace skiff
