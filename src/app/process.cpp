#include "app/process.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/detail/child_state.hpp"
#include "app/detail/spawn.hpp"
#include "base/errors.hpp"

namespace app {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using detail::ChildState;
using detail::ReadResult;
using Descriptor = ChildState::Descriptor;
using State = std::shared_ptr<ChildState>;

namespace {

// What ends the output besides the pipe's own end: for read_line_or_exit, the
// child's exit too.
enum class OutputEnds { at_pipe_end, at_exit };

// Lets other tasks run between two reads that found data, so a child writing
// without pause cannot keep the one thread to itself.
awaitable<void> yield_if_busy(ChildState& state) {
  if (state.reads_since_wait > 0) co_await asio::post(state.executor, use_awaitable);
}

// Waits until the output pipe is readable or, with `or_exit`, the child has
// exited, whichever comes first; the other wait is cancelled. Waits consume
// nothing, so the cancelled one loses no data. Returns the first wait's error.
awaitable<boost::system::error_code> wait_for_output(ChildState& state, bool or_exit) {
  boost::system::error_code first;
  if (or_exit) {
    auto [order, output_ec, exit_ec] =
        co_await asio::experimental::make_parallel_group(
            state.out.async_wait(Descriptor::wait_read, asio::deferred),
            state.pidfd.async_wait(Descriptor::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    first = order[0] == 0 ? output_ec : exit_ec;
  } else {
    auto [ec] = co_await state.out.async_wait(Descriptor::wait_read, asio::as_tuple(use_awaitable));
    first = ec;
  }
  state.reads_since_wait = 0;
  co_return first;
}

// Waits for the exit without blocking and collects it.
awaitable<void> wait_for_exit(ChildState& state) {
  while (!state.try_collect()) {
    auto [ec] =
        co_await state.pidfd.async_wait(Descriptor::wait_read, asio::as_tuple(use_awaitable));
    if (ec) throw errors::RuntimeError("wait: " + ec.message());
  }
}

// The next line of the output, or its last incomplete line, or std::nullopt.
awaitable<std::optional<std::string>> read_line_of(State state, OutputEnds ends) {
  const bool exit_ends = ends == OutputEnds::at_exit;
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
      case ReadResult::data:
        break;
      case ReadResult::end:
      case ReadResult::failed:  // read_output throws instead
        state->output_ended = true;
        break;
      case ReadResult::would_block: {
        // Nothing gave way since the exit was checked, so an exit after the
        // check still wakes this wait.
        const boost::system::error_code ec = co_await wait_for_output(*state, exit_ends);
        if (ec) throw errors::IOError("read: " + ec.message());
        break;
      }
    }
  }
}

awaitable<int> wait_of(State state) {
  try {
    co_await wait_for_exit(*state);
  } catch (...) {
    state->close_pipes();
    throw;
  }
  state->close_pipes();
  co_return state->status;
}

// Copies the child's standard error to ours until the pipe ends, fails, or is
// closed by close_pipes.
awaitable<void> copy_error_output(State state) {
  try {
    while (state->err.is_open()) {
      std::size_t got = 0;
      const ReadResult result = state->copy_error_chunk(got);
      if (result == ReadResult::data) {
        // Other tasks first, then the next chunk.
        co_await asio::post(state->executor, use_awaitable);
      } else if (result == ReadResult::would_block) {
        auto [ec] =
            co_await state->err.async_wait(Descriptor::wait_read, asio::as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;  // closed by close_pipes
        if (ec) state->close_error();
      } else {
        state->close_error();
      }
    }
  } catch (...) {
    state->close_error();
  }
}

// Drops what the output pipe holds now, giving way between chunks; the pipe
// is given up at its end or when it fails.
awaitable<void> discard_output(ChildState& state) {
  while (state.out.is_open()) {
    const ReadResult result = state.discard_output();
    if (result == ReadResult::would_block) co_return;
    if (result == ReadResult::data) {
      co_await asio::post(state.executor, use_awaitable);
    } else {
      state.close_output();
    }
  }
}

// Takes over a child whose ChildProcess went away before its exit was
// collected: keeps its output pipe empty (its error pipe has its own copier),
// waits for the exit without blocking, reaps it, closes everything. A failing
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
  if (state->reaped) {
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

ChildProcess ChildProcess::start(asio::any_io_executor executor, const std::string& command,
                                 const std::vector<std::string>& args) {
  // Allocated before the spawn, so that little can fail once a child exists.
  auto state = std::make_shared<ChildState>(executor);
  detail::Spawned spawned = detail::spawn({.command = command, .args = args});
  state->adopt(spawned, command);
  ChildProcess child(state);
  asio::co_spawn(executor, copy_error_output(std::move(state)), asio::detached);
  return child;
}

pid_t ChildProcess::pid() const { return state_->pid; }

awaitable<std::optional<std::string>> ChildProcess::read_line() {
  return read_line_of(state_, OutputEnds::at_pipe_end);
}

awaitable<std::optional<std::string>> ChildProcess::read_line_or_exit() {
  return read_line_of(state_, OutputEnds::at_exit);
}

bool ChildProcess::terminated() {
  if (state_->try_collect()) return true;
  if (::kill(state_->pid, 0) == 0) return false;
  if (errno == ESRCH) return true;
  throw errors::RuntimeError("kill: " + std::string(std::strerror(errno)));
}

awaitable<int> ChildProcess::wait() { return wait_of(state_); }

void ChildProcess::terminate() {
  // Once reaped, the pid is free for reuse: never signal it then. Before
  // that, even a zombie keeps its pid, so kill() cannot reach another process.
  if (state_->reaped) return;
  if (::kill(state_->pid, SIGTERM) != 0)
    throw errors::RuntimeError("kill: " + std::string(std::strerror(errno)));
}

}  // namespace app
