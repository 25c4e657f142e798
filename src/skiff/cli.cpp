// Hand-written rather than built on an option library: the help layout and the
// error texts are fixed, and no library produces exactly these.
#include "skiff/cli.hpp"

#include "base/output.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "skiff/ssl.hpp"

namespace skiff {

namespace {

// Column (after the four-space indent) at which help texts start.
constexpr std::size_t kHelpColumn = 33;

// A signed 32-bit decimal integer and nothing else: no blanks, no base prefix.
std::int32_t parse_int32(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  bool well_formed = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  std::int32_t value = 0;
  if (well_formed) {
    // from_chars takes a minus sign but no plus sign.
    std::string_view number = text.starts_with('+') ? digits : std::string_view(text);
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    well_formed = error == std::errc() && end == number.data() + number.size();
  }
  if (!well_formed) throw errors::ArgumentError("Invalid Int32: " + text);
  return value;
}

std::string with_value(const std::string& flag, const std::string& value_name) {
  return value_name.empty() ? flag : flag + " " + value_name;
}

}  // namespace

CLI::CLI(std::vector<std::string> args, Config& config, HelpExit help_exit)
    : CLI(std::move(args),
          CliTarget{config.host_binding, config.port, config.ssl, config.option_hook},
          std::move(help_exit)) {}

CLI::CLI(std::vector<std::string> args, CliTarget target, HelpExit help_exit)
    : args_(std::move(args)), target_(target), help_exit_(std::move(help_exit)) {
  parse();
  configure_ssl();
}

void CLI::on(std::string short_flag, std::string long_flag, std::string value_name,
             std::string help, Handler handler) {
  options_.push_back({std::move(short_flag), std::move(long_flag), std::move(value_name),
                      std::move(help), std::move(handler)});
}

std::string CLI::help_text() const {
  std::string text;
  for (const Option& option : options_) {
    std::string flags;
    if (!option.short_flag.empty()) flags = with_value(option.short_flag, option.value_name);
    if (!option.long_flag.empty()) {
      if (!flags.empty()) flags += ", ";
      flags += with_value(option.long_flag, option.value_name);
    }
    text += "    ";
    text += flags;
    if (flags.size() < kHelpColumn) {
      text.append(kHelpColumn - flags.size(), ' ');
    } else {
      text += '\n';
      text.append(4 + kHelpColumn, ' ');
    }
    text += option.help;
    text += '\n';
  }
  return text;
}

void CLI::parse() {
  on("-b", "--bind", "HOST", "Host to bind (defaults to 0.0.0.0)",
     [this](const std::string& value) { target_.host_binding = value; });
  on("-p", "--port", "PORT", "Port to listen for connections (defaults to 3000)",
     [this](const std::string& value) { target_.port = parse_int32(value); });
  on("-s", "--ssl", "", "Enables SSL", [this](const std::string&) { ssl_requested = true; });
  on("", "--ssl-key-file", "FILE", "SSL key file",
     [this](const std::string& value) { key_file = value; });
  on("", "--ssl-cert-file", "FILE", "SSL certificate file",
     [this](const std::string& value) { cert_file = value; });
  on("-h", "--help", "", "Shows this help", [this](const std::string&) { show_help(); });
  if (target_.option_hook) target_.option_hook(*this);

  for (std::size_t i = 0; i < args_.size() && !stopped_; ++i) {
    const std::string& arg = args_[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;  // not an option: ignored

    std::string flag;
    std::optional<std::string> joined;
    if (arg.starts_with("--")) {
      std::size_t equals = arg.find('=');
      flag = arg.substr(0, equals);
      if (equals != std::string::npos) joined = arg.substr(equals + 1);
    } else {
      flag = arg.substr(0, 2);
      if (arg.size() > 2) joined = arg.substr(2);
    }

    const Option* option = find(flag);
    // A flag without value never takes a joined one: "-sx" is not "-s".
    if (option == nullptr || (option->value_name.empty() && joined)) {
      throw InvalidOption("Invalid option: " + arg);
    }
    // A copy: a handler may define further options and so move options_.
    Handler handler = option->handler;
    if (option->value_name.empty()) {
      handler("");
    } else if (joined) {
      handler(*joined);
    } else if (i + 1 < args_.size()) {
      handler(args_[++i]);
    } else {
      throw MissingOption("Missing option: " + flag);
    }
  }
}

void CLI::configure_ssl() {
  if (!ssl_requested) return;
  auto ssl = std::make_shared<SSL>();
  ssl->set_key_file(key_file);
  ssl->set_cert_file(cert_file);
  target_.ssl = std::move(ssl);
}

void CLI::show_help() {
  if (help_exit_.out != nullptr) {
    *help_exit_.out << help_text();
    help_exit_.out->flush();
  } else {
    base::standard_output().write_now(help_text());
  }
  // Later arguments are not looked at, even should the exit hook return.
  stopped_ = true;
  if (help_exit_.exit) {
    help_exit_.exit(0);
  } else {
    std::exit(0);
  }
}

const CLI::Option* CLI::find(const std::string& flag) const {
  for (const Option& option : options_) {
    if (option.short_flag == flag || option.long_flag == flag) return &option;
  }
  return nullptr;
}

}  // namespace skiff
