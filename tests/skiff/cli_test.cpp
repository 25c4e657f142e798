/*
 * Feeds argument lists to the constructor of skiff::CLI and checks the settings, the errors and
 * the help text that come out. A Settings object holds the values, target() hands them to the
 * parser, and the test reads the same object afterwards to see which options took effect. Help
 * runs write to a string stream and leave through a thrown Exited, so an exit request does not end
 * the test program. The option hook tests add flags with cli.on and follow them through parsing
 * and through the help listing.
 */
#include "skiff/cli.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "skiff/ssl.hpp"

namespace {

using Args = std::vector<std::string>;

// The configuration fields the command line touches, with their defaults.
struct Settings {
  std::string host_binding = "0.0.0.0";
  std::int32_t port = 3000;
  // Starts null, and the parsing and help tables expect it to be null still at the end, as none of
  // their rows both asks for TLS and parses to the end.
  std::shared_ptr<skiff::SSL> ssl;
  // Has to be set before the CLI is constructed, because parsing happens inside the constructor.
  std::function<void(skiff::CLI&)> option_hook;

  // The tests look at host_binding and port here after parsing, so the target has to refer to
  // these fields and this object has to outlive the constructor call.
  skiff::CliTarget target() { return {host_binding, port, ssl, option_hook}; }
};

// Thrown by the test exit hook in place of ending the process.
struct Exited {
  int status;
};

// The text printed by one run and the code given to the exit hook. exit_status stays empty if the
// constructor returned normally, so comparing it with 0 also checks that an exit was requested.
struct HelpRun {
  std::string out;
  std::optional<int> exit_status;
};

// Runs the command line with a help exit that unwinds like the real exit would.
HelpRun run_for_help(const Args& args, Settings& settings) {
  HelpRun run;
  std::ostringstream out;
  try {
    // The throw leaves the constructor at the help option, so later arguments are not handled. A
    // parse error is not an Exited and passes on to the test.
    skiff::CLI cli(args, settings.target(), {&out, [](int status) { throw Exited{status}; }});
  } catch (const Exited& exited) {
    run.exit_status = exited.status;
  }
  // Read after the try block, so the text is kept whether or not the hook was called.
  run.out = out.str();
  return run;
}

// The brackets make borders, blanks and empty strings visible in a failure trace: "-p" followed by
// " 80" gives "[-p][ 80]", and "-p" followed by "" gives "[-p][]".
std::string joined(const Args& args) {
  std::string text;
  for (const auto& arg : args) text += "[" + arg + "]";
  return text;
}

// The parentheses matter: with braces the initializer-list constructor would be chosen and n taken
// as a character.
std::string spaces(int n) { return std::string(n, ' '); }

// Descriptions start after 37 characters: an indent of 4 and a flag text padded to 33. For "-s,
// --ssl" that is 4 + 9 + 24 = 37. If a flag text changes, its spaces(n) has to be worked out
// again.
const std::string kHelp = "    -b HOST, --bind HOST" + spaces(13) +
                          "Host to bind (defaults to 0.0.0.0)\n" + "    -p PORT, --port PORT" +
                          spaces(13) + "Port to listen for connections (defaults to 3000)\n" +
                          "    -s, --ssl" + spaces(24) + "Enables SSL\n" +  //
                          "    --ssl-key-file FILE" + spaces(14) + "SSL key file\n" +
                          "    --ssl-cert-file FILE" + spaces(13) + "SSL certificate file\n" +
                          "    -h, --help" + spaces(23) + "Shows this help\n";

TEST(CliParse, AppliesOptionsInOrderAndIgnoresTheRest) {
  struct Case {
    Args args;
    std::string host;
    std::int32_t port;
    bool ssl_requested = false;
    std::string key_file = "";
    std::string cert_file = "";
  };
  // Repeated options overwrite each other in turn, so "-b a", "--bind=b" and "-bc" leave "c".
  // Plain words and a lone "-" are skipped, while "--" ends option parsing, so the "-p 82" and
  // "--bogus" behind it neither change the port nor raise an error.
  const std::vector<Case> cases = {
      {{}, "0.0.0.0", 3000},
      {{"-b", "127.0.0.1", "-p", "8080"}, "127.0.0.1", 8080},
      {{"--bind", "127.0.0.1", "--port", "8080"}, "127.0.0.1", 8080},
      {{"--port=8080"}, "0.0.0.0", 8080},
      {{"-p8080"}, "0.0.0.0", 8080},
      {{"-b::1", "--bind=::1"}, "::1", 3000},
      {{"--bind="}, "", 3000},
      {{"-p", "80", "-p", "81"}, "0.0.0.0", 81},
      {{"-b", "a", "--bind=b", "-bc"}, "c", 3000},
      // The value is the next argument whatever it looks like.
      {{"-p", "-1"}, "0.0.0.0", -1},
      {{"-b", "-p", "81"}, "-p", 3000},
      // No range check: binding reports bad ports.
      {{"-p", "0"}, "0.0.0.0", 0},
      {{"-p", "70000"}, "0.0.0.0", 70000},
      {{"-p", "+80"}, "0.0.0.0", 80},
      {{"-p", "0080"}, "0.0.0.0", 80},
      {{"-p", "2147483647"}, "0.0.0.0", 2147483647},
      {{"-p", "-2147483648"}, "0.0.0.0", INT32_MIN},
      {{"serve", "-p", "81", "extra", "-"}, "0.0.0.0", 81},
      {{"-p", "81", "--", "-p", "82", "--bogus"}, "0.0.0.0", 81},
      {{"--", "-h"}, "0.0.0.0", 3000},
      // Key and certificate alone do not switch TLS on.
      {{"--ssl-key-file", "k.pem", "--ssl-cert-file=c.pem"},
       "0.0.0.0",
       3000,
       false,
       "k.pem",
       "c.pem"},
  };
  for (const auto& c : cases) {
    // A new Settings for each row, so that a value left by one row cannot make the next one pass.
    Settings settings;
    skiff::CLI cli(c.args, settings.target());
    SCOPED_TRACE(joined(c.args));
    EXPECT_EQ(settings.host_binding, c.host);
    EXPECT_EQ(settings.port, c.port);
    // The TLS request and the two file names are kept on the CLI object and not in Settings, which
    // is why cli is a named variable here.
    EXPECT_EQ(cli.ssl_requested, c.ssl_requested);
    EXPECT_EQ(cli.key_file, c.key_file);
    EXPECT_EQ(cli.cert_file, c.cert_file);
    EXPECT_EQ(settings.ssl, nullptr);
  }
}

TEST(CliParse, ReportsBadArguments) {
  struct Case {
    Args args;
    std::string type;
    std::string message;
  };
  // The first bad argument decides: "--bogus" or "-p x" is reported although "-h" follows. In a
  // group of short flags the whole argument is named, as with "-sx". A short option takes the rest
  // of its argument as the value, so "-p=80" tries to convert "=80".
  const std::vector<Case> cases = {
      {{"--bogus"}, "OptionParser::InvalidOption", "Invalid option: --bogus"},
      {{"--bogus=1"}, "OptionParser::InvalidOption", "Invalid option: --bogus=1"},
      {{"-x"}, "OptionParser::InvalidOption", "Invalid option: -x"},
      {{"-sx"}, "OptionParser::InvalidOption", "Invalid option: -sx"},
      {{"--ssl=yes"}, "OptionParser::InvalidOption", "Invalid option: --ssl=yes"},
      {{"--por", "80"}, "OptionParser::InvalidOption", "Invalid option: --por"},
      {{"---port", "80"}, "OptionParser::InvalidOption", "Invalid option: ---port"},
      {{"--bogus", "-h"}, "OptionParser::InvalidOption", "Invalid option: --bogus"},
      {{"-p"}, "OptionParser::MissingOption", "Missing option: -p"},
      {{"--port"}, "OptionParser::MissingOption", "Missing option: --port"},
      {{"-b", "h", "--ssl-key-file"},
       "OptionParser::MissingOption",
       "Missing option: --ssl-key-file"},
      {{"-p", "x", "-h"}, "ArgumentError", "Invalid Int32: x"},
      {{"--port=x"}, "ArgumentError", "Invalid Int32: x"},
      {{"-p", "80x"}, "ArgumentError", "Invalid Int32: 80x"},
      {{"-p", ""}, "ArgumentError", "Invalid Int32: "},
      {{"--port="}, "ArgumentError", "Invalid Int32: "},
      {{"-p", " 80"}, "ArgumentError", "Invalid Int32:  80"},
      {{"-p", "80 "}, "ArgumentError", "Invalid Int32: 80 "},
      {{"-p", "2147483648"}, "ArgumentError", "Invalid Int32: 2147483648"},
      {{"-p", "-2147483649"}, "ArgumentError", "Invalid Int32: -2147483649"},
      {{"-p", "99999999999999999999"}, "ArgumentError", "Invalid Int32: 99999999999999999999"},
      {{"-p", "0x50"}, "ArgumentError", "Invalid Int32: 0x50"},
      {{"-p", "8e1"}, "ArgumentError", "Invalid Int32: 8e1"},
      {{"-p", "+"}, "ArgumentError", "Invalid Int32: +"},
      {{"-p", "-"}, "ArgumentError", "Invalid Int32: -"},
      {{"-p", "+-5"}, "ArgumentError", "Invalid Int32: +-5"},
      {{"-p", "--5"}, "ArgumentError", "Invalid Int32: --5"},
      {{"-p=80"}, "ArgumentError", "Invalid Int32: =80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Settings settings;
    std::ostringstream out;
    try {
      // If a row reached help by mistake, Exited would pass the catch below, as it is no
      // errors::Error, and fail the test without ending the process.
      skiff::CLI cli(c.args, settings.target(), {&out, [](int status) { throw Exited{status}; }});
      ADD_FAILURE() << "no error";
    } catch (const errors::Error& e) {
      // The catch is by base class, so the type name is what tells the three kinds of error apart.
      EXPECT_EQ(e.type_name(), c.type);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(out.str(), "") << "help printed";
  }
}

// Options are applied as they are read and are not rolled back. "-p 81" is in place when "--bogus"
// throws, and "-p 82" is not reached, so the port ends as 81.
TEST(CliParse, OptionsBeforeAFailureHaveTakenEffect) {
  Settings settings;
  EXPECT_THROW(
      skiff::CLI(Args{"-b", "127.0.0.1", "-p", "81", "--bogus", "-p", "82"}, settings.target()),
      skiff::InvalidOption);
  EXPECT_EQ(settings.host_binding, "127.0.0.1");
  EXPECT_EQ(settings.port, 81);
}

TEST(CliHelp, PrintsTheSixLinesAndExitsWithZero) {
  struct Case {
    Args args;
    std::string host;
    std::int32_t port;
  };
  const std::vector<Case> cases = {
      {{"-h"}, "0.0.0.0", 3000},
      {{"--help"}, "0.0.0.0", 3000},
      {{"ignored", "-h"}, "0.0.0.0", 3000},
      // Earlier options have been applied; later ones are not looked at.
      {{"-b", "127.0.0.1", "-p", "81", "-h", "-p", "x", "--bogus", "-p"}, "127.0.0.1", 81},
      // The process ends before the TLS files would be read.
      {{"-s", "--ssl-key-file", "/nonexistent", "-h"}, "0.0.0.0", 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Settings settings;
    HelpRun run = run_for_help(c.args, settings);
    EXPECT_EQ(run.out, kHelp);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(settings.host_binding, c.host);
    EXPECT_EQ(settings.port, c.port);
    EXPECT_EQ(settings.ssl, nullptr);
  }
}

// This hook returns, so the constructor has to stop by itself. Going on would raise an error for
// "x", so finishing without an exception shows that the rest was not parsed.
TEST(CliHelp, StopsParsingWhenTheExitHookReturns) {
  Settings settings;
  std::ostringstream out;
  std::optional<int> status;
  skiff::CLI cli(Args{"-h", "-p", "x", "--bogus"}, settings.target(),
                 {&out, [&](int s) { status = s; }});
  EXPECT_EQ(out.str(), kHelp);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(settings.port, 3000);
}

// A null exit hook selects the real exit, so the statement runs in a child process. Its help text
// stays in the child's stream and is not compared here.
TEST(CliHelpDeathTest, DefaultExitEndsTheProcessWithZero) {
  Settings settings;
  std::ostringstream out;
  EXPECT_EXIT(skiff::CLI(Args{"-h"}, settings.target(), {&out, nullptr}),
              testing::ExitedWithCode(0), "");
}

TEST(CliHook, AddedOptionsFollowTheBuiltInsInHelp) {
  Settings settings;
  // An empty short or long name leaves that half out of the help line, and an empty value name
  // makes a flag that takes no value.
  settings.option_hook = [](skiff::CLI& cli) {
    cli.on("-w", "--workers", "N", "Worker count", [](const std::string&) {});
    cli.on("", "--verbose", "", "Talk more", [](const std::string&) {});
    cli.on("-q", "", "", "Talk less", [](const std::string&) {});
    // Flag texts of 32 and 33 characters: the second no longer fits before the column.
    cli.on("", "--" + std::string(30, 'x'), "", "Fits", [](const std::string&) {});
    // The indent of 4 and these 33 characters fill the 37 before the description column, leaving
    // no blank, so the description moves to a line of its own. The 32 characters of the option
    // above leave exactly one.
    cli.on("", "--" + std::string(31, 'y'), "", "Wraps", [](const std::string&) {});
    cli.on("-l", "--log-destination", "DESTINATION", "Long one", [](const std::string&) {});
  };
  HelpRun run = run_for_help({"--help"}, settings);
  EXPECT_EQ(run.out, kHelp +                                                        //
                         "    -w N, --workers N" + spaces(16) + "Worker count\n" +  //
                         "    --verbose" + spaces(24) + "Talk more\n" +             //
                         "    -q" + spaces(31) + "Talk less\n" +                    //
                         "    --" + std::string(30, 'x') + " Fits\n" +              //
                         "    --" + std::string(31, 'y') + "\n" + spaces(37) + "Wraps\n" +
                         "    -l DESTINATION, --log-destination DESTINATION\n" + spaces(37) +
                         "Long one\n");
  EXPECT_EQ(run.exit_status, 0);
}

TEST(CliHook, AddedOptionsAreParsedInOrderWithTheBuiltIns) {
  Settings settings;
  std::vector<std::string> seen;
  settings.option_hook = [&](skiff::CLI& cli) {
    cli.on("-w", "--workers", "N", "Worker count",
           [&](const std::string& value) { seen.push_back("workers " + value); });
    // Records the port at the moment it runs: built-ins before it have taken effect.
    cli.on("", "--verbose", "", "Talk more", [&](const std::string& value) {
      seen.push_back("verbose [" + value + "] " + std::to_string(settings.port));
    });
  };
  // "-p82" comes after "--verbose", so the hook sees port 81 although the final port is 82.
  // Separate, "=" and attached values of the added option reach the same handler.
  skiff::CLI cli(Args{"-w", "4", "-p", "81", "--verbose", "-p82", "--workers=8", "-w9"},
                 settings.target());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"workers 4", "verbose [] 81", "workers 8", "workers 9"}));
  EXPECT_EQ(settings.port, 82);

  EXPECT_THROW(skiff::CLI(Args{"--verbose=1"}, settings.target()), skiff::InvalidOption);
  EXPECT_THROW(skiff::CLI(Args{"--workers"}, settings.target()), skiff::MissingOption);
}

TEST(CliHook, BuiltInFlagsKeepTheirMeaning) {
  Settings settings;
  std::string hooked;
  // "-p" already belongs to the port and keeps setting it, while the new long name "--pid" reaches
  // the added handler.
  settings.option_hook = [&](skiff::CLI& cli) {
    cli.on("-p", "--pid", "FILE", "Pid file", [&](const std::string& value) { hooked = value; });
  };
  skiff::CLI cli(Args{"-p", "81", "--pid", "x.pid"}, settings.target());
  EXPECT_EQ(settings.port, 81);
  EXPECT_EQ(hooked, "x.pid");
}

}  // namespace
