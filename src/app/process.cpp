#include "app/process.hpp"

#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/detail/child_state.hpp"
#include "app/detail/spawn.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"

namespace app {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using detail::ChildState;
using detail::ReadResult;
using Descriptor = ChildState::Descriptor;
using State = std::shared_ptr<ChildState>;

namespace {

// The default sink of the child's error lines.
awaitable<void> copy_to_standard_error(std::string line) {
  co_await base::standard_error().write(std::move(line), base::Output::Kind::kBulk);
}

// What ends the output besides the pipe's own end: for read_line_or_exit, the
// child's exit too.
enum class OutputEnds { kAtPipeEnd, kAtExit };

// Lets other tasks run before a third read in a row that finds data, so a
// child writing without pause cannot keep the one thread to itself. The read
// right after one that found data goes first: it usually finds the end, and a
// run that printed its lines and ended is then done in the turn that woke it.
awaitable<void> yield_if_busy(ChildState& state) {
  if (state.reads_since_wait > 1) co_await asio::post(state.executor, use_awaitable);
}

// Waits until the output pipe is readable or, with `or_exit`, the child has
// exited, whichever comes first; the other wait is cancelled. Waits consume
// nothing, so the cancelled one loses no data. Returns the first wait's error.
awaitable<boost::system::error_code> wait_for_output(ChildState& state, bool or_exit) {
  boost::system::error_code first;
  if (or_exit) {
    auto [order, output_ec, exit_ec] =
        co_await asio::experimental::make_parallel_group(
            state.out.for_wait().async_wait(Descriptor::wait_read, asio::deferred),
            state.pidfd.for_wait().async_wait(Descriptor::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    first = order[0] == 0 ? output_ec : exit_ec;
  } else {
    auto [ec] = co_await state.out.for_wait().async_wait(Descriptor::wait_read,
                                                         asio::as_tuple(use_awaitable));
    first = ec;
  }
  state.reads_since_wait = 0;
  co_return first;
}

// Waits for the exit without blocking and collects it.
awaitable<void> wait_for_exit(ChildState& state) {
  while (!state.try_collect()) {
    auto [ec] = co_await state.pidfd.for_wait().async_wait(Descriptor::wait_read,
                                                           asio::as_tuple(use_awaitable));
    if (ec) throw errors::RuntimeError("wait: " + ec.message());
  }
}

// The next line of the output, or its last incomplete line, or std::nullopt.
awaitable<std::optional<std::string>> read_line_of(State state, OutputEnds ends) {
  const bool exit_ends = ends == OutputEnds::kAtExit;
  for (;;) {
    if (auto line = state->lines.take_line()) co_return line;
    if (state->output_ended || !state->out.is_open()) co_return state->lines.take_rest();
    co_await yield_if_busy(*state);
    // Checked before every read, not only when the pipe is empty: a grandchild
    // that keeps writing must not hold us after the child has gone. And
    // checked after giving way: an exit reported while no wait was pending
    // would not wake the wait below.
    if (exit_ends && state->try_collect()) {
      state->read_remaining_output();
      continue;
    }
    std::size_t got = 0;
    switch (state->read_output(got)) {
      case ReadResult::kData:
        break;
      case ReadResult::kEnd:
      case ReadResult::kFailed:  // read_output throws instead
        state->output_ended = true;
        break;
      case ReadResult::kWouldBlock: {
        // Nothing gave way since the exit was checked, so an exit after the
        // check still wakes this wait.
        const boost::system::error_code ec = co_await wait_for_output(*state, exit_ends);
        if (ec) throw errors::IOError("read: " + ec.message());
        break;
      }
    }
  }
}

// Passes the complete lines read from the error pipe on to the sink; a line
// longer than a pipe's worth goes on in pieces. With `at_end`, a last line
// without a line feed goes on too, given one.
awaitable<void> pass_error_lines(ChildState& state, bool at_end) {
  constexpr std::size_t kLongestPiece = 64 * 1024;
  for (;;) {
    std::string& pending = state.error_pending;
    const std::size_t newline = pending.find('\n');
    std::string piece;
    if (newline != std::string::npos) {
      piece = pending.substr(0, newline + 1);
      pending.erase(0, newline + 1);
    } else if (pending.size() > kLongestPiece || (at_end && !pending.empty())) {
      piece = std::move(pending);
      pending.clear();
      if (at_end) piece += '\n';
    } else {
      co_return;
    }
    co_await state.error_sink(std::move(piece));
  }
}

// Passes on the error lines the pipe holds now, not what a grandchild writes
// there later.
awaitable<void> pass_error_left(ChildState& s) {
  for (std::size_t left = s.err.is_open() ? s.error_bytes_waiting() : 0; left > 0;) {
    std::size_t got = 0;
    if (s.read_error(got, left) != ReadResult::kData) break;
    left -= std::min(got, left);
    co_await pass_error_lines(s, false);
  }
}

// Once the exit is collected: passes on what the error pipe holds now and
// closes it. A copier that waits for the pipe with no line in hand is taken
// over, so the run ends without waking it and waiting for it (four turns of
// the loop); one busy with a line is left to finish and waited for.
awaitable<void> finish_error_output(ChildState& state) {
  if (state.error_done.is_set()) co_return;
  if (!state.error_copier_waiting) {
    state.stop_copying.set();  // wakes a copier that waits for the pipe
    co_await state.error_done.wait();
    co_return;
  }
  state.error_taken_over = true;  // the copier ends as soon as it wakes
  try {
    co_await pass_error_left(state);
    co_await pass_error_lines(state, true);
  } catch (...) {
    // A failing sink loses the rest of the error output, never the run.
  }
  state.close_error();  // cancels the copier's wait
  state.error_done.set();
}

awaitable<int> wait_of(State state) {
  try {
    co_await wait_for_exit(*state);
    co_await finish_error_output(*state);
  } catch (...) {
    state->close_pipes();
    throw;
  }
  state->close_output();
  co_return state->status;
}

// Copies the child's standard error to the sink until the pipe ends or fails,
// or, once the exit is collected, up to what the pipe holds at that moment.
// While the sink waits, nothing is read: the child waits on its own writes.
awaitable<void> copy_error_output(State state) {
  ChildState& s = *state;
  try {
    for (;;) {
      if (s.stop_copying.is_set()) {
        co_await pass_error_left(s);
        break;
      }
      if (!s.err.is_open()) break;
      std::size_t got = 0;
      const ReadResult result = s.read_error(got);
      if (result == ReadResult::kData) {
        co_await pass_error_lines(s, false);
        // Other tasks first, then the next chunk.
        co_await asio::post(s.executor, use_awaitable);
      } else if (result == ReadResult::kWouldBlock) {
        // Ended early by finish_error_output, which takes the last bytes
        // itself or lets the loop take them.
        s.error_copier_waiting = true;
        co_await (
            s.err.for_wait().async_wait(Descriptor::wait_read, asio::as_tuple(use_awaitable)) ||
            s.stop_copying.async_wait(asio::as_tuple(use_awaitable)));
        s.error_copier_waiting = false;
        if (s.error_taken_over) co_return;
      } else {
        break;
      }
    }
    co_await pass_error_lines(s, true);
  } catch (...) {
    // A failing sink loses the rest of the error output, never the run.
  }
  s.close_error();
  s.error_done.set();
}

// Drops what the output pipe holds now, giving way between chunks; the pipe
// is given up at its end or when it fails.
awaitable<void> discard_output(ChildState& state) {
  while (state.out.is_open()) {
    const ReadResult result = state.discard_output();
    if (result == ReadResult::kWouldBlock) co_return;
    if (result == ReadResult::kData) {
      co_await asio::post(state.executor, use_awaitable);
    } else {
      state.close_output();
    }
  }
}

// Takes over a child whose ChildProcess went away before its pipes were
// closed: keeps its output pipe empty (its error pipe has its own copier),
// waits for the exit without blocking, reaps it, lets the error copier
// finish, closes everything. A failing
// output pipe is given up; only a failing wait for the exit ends it early.
awaitable<void> reap_in_background(State state) {
  try {
    for (;;) {
      co_await discard_output(*state);
      if (state->try_collect()) break;
      if (!state->out.is_open()) {
        co_await wait_for_exit(*state);
        break;
      }
      const boost::system::error_code ec = co_await wait_for_output(*state, true);
      if (ec) state->close_output();
    }
    co_await finish_error_output(*state);
  } catch (...) {
    // The exit cannot be collected: the child is left to the process's end.
  }
  state->close_pipes();
}

}  // namespace

ChildProcess::ChildProcess(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : state_(std::move(other.state_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  if (!state_) return;
  State state = std::move(state_);
  if (state->reaped && state->error_done.is_set()) {
    state->close_pipes();
    return;
  }
  try {
    asio::co_spawn(state->executor, reap_in_background(state), asio::detached);
  } catch (...) {
    // Nothing left to wait with: the child is left to the end of the process.
    state->close_pipes();
  }
}

namespace {

// What the process module is asked for a child of these options.
process::Options start_options(const std::string& command, const std::vector<std::string>& args,
                               const ChildOptions& options) {
  return {.command = command,
          .args = args,
          .input = options.input_pipe ? process::Stream::pipe() : process::Stream::null(),
          .own_process_group = options.own_process_group,
          .environment = options.environment,
          .working_directory = options.working_directory,
          .limits = options.limits,
          .niceness = options.niceness};
}

}  // namespace

ChildProcess ChildProcess::adopt_started(State state, process::Started& spawned,
                                         const std::string& command, Options& options) {
  state->adopt(spawned, command);
  if (options.input_pipe) *options.input_pipe = std::move(spawned.in);
  ChildProcess child(state);
  const asio::any_io_executor executor = state->executor;
  asio::co_spawn(executor, copy_error_output(std::move(state)), asio::detached);
  return child;
}

ChildProcess ChildProcess::start(asio::any_io_executor executor, const std::string& command,
                                 const std::vector<std::string>& args, Options options) {
  // Allocated before the spawn, so that little can fail once a child exists.
  auto state = std::make_shared<ChildState>(executor);
  state->error_sink = options.error_lines ? std::move(options.error_lines) : copy_to_standard_error;
  process::Started spawned = detail::spawn(start_options(command, args, options));
  return adopt_started(std::move(state), spawned, command, options);
}

awaitable<ChildProcess::Launch> ChildProcess::launch(asio::any_io_executor executor,
                                                     std::string command,
                                                     std::vector<std::string> args,
                                                     Options options) {
  const bool others_running = ChildState::alive() > 0;
  auto state = std::make_shared<ChildState>(executor);
  state->error_sink = options.error_lines ? std::move(options.error_lines) : copy_to_standard_error;
  const process::Options started_with = start_options(command, args, options);
  auto starting = detail::spawn_beside(started_with, others_running);
  process::Started started = co_await std::move(starting);
  co_return Launch{.state = std::move(state),
                   .started = std::move(started),
                   .command = std::move(command),
                   .args = std::move(args),
                   .options = std::move(options)};
}

ChildProcess ChildProcess::adopt(Launch launch) {
  if (launch.started.error)
    detail::throw_start_failure(start_options(launch.command, launch.args, launch.options),
                                launch.started.error);
  return adopt_started(std::move(launch.state), launch.started, launch.command, launch.options);
}

pid_t ChildProcess::pid() const { return state_->pid; }

awaitable<std::optional<std::string>> ChildProcess::read_line() {
  return read_line_of(state_, OutputEnds::kAtPipeEnd);
}

awaitable<std::optional<std::string>> ChildProcess::read_line_or_exit() {
  return read_line_of(state_, OutputEnds::kAtExit);
}

bool ChildProcess::terminated() {
  if (state_->try_collect()) return true;
  if (::kill(state_->pid, 0) == 0) return false;
  if (errno == ESRCH) return true;
  throw errors::RuntimeError("kill: " + std::string(std::strerror(errno)));
}

awaitable<int> ChildProcess::wait() { return wait_of(state_); }

bool ChildProcess::signal_group(int signal) {
  if (::kill(-state_->pid, signal) == 0) return true;
  if (errno == ESRCH) return false;
  throw errors::RuntimeError("kill: " + std::string(std::strerror(errno)));
}

void ChildProcess::terminate() {
  // Once reaped, the pid is free for reuse: never signal it then. Before
  // that, even a zombie keeps its pid, so kill() cannot reach another process.
  if (state_->reaped) return;
  if (::kill(state_->pid, SIGTERM) != 0)
    throw errors::RuntimeError("kill: " + std::string(std::strerror(errno)));
}

}  // namespace app
