// The handler of the metrics listener (plain HTTP beside the service, on the
// same thread): GET /metrics in the Prometheus text format, GET /healthz
// ("ok" while serving, 503 "draining" once a drain has begun).
#pragma once

#include "server_core/handler.hpp"

namespace app {

class RunControl;

class MetricsEndpoint : public http::Handler {
 public:
  explicit MetricsEndpoint(RunControl& control) : control_(control) {}
  boost::asio::awaitable<void> call(http::Context& ctx) override;

 private:
  RunControl& control_;
};

}  // namespace app
