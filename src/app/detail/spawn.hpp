// Starting a strategy's child through the process module, with the errors
// ChildProcess::start documents. What it returns kills and reaps the child
// should it be dropped before someone takes the child over.
//
//   process::Started started = detail::spawn({.command = path, .args = args});
//   watch(started.out.release());          // the descriptors are ours to close
//   pid_t pid = started.child.release();   // and the child ours to reap
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "process/start.hpp"

namespace base {
class Worker;
}

namespace app::detail {

// Starts the child as process::start does, its standard output and error on
// pipes. Failures throw the errors ChildProcess::start documents.
process::Started spawn(const process::Options& options);

// The same, awaited: while other children run and the server may use more
// than one CPU, the start is made on a thread of its own, so that the loop
// goes on while the child's exec holds that thread; else here, as spawn().
// A failure comes back as the errno value in `error` (EINVAL for a NUL byte),
// for throw_start_failure(). `options` and what it refers to must live until
// it completes.
boost::asio::awaitable<process::Started> spawn_beside(const process::Options& options,
                                                      bool others_running);

// The thread spawn_beside() starts children on, one after the other.
base::Worker& start_thread();

// For a stop of every run: `signal` goes to the child (its group, if it has
// one of its own) of every start spawn_beside() has not returned yet, as soon
// as it runs; those not begun are refused. Returns once the start thread is
// done with them all, or after a second.
void signal_pending_starts(int signal);

// Throws what spawn() throws for a start with `options` that failed with
// errno `error`.
[[noreturn]] void throw_start_failure(const process::Options& options, int error);

// Throws the error for a start of `command` failing with errno `error`.
[[noreturn]] void throw_start_error(const std::string& command, int error);

}  // namespace app::detail
