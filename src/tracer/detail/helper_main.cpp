// The symbolising helper's loop: a request line in, a reply line out.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/file_io.hpp"
#include "tracer/detail/dwarf_symboliser.hpp"
#include "tracer/detail/helper.hpp"
#include "tracer/detail/helper_protocol.hpp"

namespace tracer::detail {

namespace {

// A request is a few kilobytes; more than this is no request of ours.
constexpr std::size_t kMaxRequest = 4 * 1024 * 1024;

}  // namespace

int run_helper(pid_t parent) {
  // Ends with the server, even one killed outright; the check after the call
  // catches a server gone before it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 0;

  DwarfSymboliser symboliser;
  std::string pending;
  char buffer[65536];
  while (true) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, kHelperIdleSeconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;  // idle long enough, or no input to wait for
    const ssize_t got = base::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) return 0;  // the server closed its end
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      HelperReply reply;
      try {
        HelperRequest request = decode_request(std::string_view(pending).substr(0, newline));
        reply.id = request.id;
        for (const TraceAddress& address : request.addresses)
          reply.addresses.emplace_back(address.pc,
                                       symboliser.frames(address, request.context_lines));
      } catch (const std::exception&) {
        return 2;  // not our server talking: the reader sees the end
      }
      pending.erase(0, newline + 1);
      if (!base::write_all(STDOUT_FILENO, encode(reply) + "\n")) return 0;
    }
    if (pending.size() > kMaxRequest) return 2;
  }
}

}  // namespace tracer::detail
