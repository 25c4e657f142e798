/*
 * Answers GET and HEAD on two paths of the metrics listener: 405 for other methods, 404 for other
 * paths. A scrape gathers the queue's gauges, the process figures and, when a keeper is set, the
 * store's state, and has the whole page built before the response is touched.
 */
#include "app/metrics_endpoint.hpp"

#include "app/run_keeper.hpp"

#include "app/run_control.hpp"
#include "server_core/context.hpp"
#include "skiff/config.hpp"

namespace app {

boost::asio::awaitable<void> MetricsEndpoint::call(http::Context& ctx) {
  const std::string& method = ctx.request.method();
  const std::string& path = ctx.request.path();
  auto& response = ctx.response;
  if (method != "GET" && method != "HEAD") {
    response.set_header("Allow", "GET, HEAD");
    co_await response.respond_with_status(405);
  } else if (path == "/metrics") {
    // Read here, per scrape: a few small reads of /proc/self.
    std::optional<Metrics::RecordGauges> records;
    // The histogram is passed by address, not copied; text() reads it before the next co_await.
    if (const RunKeeper* keeper = control_.run_keeper)
      records = Metrics::RecordGauges{keeper->store_errors(), keeper->detached_runs(),
                                      &keeper->store_write_seconds(), keeper->store_up()};
    const std::string text =
        control_.metrics.text({control_.queue.running(), control_.queue.queued()},
                              Metrics::ProcessStats::current(), records);
    response.set_content_type(Metrics::kContentType);
    co_await response.write(text);
  } else if (path == "/healthz") {
    // Read once, so that status and body agree.
    const bool draining = skiff::config().draining;
    response.set_status_code(draining ? 503 : 200);
    response.set_content_type("text/plain");
    co_await response.write(draining ? "draining\n" : "ok\n");
  } else {
    co_await response.respond_with_status(404);
  }
}

}  // namespace app
