// The descriptors a child's standard streams are made of: close-on-exec, and
// never 0, 1 or 2, which a server started with a standard stream closed hands
// out first. There they would be taken for the server's own standard streams,
// and the child's dup onto 0, 1 and 2 could overwrite one before copying it.
//
//   process::Pipe pipe;
//   if (const int error = process::make_pipe(pipe)) return error;
#pragma once

#include "base/unique_fd.hpp"

namespace process {

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

// Moves `fd` to 3 or above (close-on-exec) when it is 0, 1 or 2. Returns 0 or
// an errno value.
int lift_above_standard(base::UniqueFd& fd);

// Opens a close-on-exec pipe with both ends at 3 or above. Returns 0 or an
// errno value.
int make_pipe(Pipe& pipe);

}  // namespace process
