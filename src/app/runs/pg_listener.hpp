// News from the other instances sharing a PostgreSQL run store, on the event
// loop: the store NOTIFYs the ids of runs with new lines or an end, and of
// runs someone asked to cancel; a listener hears them at once, instead of at
// the next poll or heartbeat.
//
//   runs::PgListener listener(io.get_executor(), uri, [](auto channel, auto ids) { ... });
//   listener.start();
//
// Its own connection is made (and remade after a loss, with a growing pause)
// on a worker thread; its socket is awaited on the loop, where reading what
// arrived never blocks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace app::runs {

namespace pg {
class Connection;
}

// Channels the PostgreSQL store notifies; the payload is run ids joined by ','.
inline constexpr std::string_view kNewsChannel = "run_news";
inline constexpr std::string_view kCancelChannel = "run_cancel";

class PgListener {
 public:
  using OnNews = std::function<void(std::string_view channel, const std::vector<std::string>& ids)>;

  // `on_listening` (if any) is called each time it begins to listen, after
  // a reconnect too.
  PgListener(boost::asio::any_io_executor loop, std::string uri, OnNews on_news,
             std::function<void()> on_listening = {});
  PgListener(const PgListener&) = delete;
  PgListener& operator=(const PgListener&) = delete;
  ~PgListener();

  // Spawns the listening on the loop; it lasts until stop() or the loop's end.
  void start();
  void stop();
  // Whether it is listening now (for tests).
  bool listening() const;

 private:
  struct Impl;
  static boost::asio::awaitable<void> hear(Impl& s, pg::Connection& connection);
  std::shared_ptr<Impl> impl_;
};

}  // namespace app::runs
