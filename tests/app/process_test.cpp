#include "app/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app/detail/spawn.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/wait/worker.hpp"
#include "gtest/gtest.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::ChildProcess;
using asio::awaitable;
using Lines = std::vector<std::string>;

// Children of this process as read from /proc: pid and state letter.
std::vector<std::pair<pid_t, char>> children() {
  std::vector<std::pair<pid_t, char>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Processes are the entries of /proc whose names are digits throughout; the rest is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process can vanish between the listing and this read. That is no error: it is simply left
    // out.
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) continue;
    // After the closing parenthesis come the state letter and then the parent's pid. Searching
    // from the right copes with a name such as "a) b", where the first parenthesis would be the
    // wrong one.
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) found.emplace_back(std::stoi(name), state);
  }
  return found;
}

std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  for (auto [pid, state] : children())
    if (state == 'Z') zombies.push_back(pid);
  return zombies;
}

// A zombie still counts as a child, so false means that the process has been collected or never
// belonged to this one.
bool is_child(pid_t pid) {
  for (auto [child, state] : children())
    if (child == pid) return true;
  return false;
}

// The iterator's own descriptor is included. That does no harm, because callers compare two
// readings that both contain it.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// CPU time of this whole process, all its threads included. Time used by children is not part of
// it, so a busy child does not disturb the measurement.
double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Sends the server's standard error to a file while it lives.
class CapturedStderr {
 public:
  // The original descriptor is duplicated in the initializer, before dup2 in the body replaces it;
  // otherwise there would be nothing to restore.
  explicit CapturedStderr(const fs::path& file) : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // The flush has to come before the restore, or text still queued would go to the original
  // standard error and be missing from the file.
  ~CapturedStderr() {
    // The copy is written by a thread of its own: let it finish first.
    base::standard_error().flush(std::chrono::seconds(10));
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// (GCC 12 mishandles co_await inside a conditional expression or a larger
// expression with temporaries: each co_await stands alone here.)
awaitable<std::optional<std::string>> next_line(ChildProcess& child, bool until_exit) {
  if (until_exit) co_return co_await child.read_line_or_exit();
  co_return co_await child.read_line();
}

awaitable<Lines> all_lines(ChildProcess& child, bool until_exit) {
  Lines lines;
  for (;;) {
    std::optional<std::string> line = co_await next_line(child, until_exit);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  // One more read after the end must return at once with nothing again, rather than wait or bring
  // back an old line.
  std::optional<std::string> after_end = co_await next_line(child, until_exit);
  EXPECT_EQ(after_end, std::nullopt) << "the end stays the end";
  co_return lines;
}

// Members shared by the tests: the io_context that children are started on, a scratch directory
// for each test, and helpers that block the test thread while a coroutine runs.
class ChildProcessTest : public ::testing::Test {
 protected:
  // The first start opens what every later one shares (/dev/null for the
  // children's standard input): not a leak of any one child.
  static void SetUpTestSuite() {
    asio::io_context io;
    auto child = ChildProcess::start(io.get_executor(), "/bin/true", {});
    // The child is declared after the io_context, so it is destroyed first. run() returns once the
    // wait has finished and no work is left.
    asio::co_spawn(io, child.wait(), asio::detached);
    io.run();
  }

  void SetUp() override {
    char pattern[] = "/tmp/process_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    asio::steady_timer warm_up(io_);  // the reactor opens its descriptors on first use
    // Taken as the last step, so that what the setup itself opened is part of the baseline.
    descriptors_before_ = open_descriptors();
  }

  void TearDown() override {
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this call. The ten seconds are an upper limit: it returns earlier when nothing is left to
    // do.
    io_.restart();
    io_.run_for(10s);  // background copiers and reapers finish
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
    EXPECT_EQ(open_descriptors(), descriptors_before_) << "a descriptor leaked";
    fs::remove_all(dir_);
  }

  // Runs `task` on the io_context until it is done; fails after `limit`.
  template <typename T>
  T run(awaitable<T> task, std::chrono::steady_clock::duration limit = 20s) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    // The completion handler runs inside drive, on this same thread, so these locals need no
    // locking. An exception from the coroutine is kept and thrown again to the caller.
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result = std::move(value);
      done = true;
    });
    drive(done, limit);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  void run(awaitable<void> task, std::chrono::steady_clock::duration limit = 20s) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    drive(done, limit);
    if (error) std::rethrow_exception(error);
  }

  ChildProcess sh(const std::string& script, std::vector<std::string> more = {}) {
    // The word after the script becomes $0 of the shell, so the first element of `more` arrives as
    // $1. Without that filler the arguments would be shifted by one.
    std::vector<std::string> args{"/bin/sh", "-c", script, "sh"};
    args.insert(args.end(), more.begin(), more.end());
    return ChildProcess::start(io_.get_executor(), "/bin/sh", args);
  }

  // Starts the shell script, reads all its lines, waits; returns lines and status.
  std::pair<Lines, int> run_script(const std::string& script, bool until_exit) {
    auto child = sh(script);
    // A coroutine lambda reaches its captures through the closure object. The closure here is a
    // temporary that lasts until the full expression ends, so it outlives the coroutine that run
    // waits for.
    return run([&]() -> awaitable<std::pair<Lines, int>> {
      Lines lines = co_await all_lines(child, until_exit);
      const int status = co_await child.wait();
      co_return std::pair<Lines, int>(std::move(lines), status);
    }());
  }

  fs::path write_script(const std::string& name, const std::string& text, mode_t mode = 0755) {
    const fs::path path = dir_ / name;
    // The stream is closed at the end of this statement. That must happen before the script is
    // started, since Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  asio::io_context io_;
  fs::path dir_;

 private:
  void drive(bool& done, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each call follows an earlier run that may have left the context stopped, so it is restarted
    // first. The deadline turns a coroutine that never finishes into an exception instead of a
    // hanging test.
    io_.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
    if (!done) throw std::runtime_error("the task did not finish in time");
  }

  // Set in SetUp and compared in TearDown.
  std::size_t descriptors_before_ = 0;
};

TEST_F(ChildProcessTest, ReadsLinesAsWritten) {
  struct Case {
    std::string printf_text;
    Lines lines;
  };
  // The text stands in single quotes in the shell, so the backslash sequences reach printf
  // unchanged and are expanded there; \303\251 is octal for the two bytes of one UTF-8 letter. A
  // CR is removed just before an LF: "a\rb\n\r\n" yields "a\rb" and an empty line.
  const std::vector<Case> cases = {
      {"", {}},
      {"\\n", {""}},
      {"one\\ntwo\\n", {"one", "two"}},
      {"one\\r\\ntwo\\r\\n", {"one", "two"}},
      {"one\\n\\nthree", {"one", "", "three"}},
      {"last line without feed", {"last line without feed"}},
      {"a\\rb\\n\\r\\n", {"a\rb", ""}},
      {"carriage return at the end\\r", {"carriage return at the end\r"}},
      {"tab\\tand \\303\\251\\n", {"tab\tand \xc3\xa9"}},
  };
  for (const Case& c : cases) {
    for (bool until_exit : {false, true}) {
      auto [lines, status] = run_script("printf '" + c.printf_text + "'", until_exit);
      EXPECT_EQ(lines, c.lines) << "printf '" << c.printf_text << "', until_exit " << until_exit;
      EXPECT_EQ(status, 0);
    }
  }
}

TEST_F(ChildProcessTest, ReadsAHundredThousandLines) {
  for (bool until_exit : {false, true}) {
    auto [lines, status] = run_script("seq 1 100000", until_exit);
    // Asserting stops at the first mismatch. A single lost line would otherwise shift the rest and
    // report a failure for each of them.
    ASSERT_EQ(lines.size(), 100000u) << "until_exit " << until_exit;
    for (std::size_t i = 0; i < lines.size(); ++i)
      ASSERT_EQ(lines[i], std::to_string(i + 1)) << "until_exit " << until_exit;
  }
}

TEST_F(ChildProcessTest, ReadsATenMebibyteLine) {
  const std::size_t size = 10 * 1024 * 1024;
  for (bool until_exit : {false, true}) {
    // The line is far larger than a pipe, so it has to be assembled from many reads. The CR LF
    // behind it is cut off, leaving exactly 10,485,760 characters, and the short line after it
    // shows that reading goes on correctly.
    auto [lines, status] = run_script(
        "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' x; printf '\\r\\nafter\\n'",
        until_exit);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), size);
    EXPECT_EQ(lines[0].find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(lines[1], "after");
  }
}

TEST_F(ChildProcessTest, PassesArgumentsEnvironmentAndWorkingDirectory) {
  ::setenv("PROCESS_TEST_VALUE", "from the server", 1);
  const fs::path script = write_script("show",
                                       "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$1\" \"$2\" "
                                       "\"$#\" \"$PROCESS_TEST_VALUE\" \"$(pwd)\"\n");
  const std::string body = "{\"n\":5,\"s\":\"a b\\t\"}";
  // The first argument is the child's argv[0], which $# does not count: three arguments are passed
  // and the script reports 2. The values hold quotes, a space and a backslash, which must arrive
  // unchanged because no shell parses them on the way.
  auto child = ChildProcess::start(io_.get_executor(), script, {script, body, "{}"});
  auto lines = run(all_lines(child, true));
  EXPECT_EQ(run(child.wait()), 0);
  EXPECT_EQ(lines, (Lines{script, body, "{}", "2", "from the server", fs::current_path()}));
}

TEST_F(ChildProcessTest, PassesTheOptionsOfTheStartToTheChild) {
  base::UniqueFd input;
  ChildProcess::Options options;
  // An output parameter: start fills in the write end of the child's standard input, so the
  // variable must exist before the start. Ownership then lies with the test.
  options.input_pipe = &input;
  options.environment = {{"PROCESS_TEST_ADDED", "added"}};
  options.working_directory = dir_.string();
  options.limits.open_files = 32;
  auto child = ChildProcess::start(io_.get_executor(), "/bin/sh",
                                   {"/bin/sh", "-c",
                                    "read line; echo \"$line\"; echo \"$PROCESS_TEST_ADDED\"; pwd; "
                                    "grep 'Max open files' /proc/self/limits | tr -s ' '"},
                                   std::move(options));
  ASSERT_TRUE(input);
  // Eight bytes fit in an empty pipe, so this write cannot block although the child may not be
  // reading yet.
  ASSERT_EQ(::write(input.get(), "from us\n", 8), 8);
  input.reset();
  // The limit applies to both the soft and the hard value, so 32 appears twice. tr squeezes the
  // column padding into single spaces, which explains the space at the end.
  EXPECT_EQ(run(all_lines(child, true)),
            (Lines{"from us", "added", dir_.string(), "Max open files 32 32 files "}));
  EXPECT_EQ(run(child.wait()), 0);

  // A working directory that cannot be entered fails as a missing program does.
  ChildProcess::Options missing;
  missing.working_directory = (dir_ / "missing").string();
  try {
    ChildProcess::start(io_.get_executor(), "/bin/true", {}, std::move(missing));
    ADD_FAILURE() << "started";
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::type_name_of(e), "File::NotFoundError");
    EXPECT_EQ(std::string(e.what()),
              "Error executing process: '/bin/true': No such file or directory");
  }
}

TEST_F(ChildProcessTest, RunsAFileOfNoKnownFormatAsAShellScript) {
  // What execvp does with ENOEXEC.
  const fs::path script = write_script("plain", "echo \"plain $1\"\n");
  // The shell gets the file as its script, and the arguments after argv[0] follow it, so "arg" is
  // still $1.
  auto child = ChildProcess::start(io_.get_executor(), script, {script, "arg"});
  EXPECT_EQ(run(all_lines(child, true)), Lines{"plain arg"});
  EXPECT_EQ(run(child.wait()), 0);
}

TEST_F(ChildProcessTest, ReportsStartFailures) {
  write_script("not_executable", "#!/bin/sh\necho hi\n", 0644);
  const std::string missing = dir_ / "missing";
  const std::string odd = dir_ / "odd\tname\n\x01\x7f\xc3\xa9\xff";
  const std::string odd_existing = write_script("here\t\x01", "#!/bin/sh\n");
  const std::string odd_shown = (dir_ / "odd\\tname\\n\\u0001\\u007F\xc3\xa9\\xFF").string();
  const std::string huge(300 * 1024, 'a');  // beyond the kernel's limit for one argument
  struct Case {
    std::string what;
    std::string command;
    std::vector<std::string> args;
    std::string type;
    std::string message;
  };
  // The table ties each failure to an error type and a full message. Strings with an embedded NUL
  // are built with an explicit length, since a plain literal would end at the NUL. Such strings
  // cannot be passed to exec at all, so they are reported with a text of their own rather than a
  // system error.
  const std::vector<Case> cases = {
      {"missing file",
       missing,
       {missing},
       "File::NotFoundError",
       "Error executing process: '" + missing + "': No such file or directory"},
      {"unprintable name",
       odd,
       {odd},
       "File::NotFoundError",
       "Error executing process: '" + odd_shown + "': No such file or directory"},
      {"no execute bit",
       dir_ / "not_executable",
       {},
       "File::AccessDeniedError",
       "Error executing process: '" + (dir_ / "not_executable").string() + "': Permission denied"},
      {"directory",
       dir_,
       {dir_},
       "File::AccessDeniedError",
       "Error executing process: '" + dir_.string() + "': Permission denied"},
      {"argument too large",
       "/bin/true",
       {"/bin/true", huge},
       "IO::Error",
       "Error executing process: '/bin/true': Argument list too long"},
      {"argument too large, name kept as it is",
       odd_existing,
       {odd_existing, huge},
       "IO::Error",
       "Error executing process: '" + odd_existing + "': Argument list too long"},
      {"NUL in the command",
       std::string("/bin/true\0x", 11),
       {},
       "RuntimeError",
       "Error executing process: '/bin/true\\u0000x': String contains null byte"},
      {"NUL in an argument",
       "/bin/echo",
       {"/bin/echo", std::string("a\0b", 3)},
       "RuntimeError",
       "Error executing process: '/bin/echo': String contains null byte"},
  };
  for (const Case& c : cases) {
    try {
      ChildProcess::start(io_.get_executor(), c.command, c.args);
      ADD_FAILURE() << c.what << ": started";
    } catch (const errors::Error& e) {
      EXPECT_EQ(errors::type_name_of(e), c.type) << c.what;
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
    // A failed start must leave no process behind, not even a zombie: whatever was created for the
    // attempt has to be collected before the exception leaves start.
    EXPECT_EQ(children(), (std::vector<std::pair<pid_t, char>>{})) << c.what;
  }
}

TEST_F(ChildProcessTest, ReturnsTheExitStatus) {
  struct Case {
    std::string script;
    int status;
  };
  // An end by signal is reported as the negative signal number, so SIGKILL gives -9 and cannot be
  // mistaken for an exit code.
  const std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"echo out; exit 42", 42},
      {"kill -KILL $$", -SIGKILL},
      {"kill -TERM $$", -SIGTERM},
  };
  for (const Case& c : cases) {
    auto child = sh(c.script);
    EXPECT_EQ(run(child.wait()), c.status) << c.script;
    EXPECT_TRUE(child.terminated()) << c.script;
    // The system hands out an exit status once, so a second wait has to answer from the stored
    // one.
    EXPECT_EQ(run(child.wait()), c.status) << c.script << ", second wait";
  }
}

TEST_F(ChildProcessTest, ShowsALineWhileTheChildStillRuns) {
  auto child = sh("echo one; sleep 1; echo two");
  EXPECT_EQ(run(child.read_line_or_exit()), "one");
  // The child is in its one-second sleep here. The first line must have been delivered on its own,
  // without waiting for more output or for the exit.
  EXPECT_FALSE(child.terminated());
  EXPECT_EQ(run(child.read_line_or_exit()), "two");
  EXPECT_EQ(run(child.read_line_or_exit()), std::nullopt);
  EXPECT_EQ(run(child.wait()), 0);
}

TEST_F(ChildProcessTest, TerminatedSeesTheEndWithoutGivingWay) {
  // The io_context does not run while polling: nothing but the system can
  // tell of the exit.
  auto child = sh("exit 3");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // With io_ standing still, no completion handler can record the exit, so each call has to ask
    // the system itself.
    ended = child.terminated();
    if (!ended) ::usleep(1000);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(zombie_children(), std::vector<pid_t>{}) << "the exit was collected";
  // terminated() has already collected the child, so this wait relies on the status it kept.
  EXPECT_EQ(run(child.wait()), 3);
}

TEST_F(ChildProcessTest, TerminateStopsARunningChild) {
  auto child = ChildProcess::start(io_.get_executor(), "/bin/sleep", {"/bin/sleep", "30"});
  EXPECT_FALSE(child.terminated());
  child.terminate();
  // The limit of 5 s is well below the 30 s sleep, so a signal that was not delivered shows up as
  // a timeout.
  EXPECT_EQ(run(child.wait(), 5s), -SIGTERM);
  child.terminate();  // collected already: nothing to signal
}

TEST_F(ChildProcessTest, WaitsForAChildWithClosedOutputWithoutSpinning) {
  auto child = sh("exec >&-; sleep 1; exit 7");
  // The child closes its output at once but lives for another second. Together the reads and the
  // wait must last about that long, while the CPU clock must hardly move: polling the closed pipe
  // in a loop would use close to a full second.
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  EXPECT_EQ(run(all_lines(child, true)), Lines{});
  EXPECT_EQ(run(child.wait()), 7);
  EXPECT_GE(std::chrono::steady_clock::now() - wall_before, 900ms);
  EXPECT_LT(cpu_seconds() - cpu_before, 0.25) << "seconds of CPU while the child slept";
}

TEST_F(ChildProcessTest, ClosesTheChildsStandardInput) {
  // cat ends at once because its input is already at its end. If the child had inherited an open
  // input, it could wait there for data.
  auto [lines, status] = run_script("cat; echo done", true);
  EXPECT_EQ(lines, Lines{"done"});
}

TEST_F(ChildProcessTest, CopiesMuchStandardErrorToOurs) {
  // Ten times ten characters cut to 99 make 100 bytes with the line feed, so 10,600 lines are
  // 1,060,000 bytes, just above the 1,048,576 of a mebibyte.
  const std::string line = repeat("0123456789", 10).substr(0, 99);
  const int count = 10600;  // a little more than 1 MiB
  const fs::path captured = dir_ / "stderr";
  Lines lines;
  {
    // The inner block ends the capture before the file is read, since its destructor waits for the
    // copy to be written. The child is declared later and so is destroyed first, while the capture
    // still stands.
    CapturedStderr capture(captured);
    auto child = sh("yes " + line + " | head -n " + std::to_string(count) +
                    " >&2; printf partial >&2; echo done");
    lines = run(all_lines(child, true));
    EXPECT_EQ(run(child.wait()), 0);
  }
  EXPECT_EQ(lines, Lines{"done"});
  // The last piece came without a line feed, and the copy adds one.
  EXPECT_EQ(read_file(captured), repeat(line + "\n", count) + "partial\n");
}

// Whether the copier has read a line already or the pipe still holds it at
// the exit, and whether the copier or the wait passes on the last part, every
// line is with the sink once wait() returns, in order, the last one with its
// line feed.
TEST_F(ChildProcessTest, PassesEveryErrorLineBeforeTheWaitEnds) {
  struct Case {
    std::string script;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"exit 0", {}},
      {"printf 'one\\ntwo\\n' >&2", {"one\n", "two\n"}},
      {"printf 'one\\ntwo' >&2", {"one\n", "two\n"}},
      {"printf 'a\\n' >&2; sleep 0.05; printf 'b' >&2", {"a\n", "b\n"}},
      {"printf 'a\\n' >&2; sleep 0.05; printf 'b\\nc\\n' >&2; exit 3", {"a\n", "b\n", "c\n"}},
      // A grandchild keeps the pipe open: the exit, not its end, ends the copying.
      {"sleep 1 >/dev/null & printf 'one\\ntwo' >&2", {"one\n", "two\n"}},
      {"sleep 1 >/dev/null & printf 'a\\n' >&2; sleep 0.05; printf 'b' >&2", {"a\n", "b\n"}},
  };
  for (const Case& c : cases) {
    for (bool suspending_sink : {false, true}) {
      auto received = std::make_shared<Lines>();
      ChildProcess::Options options;
      options.error_lines = [received, suspending_sink,
                             ex = io_.get_executor()](std::string line) -> awaitable<void> {
        if (suspending_sink) co_await asio::post(ex, asio::use_awaitable);
        received->push_back(std::move(line));
      };
      auto child = ChildProcess::start(io_.get_executor(), "/bin/sh", {"/bin/sh", "-c", c.script},
                                       std::move(options));
      Lines seen = run([&]() -> awaitable<Lines> {
        co_await all_lines(child, true);
        co_await child.wait();
        co_return *received;
      }());
      EXPECT_EQ(seen, c.expected) << c.script << (suspending_sink ? " (sink suspends)" : "");
    }
  }
}

TEST_F(ChildProcessTest, ReadLineOrExitDoesNotWaitForAGrandchild) {
  // The grandchild keeps both output pipes open long after the child exits.
  // Every line the child wrote still arrives, more than a pipe holds included,
  // whether the exit comes while output is still unread or after a pause.
  for (const std::string ending : {"", "; sleep 0.3"}) {
    // The background sleep inherits both pipes, so end of file does not come when the shell exits.
    // Its pid is the first line, followed by 50,000 numbers and a last piece without a line feed:
    // 50,002 lines in total.
    const std::string script = "sleep 30 & echo $!; seq 1 50000; printf 'no feed'" + ending;
    auto child = sh(script);
    // The limit of 10 s is shorter than the 30 s sleep, so a reader that waited for end of file
    // would fail here.
    auto lines = run(all_lines(child, true), 10s);
    EXPECT_EQ(run(child.wait(), 5s), 0);
    // Checked before the first line is used as the pid to kill. Ending the grandchild closes the
    // pipe ends it still holds.
    ASSERT_EQ(lines.size(), 50002u) << script;
    ::kill(std::stoi(lines.front()), SIGKILL);
    EXPECT_EQ(lines[1], "1") << script;
    EXPECT_EQ(lines[50000], "50000") << script;
    EXPECT_EQ(lines.back(), "no feed") << script;
  }
}

TEST_F(ChildProcessTest, ChildInheritsOnlyTheStandardDescriptors) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaky, 0);
  auto [lines, status] = run_script("ls /proc/$$/fd", true);
  ::close(leaky);
  EXPECT_EQ(lines, (Lines{"0", "1", "2"}));
}

// Whatever the server ignores, handles or blocks, a child starts with default
// dispositions and an empty mask, in its own group when asked; the server's
// own dispositions stay as they were. Dispositions changed after a start
// (which keeps what it read) reach the next start once forgotten.
TEST_F(ChildProcessTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  auto [before, status] = run_script("exit 0", true);
  ASSERT_EQ(status, 0);
  struct sigaction ignore {
  }, handle{}, old_pipe{}, old_hup{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = [](int) {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  ::sigaction(SIGUSR1, &handle, &old_usr1);
  process::forget_signal_dispositions();
  sigset_t blocked, old_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  for (bool group : {false, true}) {
    ChildProcess::Options options;
    options.own_process_group = group;
    auto child = ChildProcess::start(
        io_.get_executor(), "/bin/sh",
        // The shell blocks signals while it waits for a command of its own:
        // the masks are read by what it execs, from that process itself.
        {"/bin/sh", "-c", "ps -o pgid= -p $$; exec grep -E '^Sig(Blk|Ign)' /proc/self/status"},
        std::move(options));
    const pid_t pid = child.pid();
    Lines lines = run([&]() -> awaitable<Lines> {
      Lines read = co_await all_lines(child, true);
      co_await child.wait();
      co_return read;
    }());
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "SigBlk:\t0000000000000000");
    // glibc's two internal signals (32, 33) stay ignored, as posix_spawn leaves them.
    ASSERT_EQ(lines[2].rfind("SigIgn:\t", 0), 0u) << lines[2];
    const std::uint64_t ignored = std::stoull(lines[2].substr(8), nullptr, 16);
    EXPECT_EQ(ignored & ~(std::uint64_t{3} << 31), 0u) << lines[2];
    const pid_t group_id = std::stoi(lines[0]);
    if (group)
      EXPECT_EQ(group_id, pid);
    else
      EXPECT_EQ(group_id, ::getpgrp());
  }
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN) << "the server's own disposition";
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
}

TEST_F(ChildProcessTest, RunsChildrenSideBySide) {
  // The first child can only end after the second has started and run: a
  // read that held the thread would never let the second one start.
  const fs::path flag = dir_ / "flag";
  std::vector<std::string> events;
  // Both coroutine lambdas are named variables of the test, so their closures and the captured
  // references outlive the coroutines started from them.
  auto first = [&]() -> awaitable<void> {
    auto child = sh("echo waiting; while [ ! -e \"$1\" ]; do sleep 0.01; done; echo seen", {flag});
    for (int i = 0; i < 2; ++i) {
      std::optional<std::string> line = co_await child.read_line_or_exit();
      events.push_back("first: " + line.value_or("(none)"));
    }
    co_await child.wait();
  };
  auto second = [&]() -> awaitable<void> {
    auto child = sh("touch \"$1\"; echo touched", {flag});
    std::optional<std::string> line = co_await child.read_line_or_exit();
    events.push_back("second: " + line.value_or("(none)"));
    co_await child.wait();
  };
  run([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    bool second_done = false;
    // The flag is a local of this outer coroutine, and so is the executor. The loop below keeps
    // its frame alive until the second task is done and gives other handlers a turn on each pass.
    asio::co_spawn(executor, second(), [&](std::exception_ptr) { second_done = true; });
    co_await first();
    while (!second_done) co_await asio::post(executor, asio::use_awaitable);
  }());
  // "seen" and "touched" may come in either order, because the file exists before the second child
  // prints. Sorting makes the comparison independent of that.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Lines{"first: seen", "first: waiting", "second: touched"}));

  // Two sleepers take about as long as one.
  const auto before = std::chrono::steady_clock::now();
  run([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto sleeper = [&]() -> awaitable<void> {
      auto child = ChildProcess::start(executor, "/bin/sleep", {"/bin/sleep", "1"});
      co_await child.wait();
    };
    bool other_done = false;
    asio::co_spawn(executor, sleeper(), [&](std::exception_ptr) { other_done = true; });
    co_await sleeper();
    while (!other_done) co_await asio::post(executor, asio::use_awaitable);
  }());
  // One after the other, the two sleeps would take at least 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1900ms);
}

// Whether this thread may use more than one CPU: starts then go off the loop
// while other children run.
bool several_cpus() {
  cpu_set_t allowed;
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
}

// A child's first line and status; coroutines of their own, since one
// started from a loop outlives the lambda it would be made of.
awaitable<void> first_line_and_status(std::vector<std::string> args, std::string& line,
                                      int& status) {
  auto executor = co_await asio::this_coro::executor;
  std::string command = args.front();
  // Named: g++ 12 mishandles temporaries in a co_await expression.
  auto launched = ChildProcess::launch(executor, std::move(command), std::move(args));
  ChildProcess child = ChildProcess::adopt(co_await std::move(launched));
  std::optional<std::string> first = co_await child.read_line_or_exit();
  line = first.value_or("(none)");
  status = co_await child.wait();
}

// How a start of a sleeper in its own group went.
awaitable<void> sleeper_outcome(std::vector<std::string>& outcomes) {
  auto executor = co_await asio::this_coro::executor;
  try {
    ChildProcess::Options options;
    options.own_process_group = true;
    std::vector<std::string> args{"/bin/sleep", "30"};
    auto launched = ChildProcess::launch(executor, args.front(), args, std::move(options));
    ChildProcess child = ChildProcess::adopt(co_await std::move(launched));
    const int status = co_await child.wait();
    outcomes.push_back("started, ended with " + std::to_string(status));
  } catch (const std::exception& e) {
    outcomes.push_back(e.what());
  }
}

TEST_F(ChildProcessTest, StartsBesideTheLoopWhileOthersRun) {
  if (!several_cpus()) GTEST_SKIP() << "one CPU: every start is made on the loop";
  auto sleeper = sh("exec sleep 30");  // another child runs

  // Many at once, each with its own output and status.
  constexpr int kChildren = 12;
  std::vector<std::string> lines(kChildren);
  std::vector<int> statuses(kChildren, -1);
  int done = 0;
  for (int i = 0; i < kChildren; ++i)
    asio::co_spawn(io_,
                   first_line_and_status(
                       {"/bin/sh", "-c", "echo \"child $1\"; exit $1", "sh", std::to_string(i)},
                       lines[i], statuses[i]),
                   [&](std::exception_ptr) { ++done; });
  run([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    while (done < kChildren) co_await asio::post(executor, asio::use_awaitable);
  }());
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(lines[i], "child " + std::to_string(i));
    EXPECT_EQ(statuses[i], i);
  }

  // A stop of every run while starts wait for the start thread: they are
  // refused, and none leaves a child the stop did not reach.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool blocker_done = false;
  asio::co_spawn(io_, app::detail::start_thread().run([released] { released.wait(); }),
                 [&](std::exception_ptr) { blocker_done = true; });
  constexpr int kStarts = 4;
  std::vector<std::string> outcomes;
  int ended = 0;
  for (int i = 0; i < kStarts; ++i)
    asio::co_spawn(io_, sleeper_outcome(outcomes), [&](std::exception_ptr) { ++ended; });
  io_.restart();
  io_.poll();                                   // each has handed its start over
  app::detail::signal_pending_starts(SIGTERM);  // gives up waiting after its second
  release.set_value();
  run([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    while (ended < kStarts || !blocker_done) co_await asio::post(executor, asio::use_awaitable);
  }());
  EXPECT_EQ(outcomes, std::vector<std::string>(
                          kStarts, "Error executing process: '/bin/sleep': Operation canceled"));

  // One started, its completion still waiting for the loop (which is busy
  // here): the stop reaches it all the same. The start waits behind a job
  // until the loop has handed it over, and the loop runs no more until the
  // stop, so that the completion cannot be taken before it.
  outcomes.clear();
  ended = 0;
  std::promise<void> go;
  asio::co_spawn(io_,
                 app::detail::start_thread().run([held = go.get_future().share()] { held.wait(); }),
                 asio::detached);
  asio::co_spawn(io_, sleeper_outcome(outcomes), [&](std::exception_ptr) { ++ended; });
  io_.restart();
  io_.poll();  // handed over
  // The start thread takes its work in order: once a job queued after the
  // start has run (waited for on a loop of its own), the start is made.
  asio::io_context beside;
  asio::co_spawn(beside, app::detail::start_thread().run([] {}), asio::detached);
  go.set_value();
  beside.run();
  app::detail::signal_pending_starts(SIGTERM);
  run([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    while (ended < 1) co_await asio::post(executor, asio::use_awaitable);
  }());
  EXPECT_EQ(outcomes, std::vector<std::string>{"started, ended with -15"});
  sleeper.terminate();
  run(sleeper.wait());
}

TEST_F(ChildProcessTest, ReapsAChildThatWasNotWaitedFor) {
  // One that has ended and one still writing far more than a pipe holds: the
  // reaper keeps its pipes empty so that it can finish, then collects it.
  std::vector<pid_t> pids;
  {
    auto ended = sh("exit 0");
    // Each sequence is about 1.3 MB, so the child blocks on a full pipe unless somebody reads both
    // streams after its object is gone.
    auto chatty = sh("sleep 0.2; seq 1 200000; seq 1 200000 >&2", {});
    // The pids are copied out because both objects are destroyed at the end of this block, which
    // is what hands the children to the reaper.
    pids = {ended.pid(), chatty.pid()};
    while (!is_child(pids[0])) ::usleep(1000);
  }
  EXPECT_TRUE(is_child(pids[1])) << "the child was not stopped";
  {
    // The abandoned child's standard error is still copied to ours, so it is diverted into a file
    // that goes away with the scratch directory.
    CapturedStderr capture(dir_ / "stderr");
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Returns 0 when no work is left or the deadline has passed, so the loop ends by itself once
    // both children have been dealt with.
    while (io_.run_one_until(deadline) > 0) {
    }
  }
  EXPECT_FALSE(is_child(pids[0]));
  EXPECT_FALSE(is_child(pids[1]));
}

TEST_F(ChildProcessTest, LeavesTheChildRunningWhenItsIoContextIsDestroyed) {
  // A server shutting down destroys the tasks that still wait on children.
  pid_t pid = -1;
  auto task = [&](asio::any_io_executor executor) -> awaitable<void> {
    auto child =
        ChildProcess::start(executor, "/bin/sh", {"/bin/sh", "-c", "echo started; exec sleep 30"});
    pid = child.pid();
    std::optional<std::string> line = co_await child.read_line_or_exit();
    line = co_await child.read_line_or_exit();  // still pending at the end
  };
  {
    // A context of its own, destroyed at the end of this block while the second read is pending.
    // That destroys the suspended coroutine and the child object inside it.
    asio::io_context io;
    asio::co_spawn(io, task(io.get_executor()), asio::detached);
    io.run_for(300ms);
  }
  // This has to stop the test if no child was started: kill with -1 would signal every process the
  // user may signal. The child is then killed and collected by hand, since the context that could
  // have reaped it is gone, and TearDown would find a zombie.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(is_child(pid)) << "the child was not stopped";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(ChildProcessTest, MovesKeepTheChild) {
  auto child = sh("echo moved");
  ChildProcess other = std::move(child);
  auto third = sh("exit 5");
  third = std::move(other);  // the child of `third` passes to the reaper
  // The line and the status 0 belong to the first child, so both moves carried it over whole; the
  // replaced child would have given no line and status 5.
  EXPECT_EQ(run(all_lines(third, true)), Lines{"moved"});
  EXPECT_EQ(run(third.wait()), 0);
}

}  // namespace
