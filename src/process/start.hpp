// Starting a child process, the one way every module starts one: a
// vfork-style clone that holds the caller only until the child has exec'd,
// with execvp's semantics (a PATH search for a name, /bin/sh for a file of no
// known format) and the same clean slate for every child: only descriptors
// 0, 1 and 2, default signal dispositions and an empty signal mask. Needs
// Linux 5.9 (close_range) on x86-64 or arm64.
//
//   process::Started started = process::start({.command = path, .args = args});
//   if (started.error) return fail(started.error);  // an errno value
//   watch(started.out.release());                    // ours to close now
//   pid_t pid = started.child.release();             // and ours to reap
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "process/child.hpp"

namespace process {

// What one of the child's standard descriptors is: /dev/null, one end of a
// new pipe (the other end comes back in Started), or a copy of a descriptor
// of the caller's.
struct Stream {
  enum class Kind { kNull, kPipe, kDescriptor };

  static constexpr Stream null() { return {Kind::kNull, -1}; }
  static constexpr Stream pipe() { return {Kind::kPipe, -1}; }
  static constexpr Stream descriptor(int fd) { return {Kind::kDescriptor, fd}; }

  Kind kind = Kind::kNull;
  int fd = -1;
};

// An environment variable given to the child.
struct Variable {
  std::string name;
  std::string value;
};

// Resource limits set in the child before it runs the program, soft and hard
// alike, so that it cannot raise them again; those not given are inherited.
struct Limits {
  std::optional<std::uint64_t> address_space = {};  // RLIMIT_AS, bytes
  std::optional<std::uint64_t> cpu_seconds = {};    // RLIMIT_CPU
  std::optional<std::uint64_t> open_files = {};     // RLIMIT_NOFILE
  std::optional<std::uint64_t> file_size = {};      // RLIMIT_FSIZE, bytes
};

// What to start; everything is borrowed for the length of the call.
struct Options {
  // A path (a relative one from the working directory), or a name without
  // "/" searched in the directories of our PATH.
  std::string_view command = {};
  std::span<const std::string> args = {};  // argv; empty: just the command
  Stream input = Stream::null();
  Stream output = Stream::pipe();
  Stream error = Stream::pipe();
  bool own_process_group = false;  // the child leads a new group
  // Added to our environment, each replacing a variable of the same name.
  std::span<const Variable> environment = {};
  std::string_view working_directory = {};  // empty: ours
  Limits limits = {};
  // The child's nice value (-20 to 19; raising it needs no privilege); none:
  // ours. One at or above ours is set once the program runs (with its group,
  // when it leads one): a process the program starts in its first moments,
  // outside its group, may keep ours.
  std::optional<int> niceness = {};
};

// A started child, or the errno value of a start that failed (then nothing
// else is set and no child is left).
struct Started {
  int error = 0;
  // Declared first, so destroyed last: the child goes after our pipe ends.
  Child child;
  base::UniqueFd pidfd;  // readable once the child has exited
  base::UniqueFd in;     // a pipe's write end to the child's standard input (non-blocking)
  base::UniqueFd out;    // a pipe's read end from its standard output
  base::UniqueFd err;    // a pipe's read end from its standard error
};

// Starts a child and returns once it runs the program, or once that has
// failed. Every descriptor returned is close-on-exec and at 3 or above. A
// failure of any step in the child (the working directory, a limit, the
// exec) comes back as its errno value, as do EINVAL for a NUL byte in a text
// or a variable name holding "=", and ENOSYS from a kernel without
// close_range.
Started start(const Options& options);

// The dispositions a child resets are read once and kept for a second; who
// ignores a signal or gives it a handler while children are being started
// calls this, so that the next start reads them again.
void forget_signal_dispositions();

}  // namespace process
