#include "tracer/symboliser.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/wait/semaphore.hpp"
#include "tracer/detail/helper.hpp"
#include "tracer/detail/helper_protocol.hpp"

namespace tracer {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

// Cleared whole when either bound is reached: a few hundred distinct traces.
constexpr std::size_t kCacheAddresses = 4096;
constexpr std::size_t kCacheBytes = 4 * 1024 * 1024;
// A reply holds frames and source lines of one trace: far less than this.
constexpr std::size_t kMaxReply = 16 * 1024 * 1024;

std::chrono::milliseconds timeout_setting = kSymboliseTimeout;

// Whether the helper can read the object an address lies in.
bool has_file(const TraceAddress& address) {
  return address.module.empty() || address.module.front() == '/';
}

std::size_t weight(const std::vector<SymbolisedFrame>& frames) {
  std::size_t bytes = sizeof(frames) + frames.size() * sizeof(SymbolisedFrame);
  for (const SymbolisedFrame& frame : frames) {
    bytes += frame.file.size() + frame.function.size() + frame.short_function.size();
    if (!frame.context) continue;
    bytes += frame.context->line_text.size();
    for (const auto& line : frame.context->lines_before) bytes += line.size() + sizeof line;
    for (const auto& line : frame.context->lines_after) bytes += line.size() + sizeof line;
  }
  return bytes;
}

// One io_context's helper and cache. Only that context's thread touches it;
// one request is with the helper at a time, the other tasks queue for it.
class Symboliser : public asio::execution_context::service {
 public:
  using key_type = Symboliser;
  static inline asio::execution_context::id id;

  explicit Symboliser(asio::execution_context& context) : service(context) {}

  awaitable<SymbolisedTrace> symbolise(Trace trace, std::chrono::milliseconds timeout);

 private:
  struct Running {
    detail::HelperProcess process;
    Socket socket;
    std::string buffer;  // read past the last reply
    int late = 0;        // requests whose waiter gave up before their reply
  };

  void shutdown() override;

  std::vector<TraceAddress> uncached(const Trace& trace) const;
  awaitable<base::Semaphore::Units> take_helper(Clock::time_point deadline);
  awaitable<void> exchange(std::vector<TraceAddress> addresses, Clock::time_point deadline);
  awaitable<bool> talk(const std::string& request, std::uint64_t id, bool& written);
  bool ensure_helper(const asio::any_io_executor& executor);
  void drop_helper();
  void reap_ended();
  void store(detail::HelperReply reply);
  SymbolisedTrace assemble(const Trace& trace) const;

  std::unordered_map<std::uintptr_t, std::vector<SymbolisedFrame>> cache_;
  std::size_t cache_bytes_ = 0;
  std::unique_ptr<Running> helper_;
  std::vector<detail::HelperProcess> ended_;  // killed, not yet reaped
  bool stopped_ = false;
  base::Semaphore helper_turn_{1};  // one request with the helper at a time
  std::uint64_t next_id_ = 0;
};

void Symboliser::shutdown() {
  stopped_ = true;
  if (helper_) {
    boost::system::error_code ignored;
    helper_->socket.close(ignored);
    detail::end_helper(helper_->process);
    helper_.reset();
  }
  for (detail::HelperProcess& process : ended_) detail::end_helper(process);
  ended_.clear();
}

awaitable<SymbolisedTrace> Symboliser::symbolise(Trace trace, std::chrono::milliseconds timeout) {
  reap_ended();
  if (!uncached(trace).empty()) {
    const Clock::time_point deadline = Clock::now() + timeout;
    if (base::Semaphore::Units turn = co_await take_helper(deadline)) {
      // The task before may have brought some of them.
      std::vector<TraceAddress> missing = uncached(trace);
      if (!missing.empty()) co_await exchange(std::move(missing), deadline);
    }
  }
  co_return assemble(trace);
}

std::vector<TraceAddress> Symboliser::uncached(const Trace& trace) const {
  std::vector<TraceAddress> missing;
  std::unordered_set<std::uintptr_t> asked;
  for (const TraceAddress& address : trace.addresses)
    if (has_file(address) && !cache_.contains(address.pc) && asked.insert(address.pc).second)
      missing.push_back(address);
  return missing;
}

// The turn with the helper, in arrival order, unless the deadline comes
// first (then no units).
awaitable<base::Semaphore::Units> Symboliser::take_helper(Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (stopped_) co_return base::Semaphore::Units();
  if (auto turn = helper_turn_.try_acquire()) co_return turn;
  if (Clock::now() >= deadline) co_return base::Semaphore::Units();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome =
      co_await (helper_turn_.acquire() || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (stopped_ || outcome.index() != 0) co_return base::Semaphore::Units();
  co_return std::move(std::get<0>(outcome));
}

awaitable<void> Symboliser::exchange(std::vector<TraceAddress> addresses,
                                     Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // A helper that ended since its last request (it idles out after a minute)
  // fails the first try: a new one gets the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ensure_helper(executor)) co_return;
    const std::uint64_t id = ++next_id_;
    detail::HelperRequest request{id, configuration().context_lines.value_or(0), addresses};
    const std::string line = detail::encode(request) + "\n";
    bool written = false;
    asio::steady_timer timer(executor, deadline);
    auto outcome =
        co_await (talk(line, id, written) || timer.async_wait(asio::as_tuple(use_awaitable)));
    if (outcome.index() == 0) {
      if (std::get<0>(outcome)) co_return;
      continue;  // the helper ended or failed: a new one gets a second try
    }
    // No answer in time. A half-written request leaves the helper unusable,
    // and one that did not answer twice running is taken for stuck.
    if (helper_ && (!written || helper_->late > 0))
      drop_helper();
    else if (helper_)
      ++helper_->late;
    co_return;
  }
}

// Sends one request and reads replies until its own: true when it came.
// Replies to earlier requests whose waiters gave up still fill the cache.
awaitable<bool> Symboliser::talk(const std::string& request, std::uint64_t id, bool& written) {
  Running& running = *helper_;
  auto [write_error, wrote] = co_await asio::async_write(running.socket, asio::buffer(request),
                                                         asio::as_tuple(use_awaitable));
  if (write_error) {
    if (write_error != asio::error::operation_aborted) drop_helper();
    co_return false;
  }
  written = true;
  while (true) {
    auto [read_error, size] = co_await asio::async_read_until(
        running.socket, asio::dynamic_buffer(running.buffer, kMaxReply), '\n',
        asio::as_tuple(use_awaitable));
    if (read_error) {
      if (read_error != asio::error::operation_aborted) drop_helper();
      co_return false;
    }
    detail::HelperReply reply;
    try {
      reply = detail::decode_reply(std::string_view(running.buffer).substr(0, size - 1));
    } catch (const errors::ArgumentError&) {
      drop_helper();
      co_return false;
    }
    running.buffer.erase(0, size);
    const bool ours = reply.id == id;
    store(std::move(reply));
    if (ours) co_return true;
    if (running.late > 0) --running.late;
  }
}

bool Symboliser::ensure_helper(const asio::any_io_executor& executor) {
  if (helper_ && detail::reap_helper(helper_->process)) helper_.reset();  // it idled out
  if (helper_) return true;
  detail::HelperProcess process = detail::start_helper();
  if (process.pid <= 0) return false;
  boost::system::error_code error;
  Socket socket(executor);
  socket.assign(asio::local::stream_protocol(), process.channel.get(), error);
  if (error) {
    detail::end_helper(process);
    return false;
  }
  process.channel.release();  // the socket owns it now
  helper_ = std::make_unique<Running>(Running{std::move(process), std::move(socket), {}, 0});
  return true;
}

void Symboliser::drop_helper() {
  if (!helper_) return;
  boost::system::error_code ignored;
  helper_->socket.close(ignored);
  detail::kill_helper(helper_->process);
  ended_.push_back(std::move(helper_->process));
  helper_.reset();
  reap_ended();
}

void Symboliser::reap_ended() {
  std::erase_if(ended_,
                [](detail::HelperProcess& process) { return detail::reap_helper(process); });
}

void Symboliser::store(detail::HelperReply reply) {
  std::size_t bytes = 0;
  for (const auto& [pc, frames] : reply.addresses) bytes += weight(frames);
  // Cleared before the whole reply goes in, so a trace never loses half its frames.
  if (cache_.size() + reply.addresses.size() > kCacheAddresses ||
      cache_bytes_ + bytes > kCacheBytes) {
    cache_.clear();
    cache_bytes_ = 0;
  }
  for (auto& [pc, frames] : reply.addresses) {
    if (frames.empty()) continue;
    if (cache_.try_emplace(pc, std::move(frames)).second) cache_bytes_ += weight(cache_.at(pc));
  }
}

SymbolisedTrace Symboliser::assemble(const Trace& trace) const {
  SymbolisedTrace out;
  for (const TraceAddress& address : trace.addresses) {
    auto cached = cache_.find(address.pc);
    std::vector<SymbolisedFrame> frames =
        cached != cache_.end() ? cached->second : symbol_frames(address);
    for (SymbolisedFrame& frame : frames) {
      frame.pc = address.pc;
      out.frames.push_back(std::move(frame));
    }
  }
  return out;
}

awaitable<SymbolisedTrace> symbolise_within(Trace trace, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  co_return co_await asio::use_service<Symboliser>(context).symbolise(std::move(trace), timeout);
}

}  // namespace

awaitable<SymbolisedTrace> symbolise(Trace trace) {
  return symbolise_within(std::move(trace), timeout_setting);
}

SymbolisedTrace symbolise_now(const Trace& trace) {
  static std::mutex lock;
  const std::lock_guard hold(lock);
  // Never destroyed: its helper ends with the program (its input closes).
  static asio::io_context* context = new asio::io_context(1);
  context->restart();
  std::optional<SymbolisedTrace> result;
  std::exception_ptr failure;
  asio::co_spawn(*context,
                 symbolise_within(trace, std::max(timeout_setting, kSymboliseNowTimeout)),
                 [&](std::exception_ptr error, SymbolisedTrace frames) {
                   failure = error;
                   result = std::move(frames);
                 });
  context->run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

std::chrono::milliseconds symbolise_timeout() { return timeout_setting; }

void set_symbolise_timeout(std::chrono::milliseconds timeout) { timeout_setting = timeout; }

}  // namespace tracer
