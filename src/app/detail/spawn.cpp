#include "app/detail/spawn.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/detail/printable.hpp"
#include "base/errors.hpp"
#include "base/wait/worker.hpp"

namespace app::detail {

namespace {

std::string start_error_text(const std::string& shown_command, const std::string& reason) {
  return "Error executing process: '" + shown_command + "': " + reason;
}

}  // namespace

void throw_start_error(const std::string& command, int error) {
  const std::string reason = std::strerror(error);
  // A missing file and a denied one get types of their own, so callers can tell them from the
  // rest; ENOMEM, for example, becomes an IOError.
  switch (error) {
    case ENOENT:
      throw errors::FileNotFoundError(start_error_text(printable(command), reason));
    case EACCES:
      throw errors::FileAccessDeniedError(start_error_text(printable(command), reason));
    default:
      throw errors::IOError(start_error_text(command, reason));
  }
}

namespace {

// Whether this thread may run on one CPU only (taskset, a unit's
// CPUAffinity=, a one-CPU machine). Asked at every start: it may change.
bool one_cpu_only() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
}

// The C library would cut a text at its NUL: refused with a reason of our own.
void refuse_nul(const process::Options& options) {
  const auto has_nul = [](std::string_view text) { return text.find('\0') != text.npos; };
  if (has_nul(options.command) || std::any_of(options.args.begin(), options.args.end(), has_nul))
    throw errors::RuntimeError(
        start_error_text(printable(std::string(options.command)), "String contains null byte"));
}

// process::start(), and on the one CPU it shares with us the new child runs
// before we go on (to its end, for a short run, or for its turn): else the
// scheduler often gave the CPU back to us as the child's exec ended and the
// run waited behind those started after it. Runs then end in the order they
// began, and one at a time a run costs a wake-up less: 12% more runs a second
// here, and at 64 in flight the slowest answers 1.1 times the median instead
// of 2. With more CPUs the child runs beside us, and yielding would only wait
// for it.
process::Started start_here(const process::Options& options, bool one_cpu) {
  process::Started started = process::start(options);
  if (!started.error && one_cpu) ::sched_yield();
  return started;
}

}  // namespace

process::Started spawn(const process::Options& options) {
  refuse_nul(options);
  process::Started started = start_here(options, one_cpu_only());
  if (started.error) throw_start_error(std::string(options.command), started.error);
  return started;
}

void throw_start_failure(const process::Options& options, int error) {
  refuse_nul(options);
  throw_start_error(std::string(options.command), error);
}

namespace {

// The starts handed to the start thread that the loop has not taken back
// yet, with what the start thread has done of each. A child started while
// the loop stops every run is not among the runs yet, and may not be for a
// while when many completions wait for the loop: the stop reaches it here.
struct Pending {
  enum class Step { kWaiting, kStarting, kDone };
  Step step = Step::kWaiting;
  int signal = 0;    // what a stop owes it
  pid_t target = 0;  // once started: the child, or its group (negative)
};
std::mutex pending_mutex;
std::condition_variable pending_done;
std::vector<Pending*> pending;  // guarded by pending_mutex

// Registered while its frame waits for the start thread.
class Registered {
 public:
  explicit Registered(Pending& start) : start_(start) {
    std::lock_guard lock(pending_mutex);
    pending.push_back(&start_);
  }
  ~Registered() {
    std::lock_guard lock(pending_mutex);
    pending.erase(std::find(pending.begin(), pending.end(), &start_));
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

 private:
  Pending& start_;
};

// On the start thread: `options` started, unless a stop came first.
process::Started start_pending(const process::Options& options, Pending& start) {
  {
    std::lock_guard lock(pending_mutex);
    if (start.signal != 0) {
      start.step = Pending::Step::kDone;
      pending_done.notify_all();
      process::Started none;
      none.error = ECANCELED;
      return none;
    }
    start.step = Pending::Step::kStarting;
  }
  process::Started started = process::start(options);
  std::lock_guard lock(pending_mutex);
  if (!started.error) {
    const pid_t pid = started.child.pid();
    start.target = options.own_process_group ? -pid : pid;
    if (start.signal != 0) ::kill(start.target, start.signal);
  }
  start.step = Pending::Step::kDone;
  pending_done.notify_all();
  return started;
}

}  // namespace

base::Worker& start_thread() {
  static base::Worker& starts = *new base::Worker;  // lives to the process's end
  return starts;
}

void signal_pending_starts(int signal) {
  std::unique_lock lock(pending_mutex);
  for (Pending* start : pending) {
    start->signal = signal;
    if (start->step == Pending::Step::kDone && start->target != 0) ::kill(start->target, signal);
  }
  // At most the exec of one child and the refusal of the rest: the caller
  // may be about to leave, which would leave such a child unsignalled.
  pending_done.wait_for(lock, std::chrono::seconds(1), [] {
    return std::all_of(pending.begin(), pending.end(),
                       [](const Pending* start) { return start->step == Pending::Step::kDone; });
  });
}

boost::asio::awaitable<process::Started> spawn_beside(const process::Options& options,
                                                      bool others_running) {
  // Alone, the loop has nothing to do meanwhile and the hand-over would only
  // cost; on one CPU the child runs first anyway (start_here()).
  const bool one_cpu = one_cpu_only();
  if (!others_running || one_cpu) co_return start_here(options, one_cpu);
  // The exec of a child holds the thread that starts it (vfork) for a few
  // hundred microseconds: at 64 in flight on two CPUs the loop spent most of
  // its time there, a quarter of both CPUs idle. The start itself calls only
  // the kernel and reads what the caller's frame holds, which waits here.
  Pending start;
  const Registered registered(start);
  co_return co_await start_thread().run(
      [&options, &start] { return start_pending(options, start); });
}

}  // namespace app::detail
