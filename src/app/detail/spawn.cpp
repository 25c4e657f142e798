/*
 * Wraps process::start so that failures arrive as exceptions. spawn checks the command and
 * arguments, starts the child and passes a reported errno to throw_start_error, which picks the
 * exception type; a returned Started therefore has no error set.
 */
#include "app/detail/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/detail/printable.hpp"
#include "base/errors.hpp"

namespace app::detail {

namespace {

std::string start_error_text(const std::string& shown_command, const std::string& reason) {
  return "Error executing process: '" + shown_command + "': " + reason;
}

}  // namespace

void throw_start_error(const std::string& command, int error) {
  const std::string reason = std::strerror(error);
  // A missing file and a denied one get types of their own, so callers can tell them from the
  // rest; ENOMEM, for example, becomes an IOError.
  switch (error) {
    case ENOENT:
      throw errors::FileNotFoundError(start_error_text(printable(command), reason));
    case EACCES:
      throw errors::FileAccessDeniedError(start_error_text(printable(command), reason));
    default:
      throw errors::IOError(start_error_text(command, reason));
  }
}

process::Started spawn(const process::Options& options) {
  const std::string command(options.command);
  // The C library would cut a text at its NUL: refused with a reason of our own.
  const auto has_nul = [](std::string_view text) { return text.find('\0') != text.npos; };
  if (has_nul(command) || std::any_of(options.args.begin(), options.args.end(), has_nul))
    throw errors::RuntimeError(start_error_text(printable(command), "String contains null byte"));
  process::Started started = process::start(options);
  if (started.error) throw_start_error(command, started.error);
  return started;
}

}  // namespace app::detail
