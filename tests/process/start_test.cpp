/*
 * Starts real programs through process::start() and compares what they wrote, how they ended and
 * which errno a failed start gave. Most tests go through run(), which feeds the child, reads its
 * output, then reaps it through its pidfd and returns an Outcome; tests that need the descriptors
 * or the pid do those steps by hand. The order matters: input is closed before output is read to
 * its end, or both sides would wait. The fixture gives each test a fresh folder and checks
 * afterwards that no child and no descriptor is left, so a test must reap or drop all it started.
 */
#include "process/start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "gtest/gtest.h"
#include "process/child.hpp"
#include "process/pipe.hpp"

namespace {

namespace fs = std::filesystem;
using process::Stream;
using Args = std::vector<std::string>;

// Stops at the end of the stream or at an error, which look alike here. The end comes once every
// holder of the write end has closed it, so this blocks as long as the child, or a process it
// started, keeps its copy. A negative descriptor, as of a stream that is not a pipe, gives "".
std::string read_all(int fd) {
  std::string text;
  if (fd < 0) return text;
  char chunk[4096];
  ssize_t got;
  while ((got = base::read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<std::size_t>(got));
  return text;
}

// The listing's own descriptor is counted too, but each time alike, so two counts can be compared.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// True when this process has no child at all, not even a zombie.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The trailing "sh" becomes the script's $0, so the first entry of `more` is its $1.
Args sh(const std::string& script, Args more = {}) {
  Args args{"/bin/sh", "-c", script, "sh"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// What one child did: the start's errno, or its output, error output and status.
struct Outcome {
  // 0 when the child started; otherwise the other fields keep their defaults and mean nothing.
  int error = 0;
  std::string out = {};
  std::string err = {};
  // The exit code, or the negated signal number: "exit 3" gives 3, a child ended by SIGTERM gives
  // -SIGTERM.
  int status = 0;
};

// Starts a child, gives it `input` when it reads a pipe, reads its output and
// error to their ends and reaps it.
Outcome run(const process::Options& options, const std::string& input = "") {
  process::Started started = process::start(options);
  if (started.error) return {started.error};
  if (started.in) {
    // One write must take the whole input: the pipe does not block, so text beyond its free room
    // would come back short and fail here.
    EXPECT_EQ(::write(started.in.get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    // Gives the child its end of input; without it a script in `cat` or `read` would wait on, and
    // read_all() below with it.
    started.in.reset();
  }
  Outcome outcome;
  // Error output is not read until output has ended, so a script must keep its error text within
  // what a pipe holds.
  outcome.out = read_all(started.out.get());
  outcome.err = read_all(started.err.get());
  // Takes the child from its handle, which would otherwise kill and reap it when destroyed; from
  // here on reap() is what collects it.
  started.child.release();
  const process::Reaped reaped = process::reap(started.pidfd.get());
  EXPECT_EQ(reaped.error, 0) << std::strerror(reaped.error);
  // -1000 is neither an exit code nor a negated signal, so a missing status cannot pass for an
  // expected one.
  outcome.status = reaped.status.value_or(-1000);
  return outcome;
}

// Sets an environment variable of ours for the length of a scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // Copied into a string because setenv() may overwrite or move what getenv() points to.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the name must outlive the scope; the tests pass literals.
  const char* name_;
  // Empty when the variable was not set, which the destructor restores by unsetting it; a variable
  // set to "" is kept as such.
  std::optional<std::string> old_;
};

class StartTest : public ::testing::Test {
 protected:
  // The first start opens what every later one shares (/dev/null both ways).
  static void SetUpTestSuite() {
    const Args args{"/bin/true"};
    // Has to come before the first count in SetUp(): descriptors that stay open from the first
    // start on would otherwise look like a leak of the first test.
    run({.command = "/bin/true", .args = args, .output = Stream::null()});
  }

  void SetUp() override {
    // An array and not a pointer to a literal, since mkdtemp() writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/process_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    descriptors_before_ = open_descriptors();
  }

  void TearDown() override {
    EXPECT_TRUE(no_children()) << "a child was left behind";
    // The test body's locals are destroyed by now, so the pipes and pidfd of its Started objects
    // no longer count.
    EXPECT_EQ(open_descriptors(), descriptors_before_) << "a descriptor leaked";
    fs::remove_all(dir_);
  }

  fs::path write_file(const fs::path& path, const std::string& text, mode_t mode) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement. That matters for scripts run
    // next: Linux refuses to execute a file still open for writing. The mode is set separately
    // because the umask would cut one given at creation.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path dir_;
  std::size_t descriptors_before_ = 0;
};

TEST_F(StartTest, StandardStreamsAreWhatWasAskedFor) {
  struct Case {
    std::string what;
    Stream input;
    Stream output;
    std::string script;
    std::string input_text;
    std::string out;
    std::string err;
  };
  // In the last case readlink runs inside $(...), where its own output is a pipe; $$ still names
  // the outer shell, so the link shown is the one start() set up.
  const std::vector<Case> cases = {
      {"input at its end", Stream::null(), Stream::pipe(), "cat; echo done", "", "done\n", ""},
      {"input from our pipe", Stream::pipe(), Stream::pipe(), "cat; echo done", "to the child\n",
       "to the child\ndone\n", ""},
      {"output to /dev/null", Stream::null(), Stream::null(),
       "echo lost; where=$(readlink /proc/$$/fd/1); echo \"$where\" >&2", "", "", "/dev/null\n"},
  };
  for (const Case& c : cases) {
    const Args args = sh(c.script);
    process::Started started =
        process::start({.command = "/bin/sh", .args = args, .input = c.input, .output = c.output});
    ASSERT_EQ(started.error, 0) << c.what << ": " << std::strerror(started.error);
    EXPECT_EQ(static_cast<bool>(started.in), c.input.kind == Stream::Kind::kPipe) << c.what;
    EXPECT_EQ(static_cast<bool>(started.out), c.output.kind == Stream::Kind::kPipe) << c.what;
    for (const base::UniqueFd* fd : {&started.in, &started.out, &started.err}) {
      if (!*fd) continue;
      EXPECT_GT(fd->get(), STDERR_FILENO) << c.what;
      // Without close-on-exec a child started later would inherit the pipe's end, and the other
      // side would not see the stream end until that child was gone too.
      EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC) << c.what;
    }
    // Writing to the child must never hold the thread that serves.
    if (started.in) {
      EXPECT_TRUE(::fcntl(started.in.get(), F_GETFL) & O_NONBLOCK) << c.what;
      ASSERT_EQ(base::write_all(started.in.get(), c.input_text), true) << c.what;
      started.in.reset();
    }
    EXPECT_EQ(read_all(started.out.get()), c.out) << c.what;
    EXPECT_EQ(read_all(started.err.get()), c.err) << c.what;
    EXPECT_EQ(process::reap(started.pidfd.get()).status, 0) << c.what;
    // Let go last, so that an ASSERT returning early above leaves the handle to kill and reap the
    // child.
    started.child.release();
  }
}

TEST_F(StartTest, EnvironmentAddsToOursAndReplacesByName) {
  const ScopedVariable kept("PROCESS_TEST_KEPT", "kept");
  const ScopedVariable replaced("PROCESS_TEST_REPLACED", "ours");
  // The added value holds a space and an "=", so it comes through whole only if the name ends at
  // the first "=". The final 1 in the expected output is grep's count of lines for the replaced
  // name.
  const std::vector<process::Variable> variables = {{"PROCESS_TEST_REPLACED", "theirs"},
                                                    {"PROCESS_TEST_ADDED", "a b=c"}};
  const Args args =
      sh("printf '%s|%s|%s\\n' \"$PROCESS_TEST_KEPT\" \"$PROCESS_TEST_REPLACED\" "
         "\"$PROCESS_TEST_ADDED\"; env | grep -c '^PROCESS_TEST_REPLACED='");
  const Outcome outcome = run({.command = "/bin/sh", .args = args, .environment = variables});
  EXPECT_EQ(outcome.out, "kept|theirs|a b=c\n1\n");
  EXPECT_EQ(outcome.status, 0);
}

TEST_F(StartTest, RunsInTheWorkingDirectoryGiven) {
  // A relative command is taken from there too.
  write_file(dir_ / "here", "#!/bin/sh\npwd\n", 0755);
  const Args args{"./here"};
  const Outcome outcome =
      run({.command = "./here", .args = args, .working_directory = dir_.string()});
  EXPECT_EQ(outcome.error, 0) << std::strerror(outcome.error);
  EXPECT_EQ(outcome.out, dir_.string() + "\n");
}

TEST_F(StartTest, SetsResourceLimitsBeforeTheProgramRuns) {
  // 1 << 30 is the 1073741824 looked for below.
  const process::Limits limits{.address_space = std::uint64_t{1} << 30,
                               .cpu_seconds = 100,
                               .open_files = 64,
                               .file_size = 1024};
  // The limits the program itself runs under, as the kernel shows them.
  const Args args{"/bin/cat", "/proc/self/limits"};
  const Outcome outcome = run({.command = "/bin/cat", .args = args, .limits = limits});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {{"Max address space", "1073741824"},
                                   {"Max cpu time", "100"},
                                   {"Max open files", "64"},
                                   {"Max file size", "1024"}};
  for (const Case& c : cases) {
    const std::size_t at = outcome.out.find(c.name + " ");
    ASSERT_NE(at, std::string::npos) << c.name << " in\n" << outcome.out;
    // Starts behind the name, so the first two words are the soft and the hard limit: "Max open
    // files  64  64  files" gives 64 and 64. With both lowered, an unprivileged program cannot
    // raise its own limit again.
    std::istringstream line(outcome.out.substr(at + c.name.size()));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, c.value) << c.name;
    EXPECT_EQ(hard, c.value) << c.name;
  }

  // And they hold: a larger write ends the program (SIGXFSZ, at its default).
  const fs::path file = dir_ / "big";
  // exec puts head in the shell's place, so the signal ends the very process that is reaped;
  // otherwise the shell would turn it into an exit code of its own.
  const Args writer = sh("exec head -c 4096 /dev/zero > \"$1\"", {file});
  const Outcome stopped =
      run({.command = "/bin/sh", .args = writer, .limits = {.file_size = 1024}});
  EXPECT_EQ(stopped.status, -SIGXFSZ);
  // The write that crosses the limit is cut to the 1024 bytes that fit; the next one, starting at
  // the limit, raises the signal.
  EXPECT_EQ(fs::file_size(file), 1024u);
}

// The nice value is the program's once start() has returned, which the input
// pipe's end shows it here; in its own group, a process it starts has it too.
TEST_F(StartTest, RunsTheProgramAtTheNiceValueAsked) {
  // -1 is a valid nice value as well as getpriority()'s error return, so errno, cleared first,
  // tells them apart.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // Field 19 of /proc/PID/stat is the nice value a process runs at.
  const std::string nice_of = "set -- $(sed 's/.*) //' /proc/$1/stat); shift 16; echo $1";
  // sed drops all up to the last ") ", since a command name may itself hold spaces. What remains
  // starts at field 3, so shift 16 brings field 19 to $1. `read x` holds the script until run()
  // closes the input, which is after start() returned.
  const Args self = sh("read x; " + nice_of, {"self"});
  // With our own value at 0 this tries 3 and 19. Neither is below our own, so no privilege is
  // needed.
  for (const int niceness : {std::min(own + 3, 19), 19}) {
    // What the program starts gets the value too. It starts it once its own
    // value is set: a fork under way while the value is set would keep the
    // old one (the kernel copies it at the fork's start).
    const std::string wanted = std::to_string(niceness);
    // The final kill also frees the output pipe, which the sleep inherited; read_all() would
    // otherwise wait for the sleep to end.
    const Args started_first = sh("f() { " + nice_of + "; }; until [ \"$(f $$)\" = " + wanted +
                                  " ]; do :; done; sleep 5 & read x; f $!; kill $!");
    const Outcome outcome =
        run({.command = "/bin/sh", .args = self, .input = Stream::pipe(), .niceness = niceness});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, std::to_string(niceness) + "\n");
    const Outcome grouped = run({.command = "/bin/sh",
                                 .args = started_first,
                                 .input = Stream::pipe(),
                                 .own_process_group = true,
                                 .niceness = niceness});
    EXPECT_EQ(grouped.out, std::to_string(niceness) + "\n") << grouped.err;
  }
  const Outcome unchanged = run({.command = "/bin/sh", .args = self, .input = Stream::pipe()});
  EXPECT_EQ(unchanged.out, std::to_string(own) + "\n");
}

TEST_F(StartTest, FailuresComeBackAsTheirErrnoAndLeaveNoChild) {
  const fs::path plain = write_file(dir_ / "plain", "#!/bin/sh\n", 0644);
  const fs::path runnable = write_file(dir_ / "runnable", "#!/bin/sh\n", 0755);
  // Passed on as it is, this would read as a variable A with the value "B=c".
  const std::vector<process::Variable> bad_name = {{"A=B", "c"}};
  struct Case {
    std::string what;
    process::Options options;
    int error;
  };
  const std::string missing = dir_ / "missing";
  const std::string plain_path = plain, runnable_path = runnable, dir_path = dir_;
  const std::string below_file = plain_path + "/x";
  // The length is given because the literal would otherwise end at its NUL and become a plain "a".
  const Args nul_arg{"/bin/true", std::string("a\0b", 3)};
  const std::vector<Case> cases = {
      {"missing command", {.command = missing}, ENOENT},
      {"not executable", {.command = plain_path}, EACCES},
      {"a directory", {.command = dir_path}, EACCES},
      {"below a file", {.command = below_file}, ENOTDIR},
      {"empty command", {.command = ""}, ENOENT},
      {"name nowhere in PATH", {.command = "process-test-no-such-program"}, ENOENT},
      {"missing working directory",
       {.command = runnable_path, .working_directory = missing},
       ENOENT},
      {"working directory a file",
       {.command = runnable_path, .working_directory = plain_path},
       ENOTDIR},
      {"limit beyond what the kernel allows",
       {.command = runnable_path, .limits = {.open_files = std::uint64_t{1} << 40}},
       EPERM},
      {"descriptor not open", {.command = runnable_path, .input = Stream::descriptor(1000)}, EBADF},
      {"NUL in an argument", {.command = "/bin/true", .args = nul_arg}, EINVAL},
      {"= in a variable's name", {.command = runnable_path, .environment = bad_name}, EINVAL},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.options);
    EXPECT_EQ(outcome.error, c.error)
        << c.what << ": " << std::strerror(outcome.error) << ", not " << std::strerror(c.error);
    // Asked after each case, so that a child left behind is reported with the case that left it.
    EXPECT_TRUE(no_children()) << c.what;
  }
}

TEST_F(StartTest, SearchesPathAsExecvpDoes) {
  struct File {
    std::string path;  // under the test's folder
    std::string text;
    mode_t mode;
  };
  struct Case {
    std::string what;
    std::vector<File> files;
    std::string path;  // PATH, its folders under the test's folder; "" an empty entry
    int error;
    std::string out;
  };
  // Where a/ is not created, the search has to pass over a missing folder, and a denial in b/ must
  // still win over "not found". The file without a "#!" line is one the kernel refuses to execute;
  // execvp hands such a file to the shell.
  const std::vector<Case> cases = {
      {"the first that runs",
       {{"a/tool", "#!/bin/sh\necho a\n", 0755}, {"b/tool", "#!/bin/sh\necho b\n", 0755}},
       "a:b",
       0,
       "a\n"},
      {"past one denied",
       {{"a/tool", "#!/bin/sh\necho a\n", 0644}, {"b/tool", "#!/bin/sh\necho b\n", 0755}},
       "a:b",
       0,
       "b\n"},
      {"denied and nothing else", {{"b/tool", "#!/bin/sh\necho b\n", 0644}}, "a:b", EACCES, ""},
      {"nowhere", {}, "a:b", ENOENT, ""},
      {"no known format", {{"b/tool", "echo plain\n", 0755}}, "a:b", 0, "plain\n"},
      {"an empty entry: the working directory",
       {{"tool", "#!/bin/sh\necho here\n", 0755}},
       "a:",
       0,
       "here\n"},
  };
  for (const Case& c : cases) {
    // Emptied for each case, or a tool left by an earlier one would be found.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const File& file : c.files) write_file(dir_ / file.path, file.text, file.mode);
    std::string path;
    std::istringstream entries(c.path);
    for (std::string entry; std::getline(entries, entry, ':');) {
      if (!path.empty()) path += ':';
      path += (dir_ / entry).string();
    }
    // getline() yields no entry after a final ':', so "a:" has come out as just the folder a; this
    // puts the empty entry back.
    if (c.path.ends_with(':')) path += ":";
    const Args args{"tool"};
    Outcome outcome;
    {
      // The scripts find only the test's folders in this PATH, so they keep to echo, which is
      // built into the shell. The scope ends before the checks, with PATH restored.
      const ScopedVariable search("PATH", path);
      outcome = run({.command = "tool", .args = args, .working_directory = dir_.string()});
    }
    EXPECT_EQ(outcome.error, c.error) << c.what << ": " << std::strerror(outcome.error);
    EXPECT_EQ(outcome.out, c.out) << c.what;
  }
}

TEST_F(StartTest, WorksWithOurStandardDescriptorsClosed) {
  // A server started with standard input closed hands out 0 first: the
  // pipes of the start must not land there, and a descriptor of ours at 0
  // still reaches the child.
  const int saved = ::dup(STDIN_FILENO);
  ::close(STDIN_FILENO);
  int ends[2];
  // Descriptors are given out lowest first, so ends[0] becomes 0. It is close-on-exec, and
  // duplicating 0 onto itself would not clear that flag, so the start has to handle this case
  // specially for the child to keep it.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  base::UniqueFd at_zero(ends[0]);
  base::UniqueFd ours(ends[1]);
  process::Pipe pipe;
  // Checked further down, once standard input is back: a failing ASSERT leaves the test at once.
  const int pipe_error = process::make_pipe(pipe);
  const Args args = sh("cat; ls /proc/$$/fd");
  process::Started started = process::start(
      {.command = "/bin/sh", .args = args, .input = Stream::descriptor(at_zero.get())});
  // Must precede the dup2() below; otherwise at_zero would still own 0 and close the restored
  // standard input at the end of the test.
  at_zero.reset();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);

  EXPECT_EQ(at_zero.get(), -1);
  EXPECT_EQ(ends[0], STDIN_FILENO) << "the test's premise";
  ASSERT_EQ(pipe_error, 0);
  EXPECT_GT(pipe.read.get(), STDERR_FILENO);
  EXPECT_GT(pipe.write.get(), STDERR_FILENO);
  ASSERT_EQ(started.error, 0) << std::strerror(started.error);
  EXPECT_GT(started.out.get(), STDERR_FILENO);
  EXPECT_GT(started.err.get(), STDERR_FILENO);
  ASSERT_TRUE(base::write_all(ours.get(), "through the socket\n"));
  ours.reset();
  // The numbers are the shell's open descriptors as ls lists them: the three standard ones and
  // nothing else of ours.
  EXPECT_EQ(read_all(started.out.get()), "through the socket\n0\n1\n2\n");
  EXPECT_EQ(process::reap(started.pidfd.get()).status, 0);
  started.child.release();
}

TEST_F(StartTest, ReapsWithTheExitStatus) {
  struct Case {
    std::string script;
    int status;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", -SIGTERM}, {"kill -KILL $$", -SIGKILL}};
  for (const Case& c : cases) {
    const Args args = sh(c.script);
    process::Started started = process::start({.command = "/bin/sh", .args = args});
    ASSERT_EQ(started.error, 0);
    started.child.release();
    EXPECT_EQ(process::reap(started.pidfd.get()).status, c.status) << c.script;
    // The first reap took the exit status and the zombie with it, so a second finds no child.
    EXPECT_EQ(process::try_reap(started.pidfd.get()).error, ECHILD) << c.script << ": reaped";
  }

  // A running child: nothing to collect yet, and no error.
  const Args sleeper{"/bin/sleep", "30"};
  process::Started started = process::start({.command = "/bin/sleep", .args = sleeper});
  ASSERT_EQ(started.error, 0);
  const process::Reaped running = process::try_reap(started.pidfd.get());
  EXPECT_EQ(running.error, 0);
  // No status together with no error is how a child still running is told from one already
  // collected.
  EXPECT_EQ(running.status, std::nullopt);
  ::kill(started.child.release(), SIGKILL);
  EXPECT_EQ(process::reap(started.pidfd.get()).status, -SIGKILL);
}

TEST_F(StartTest, AChildNotHandedOverIsKilledAndReaped) {
  pid_t pid = -1;
  {
    const Args args{"/bin/sleep", "30"};
    process::Started started = process::start({.command = "/bin/sleep", .args = args});
    ASSERT_EQ(started.error, 0);
    // Noted while the handle exists, for the check after its destructor has run.
    pid = started.child.pid();
  }
  // Signal 0 tests for the process without touching it. A zombie would still be found, so ESRCH
  // shows that the child was reaped and not merely killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
