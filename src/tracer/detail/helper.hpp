// The symbolising helper: this same program, started again through
// /proc/self/exe with kHelperEnvironment set, so that debug information is
// loaded in a process of its own and never by the thread that serves.
// Whatever program links the tracer becomes the helper before its main runs
// (the server, the test applications, the test binaries with gtest's main):
// its own command line and help text stay as they are.
//
//   detail::HelperProcess helper = detail::start_helper();  // or an errno
//   ... requests on helper.channel, one JSON line each way ...
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/unique_fd.hpp"

namespace tracer::detail {

// Set, to the server's process ID, only in the helper's environment.
inline constexpr const char* kHelperEnvironment = "SKIFF_TRACER_HELPER";

// A helper that ends on its own after this long without a request.
inline constexpr int kHelperIdleSeconds = 60;

struct HelperProcess {
  pid_t pid = -1;
  base::UniqueFd pidfd;    // readable once the helper has ended
  base::UniqueFd channel;  // a stream socket: the helper's standard input and output
};

// Starts a helper; its standard error goes to /dev/null and it inherits no
// other descriptor. Returns pid -1 when it cannot start.
HelperProcess start_helper();

// Kills a helper (SIGKILL); reap_helper reaps it later.
void kill_helper(const HelperProcess& helper);

// Kills a helper and reaps it, waiting for its end (which SIGKILL makes
// short): for shutdowns, not for the event loop.
void end_helper(HelperProcess& helper);

// Reaps a helper that has ended; false while it runs.
bool reap_helper(HelperProcess& helper);

// The helper's work: answers requests from standard input on standard output
// until its input ends, its parent `parent` goes, or it idles too long.
int run_helper(pid_t parent);

}  // namespace tracer::detail
