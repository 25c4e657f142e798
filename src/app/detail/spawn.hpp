// Starting a strategy's child through the process module, with the errors
// ChildProcess::start documents. What it returns kills and reaps the child
// should it be dropped before someone takes the child over.
//
//   process::Started started = detail::spawn({.command = path, .args = args});
//   watch(started.out.release());          // the descriptors are ours to close
//   pid_t pid = started.child.release();   // and the child ours to reap
#pragma once

#include <string>

#include "process/start.hpp"

namespace app::detail {

// Starts the child as process::start does, its standard output and error on
// pipes. Failures throw the errors ChildProcess::start documents.
process::Started spawn(const process::Options& options);

// Throws the error for a start of `command` failing with errno `error`.
[[noreturn]] void throw_start_error(const std::string& command, int error);

}  // namespace app::detail
