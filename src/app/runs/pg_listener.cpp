/*
 * Keeps one PostgreSQL connection listening and passes what it hears to a callback on the event
 * loop. The coroutine spawned by start() connects on the worker, waits for news in hear(), closes
 * on the worker, pauses and begins again. It shares ownership of the state with the listener
 * object, so it can still wind down after that object is gone. stop() sets a flag and wakes
 * whichever wait is pending.
 */
#include "app/runs/pg_listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "app/runs/detail/pg.hpp"
#include "base/wait/worker.hpp"

namespace app::runs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kFirstRetry = 250ms;
constexpr auto kMaxRetry = 10s;
constexpr auto kConnectTimeout = std::chrono::seconds(5);

// Empty parts are skipped: "a,,b" gives "a" and "b". The last id has no comma, so the position
// falls back to the size and the prefix removed is capped there.
std::vector<std::string> split_ids(std::string_view payload) {
  std::vector<std::string> ids;
  while (!payload.empty()) {
    const auto comma = std::min(payload.find(','), payload.size());
    if (comma > 0) ids.emplace_back(payload.substr(0, comma));
    payload.remove_prefix(std::min(comma + 1, payload.size()));
  }
  return ids;
}

}  // namespace

struct PgListener::Impl {
  asio::any_io_executor loop;
  std::string uri;
  OnNews on_news;
  std::function<void()> on_listening;
  bool stopped = false;
  bool listening = false;
  std::optional<asio::posix::stream_descriptor> socket;
  std::optional<asio::steady_timer> pause;
  base::Worker worker;  // last: destroyed first, while the rest is still there
};

PgListener::PgListener(asio::any_io_executor loop, std::string uri, OnNews on_news,
                       std::function<void()> on_listening)
    : impl_(std::make_shared<Impl>()) {
  impl_->on_listening = std::move(on_listening);
  impl_->loop = std::move(loop);
  impl_->uri = std::move(uri);
  impl_->on_news = std::move(on_news);
}

PgListener::~PgListener() { stop(); }

bool PgListener::listening() const { return impl_->listening; }

void PgListener::stop() {
  // Set before the cancels, so that the woken coroutine finds it. A connect under way on the
  // worker is not interrupted; the flag is checked once it returns. Nothing here is synchronized,
  // so call it on the loop's thread.
  impl_->stopped = true;
  if (impl_->socket) impl_->socket->cancel();
  if (impl_->pause) impl_->pause->cancel();
}

void PgListener::start() {
  auto listen = [](std::shared_ptr<Impl> s) -> asio::awaitable<void> {
    auto pause = std::chrono::milliseconds(kFirstRetry);
    while (!s->stopped) {
      std::shared_ptr<pg::Connection> connection;
      try {
        auto connect = [uri = s->uri]() -> std::shared_ptr<pg::Connection> {
          auto made = std::make_shared<pg::Connection>(uri, kConnectTimeout);
          if (!made->ok()) return nullptr;
          made->exec("LISTEN " + std::string(kNewsChannel) + "; LISTEN " +
                     std::string(kCancelChannel));
          // Only after the LISTENs, which are sent while the connection still blocks.
          made->set_nonblocking();
          return made;
        };
        connection = co_await s->worker.run(std::move(connect));
        if (connection && !s->stopped) {
          pause = kFirstRetry;
          co_await hear(*s, *connection);
        }
      } catch (const std::exception&) {
        // Tried again after the pause; meanwhile readers poll.
      }
      // Closed on the worker: closing says goodbye over the network.
      auto close = [connection = std::move(connection)]() mutable { connection.reset(); };
      co_await s->worker.run(std::move(close));
      if (s->stopped) break;
      s->pause.emplace(s->loop);
      s->pause->expires_after(pause);
      co_await s->pause->async_wait(asio::as_tuple(asio::use_awaitable));
      // Pauses run 250 ms, 500 ms, 1 s, 2 s, 4 s, 8 s, then 10 s each time; a connection that
      // succeeds starts them over.
      pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxRetry);
    }
  };
  asio::co_spawn(impl_->loop, listen(impl_), [](std::exception_ptr) {
    // Nothing escapes the loop above but a failure to allocate: readers poll then.
  });
}

// Hands each notification to on_news until the connection ends or stop().
asio::awaitable<void> PgListener::hear(Impl& s, pg::Connection& connection) {
  // A duplicate, because the stream descriptor closes what it holds, while the connection goes on
  // owning its own socket.
  s.socket.emplace(s.loop, ::dup(connection.socket()));
  s.listening = true;
  if (s.on_listening) s.on_listening();
  do {
    // Emptied before each wait: a notification already read into the connection's buffer would not
    // make the socket readable again.
    while (auto notice = connection.next_notification())
      s.on_news(notice->channel, split_ids(notice->payload));
    auto [error] = co_await s.socket->async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    if (error) break;
  } while (connection.consume_input());
  s.listening = false;
  s.socket.reset();
}

}  // namespace app::runs
