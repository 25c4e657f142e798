// The cost of ChildProcess over the floor of spawning: start a trivial compiled
// program, read its output to the end, collect its exit; one at a time and
// eight at a time. The bare loop uses posix_spawn, read(2) and waitpid.
#include "app/process.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Two benchmarks run the same batch of children, once through bare system calls and once through
// app::ChildProcess coroutines. Each iteration starts as many children as the benchmark's
// argument, 1 or 8, and ends when the whole batch is done, so no child carries over into the next.
// Both report items as iterations times batch size, which makes their rates comparable per child.
extern char** environ;

namespace {

namespace asio = boost::asio;

const std::string kChild = TRIVIAL_CHILD;

struct Bare {
  pid_t pid;
  int out;
};

Bare bare_start() {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the spawned program; dup2 clears the flag on its stdout
  // copy alone. The parent's write end must be closed after the spawn, or bare_finish would never
  // see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(kChild.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, kChild.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  return {pid, fds[0]};
}

void bare_finish(const Bare& child) {
  char buf[4096];
  while (::read(child.out, buf, sizeof buf) > 0) {
  }
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

void BM_BarePosixSpawn(benchmark::State& state) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  std::vector<Bare> children(in_flight);
  for (auto _ : state) {
    for (auto& child : children) child = bare_start();
    for (auto& child : children) bare_finish(child);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BarePosixSpawn)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The counter is shared by reference between the coroutines of a batch, so it must outlive them;
// one thread runs them all, so it needs no lock.
asio::awaitable<void> run_one(std::size_t& lines) {
  auto executor = co_await asio::this_coro::executor;
  auto child = app::ChildProcess::start(executor, kChild, {kChild});
  for (;;) {
    std::optional<std::string> line = co_await child.read_line_or_exit();
    if (!line) break;
    ++lines;
  }
  co_await child.wait();
}

void BM_ChildProcess(benchmark::State& state) {
  asio::io_context io{1};
  std::size_t lines = 0;
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) asio::co_spawn(io, run_one(lines), asio::detached);
    // run() leaves the context stopped once its work runs out, and without restart() the next
    // run() would return at once.
    io.restart();
    io.run();
  }
  // Each child prints one line, so 100 iterations of 8 must give 800. Detached coroutines drop
  // their exceptions, so a failed start shows up here.
  if (lines != static_cast<std::size_t>(state.iterations() * state.range(0)))
    state.SkipWithError("lost output");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChildProcess)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
