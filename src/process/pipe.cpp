/*
 * Opens pipes and moves descriptors out of the range 0 to 2 by duplicating them upwards, reporting
 * failures as errno values.
 */
#include "process/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace process {

int lift_above_standard(base::UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return errno;
  fd.reset(lifted);
  return 0;
}

int make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  Pipe opened{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
  if (const int error = lift_above_standard(opened.read)) return error;
  if (const int error = lift_above_standard(opened.write)) return error;
  // Handed over only once both ends are lifted, so a failure leaves the caller's pipe as it was.
  pipe = std::move(opened);
  return 0;
}

}  // namespace process
