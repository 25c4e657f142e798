// Starting a child process: its pipes, a vfork-style start with the
// attributes every strategy runs under (posix_spawn where the kernel lacks
// close_range or the command needs a PATH search), the shell for a file of no
// known format, and a pidfd to learn of its exit. What it returns kills and
// reaps the child should it be dropped before someone takes the child over.
//
//   detail::Spawned spawned = detail::spawn({.command = path, .args = args});
//   watch(spawned.out.release());          // the descriptors are ours to close
//   pid_t pid = spawned.child.release();   // and the child ours to reap
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace app::detail {

// What to start; the texts are borrowed for the length of the call.
struct SpawnOptions {
  const std::string& command;
  const std::vector<std::string>& args;  // empty: just the command
  bool own_process_group = false;        // the child leads a new group
};

// A started child that is killed (SIGKILL) and reaped when its owner goes
// without having released it.
class SpawnedChild {
 public:
  explicit SpawnedChild(pid_t pid) noexcept : pid_(pid) {}
  SpawnedChild(SpawnedChild&& other) noexcept : pid_(other.release()) {}
  SpawnedChild& operator=(SpawnedChild&&) = delete;
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;
  ~SpawnedChild();

  pid_t pid() const noexcept { return pid_; }
  // Hands the child on: it is no longer killed here.
  pid_t release() noexcept;

 private:
  pid_t pid_;
};

struct Spawned {
  // Declared first, so destroyed last: the child goes after our pipe ends.
  SpawnedChild child;
  base::UniqueFd pidfd;  // readable once the child has exited
  base::UniqueFd out;    // the child's standard output
  base::UniqueFd err;    // the child's standard error
};

// Starts the child with its standard input at the end of file (closed on our
// side), its output and error on pipes, only descriptors 0, 1 and 2, default
// signal dispositions and an empty signal mask. Failures throw the errors
// ChildProcess::start documents.
Spawned spawn(const SpawnOptions& options);

// Throws the error for a start of `command` failing with errno `error`.
[[noreturn]] void throw_start_error(const std::string& command, int error);

}  // namespace app::detail
