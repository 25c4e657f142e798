// The strategy service: reads STRATEGIES_DIR, registers POST /:strategy and serves.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/strategy_endpoint.hpp"
#include "base/errors.hpp"
#include "skiff.hpp"
#include "skiff/dsl.hpp"
#include "skiff/helpers/exceptions.hpp"

namespace {

void serve(int argc, char** argv) {
  const char* dir = std::getenv("STRATEGIES_DIR");
  if (!dir) throw errors::KeyError("Missing ENV key: \"STRATEGIES_DIR\"");
  app::print_line(dir);
  skiff::post("/:strategy", app::StrategyEndpoint(dir));
  skiff::run(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace

int main(int argc, char** argv) {
  // A closed log reader must fail a write, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    serve(argc, argv);
  } catch (const std::exception& e) {
    skiff::exceptions::report_unhandled(e);
    return 1;
  }
  return 0;
}
