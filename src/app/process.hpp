// A strategy's child process, driven from one Asio io_context on one thread:
// start it with three pipes, read its standard output line by line, check for
// and wait for its end, and send it SIGTERM. Reading and waiting suspend only
// the calling coroutine; other tasks on the io_context go on meanwhile.
//
//   auto child = app::ChildProcess::start(ex, path, {path, body, query});
//   for (;;) {
//     std::optional<std::string> line = co_await child.read_line_or_exit();
//     if (!line) break;
//     print(*line);
//   }
//   int status = co_await child.wait();
//
// (g++ 12 rejects a co_await in a while condition's declaration, and
// mishandles one inside ?: : keep each co_await in a statement of its own.)
//
// What the facility does on its own, so that a strategy can always finish:
// - the child's standard input is at its end from the start (it reads EOF),
//   unless the caller asks for a pipe to it;
// - the child's standard error is copied, line by line, to the server's
//   standard error (or to the sink given at the start) by a coroutine of its
//   own, so a chatty strategy never blocks on a full pipe; while the sink
//   cannot take a line yet, the copying waits and the child with it;
// - the child inherits only descriptors 0, 1 and 2, and default signal
//   dispositions with an empty signal mask.
//
// One ChildProcess is used by one task at a time: at most one of read_line,
// read_line_or_exit and wait may be pending. The object must not outlive the
// io_context its executor belongs to; a moved-from one may only be destroyed
// or assigned to. The exit is collected here (waitid on a pidfd), so the
// server must leave SIGCHLD at its default: ignoring it would let the kernel
// discard the exit status.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "process/start.hpp"

namespace app {

namespace detail {
struct ChildState;
}

// How a child is started (see ChildProcess::start).
struct ChildOptions {
  // Takes each line of the child's standard error with its line feed (a
  // line longer than 64 KiB in pieces; a last line without one gets one).
  // Default: the server's standard error.
  std::function<boost::asio::awaitable<void>(std::string)> error_lines;
  // Starts the child as the leader of a process group of its own, so that
  // signal_group() reaches whatever it starts in turn.
  bool own_process_group = false;
  // When set, the child's standard input is a pipe whose write end
  // (non-blocking, close-on-exec) is stored here; the child reads the end of
  // its input once that is closed.
  base::UniqueFd* input_pipe = nullptr;
  // Added to the server's environment, each replacing a variable of the same
  // name.
  std::vector<process::Variable> environment;
  // Where the child runs, and where a relative command is found; empty: the
  // server's working directory. One that cannot be entered fails the start
  // with the error a failed exec gives for its errno (see start).
  std::string working_directory;
  // Set in the child before it runs the program; one the system refuses
  // fails the start the same way.
  process::Limits limits;
  // The child's nice value; none: the server's.
  std::optional<int> niceness;
};

class ChildProcess {
 public:
  using Options = ChildOptions;

  // Starts `command` with the argument list `args` (args[0] is by convention the
  // command itself; an empty list passes just the command), the server's
  // environment and working directory (or those of the options), and execvp
  // semantics: a file that is not in an executable format is run by /bin/sh,
  // and a command without "/" is searched in PATH. Returns once the child
  // runs the program; the failures of the start and of the exec are thrown
  // with the text "Error executing process: '<command>': <reason>":
  //   ENOENT            errors::FileNotFoundError     (command shown escaped)
  //   EACCES            errors::FileAccessDeniedError (command shown escaped)
  //   any other errno   errors::IOError               (command shown unchanged)
  //   a NUL byte in the command or an argument: errors::RuntimeError with the
  //   reason "String contains null byte" (the C library would cut it there).
  static ChildProcess start(boost::asio::any_io_executor executor, const std::string& command,
                            const std::vector<std::string>& args, Options options = {});
  // The same in two steps, so that the loop goes on while the child's exec
  // holds the thread that starts it: while other children run and the server
  // may use more than one CPU, launch() makes the start on a thread of its
  // own; adopt() then takes the child over, or throws what start() throws
  // (from the caller's frame, which the error's trace shows).
  //   auto launched = ChildProcess::launch(executor, command, args, options);
  //   ChildProcess child = ChildProcess::adopt(co_await std::move(launched));
  struct Launch;
  static boost::asio::awaitable<Launch> launch(boost::asio::any_io_executor executor,
                                               std::string command, std::vector<std::string> args,
                                               Options options = {});
  static ChildProcess adopt(Launch launch);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // A child that was not waited for (the owning task ended early, or an error
  // came between start and wait) is not stopped: a strategy runs to its end
  // even when its client has gone. Its pid and pidfd pass to a background
  // coroutine on the io_context that keeps emptying its standard output
  // (discarded) and error (still copied), so the child cannot block on a full
  // pipe, waits for the exit
  // without blocking, reaps it and closes every descriptor. Should the
  // io_context stop for good before that (the server is shutting down), the
  // descriptors are still closed and the child is left to the process's end.
  ~ChildProcess();

  pid_t pid() const;

  // The next line of the child's standard output: the bytes up to the next
  // "\n", without it and without a "\r" directly before it. At the end of the
  // output the remaining bytes, if any, form a last line (kept as they are);
  // after that std::nullopt, on every further call. Waits as long as it takes,
  // even after the child's exit while a grandchild still holds the pipe open.
  boost::asio::awaitable<std::optional<std::string>> read_line();

  // As read_line, but the child's exit also ends the output: once the child has
  // exited, what is already in the pipe is still read and returned line by
  // line (a last incomplete line included), then std::nullopt, without waiting
  // for writers that outlive the child (a grandchild holding the pipe open).
  // A pending read races against the exit, so it returns as soon as either
  // more output or the exit arrives. Lines written before the exit are never
  // lost. Suits an output loop that echoes every line and then calls wait()
  // (see the example at the top).
  boost::asio::awaitable<std::optional<std::string>> read_line_or_exit();

  // True once the child's exit has been collected, or when no process with its
  // pid exists (kill(pid, 0) fails with ESRCH). Asks the system directly and
  // collects an exit it finds, so it sees the child's end without the caller
  // ever giving way to other tasks. Throws errors::RuntimeError
  // "kill: <strerror>" when the probe fails otherwise ("waitid: <strerror>"
  // when collecting fails).
  bool terminated();

  // Waits for the exit without blocking the thread, reaps the child and closes
  // our ends of the pipes (standard input's was closed at the start already),
  // also when waiting fails. What the child wrote to its standard error is
  // copied out before that pipe is closed; a grandchild's later writes there
  // are not. Returns the exit code for a normal exit, or minus the signal
  // number when a signal ended the child (-15 after SIGTERM). A second call
  // returns the same status. Failing to collect the exit throws
  // errors::RuntimeError "waitid: <strerror>".
  boost::asio::awaitable<int> wait();

  // Sends SIGTERM to the child; errors::RuntimeError "kill: <strerror>" when
  // that fails. Does nothing once the exit has been collected: the pid may
  // belong to another process by then.
  void terminate();

  // Sends `signal` to the child's process group (started with
  // own_process_group), reaching its own children too. False when no process
  // of the group is left; errors::RuntimeError "kill: <strerror>" otherwise.
  bool signal_group(int signal);

 private:
  // Takes over a child just started: its descriptors, its input pipe for the
  // caller, and the copier of its standard error.
  static ChildProcess adopt_started(std::shared_ptr<detail::ChildState> state,
                                    process::Started& spawned, const std::string& command,
                                    Options& options);
  explicit ChildProcess(std::shared_ptr<detail::ChildState> state);
  void release() noexcept;

  std::shared_ptr<detail::ChildState> state_;
};

// A start made by launch(), for adopt().
struct ChildProcess::Launch {
  std::shared_ptr<detail::ChildState> state;
  process::Started started;  // or its error
  std::string command;
  std::vector<std::string> args;
  ChildOptions options;
};

}  // namespace app
