// A started child until someone takes it over, and collecting a child's exit
// through its pidfd (waitid), which cannot reach another process that took
// over a reused pid.
//
//   process::Reaped reaped = process::try_reap(pidfd.get());
//   if (reaped.error) fail(reaped.error);
//   else if (reaped.status) ended(*reaped.status);  // else it still runs
#pragma once

#include <sys/types.h>

#include <optional>

namespace process {

// A started child that is killed (SIGKILL) and reaped when its owner goes
// without having released it: an error between the start and the hand-over
// leaves nothing running.
class Child {
 public:
  Child() noexcept = default;
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.release()) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // Hands the child on: it is no longer killed here.
  pid_t release() noexcept;

 private:
  pid_t pid_ = -1;
};

// What one waitid found.
struct Reaped {
  int error = 0;  // errno of a failing waitid (ECHILD: somebody else reaped it)
  // Once collected: the exit code, or minus the number of the signal that
  // ended the child.
  std::optional<int> status;
};

// Collects the exit of the child behind `pidfd` if it has ended, without
// waiting.
Reaped try_reap(int pidfd);

// Waits for the child behind `pidfd` to end and collects its exit: for a
// child that ends at once (killed), never for the event loop.
Reaped reap(int pidfd);

}  // namespace process
