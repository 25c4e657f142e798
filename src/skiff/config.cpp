/*
 * Holds the process-wide settings and assembles the handler chain from them. Default handlers go
 * in at insert_position, which moves on with each; custom handlers follow there or at an index of
 * their own, then the filters, and routing closes the chain. HANDLERS stores bare pointers, so the
 * handlers created here are kept alive by members of Config.
 */
#include "skiff/config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/errors.hpp"
#include "skiff/exception_handler.hpp"
#include "skiff/handler.hpp"
#include "skiff/log_handler.hpp"
#include "skiff/route_handler.hpp"
#include "skiff/ssl.hpp"
#include "skiff/static_file_handler.hpp"
#include "skiff/websocket.hpp"

namespace skiff {

std::vector<http::Handler*> Config::HANDLERS;
std::vector<std::pair<http::Handler*, std::optional<int>>> Config::CUSTOM_HANDLERS;
std::vector<http::Handler*> Config::FILTER_HANDLERS;
std::map<int, ErrorBlock> Config::ERROR_HANDLERS;
Config Config::INSTANCE;

namespace {
// Read once, at start: the value as it is, even when empty.
std::string environment_at_start() {
  const char* value = std::getenv("SKIFF_ENV");
  return value ? std::string(value) : std::string("development");
}
}  // namespace

Config::Config() : environment(environment_at_start()) {}

std::string Config::scheme() const { return ssl ? "https" : "http"; }

BaseLogHandler& Config::logger() const {
  if (!logger_) throw errors::NilAssertionError("Nil assertion failed");
  return *logger_;
}

void Config::set_logger(std::unique_ptr<BaseLogHandler> logger) { logger_ = std::move(logger); }

void Config::add_error_handler(int status, ErrorBlock block) {
  ERROR_HANDLERS[status] = std::move(block);
}

void Config::add_handler(http::Handler* handler, std::optional<int> position) {
  CUSTOM_HANDLERS.emplace_back(handler, position);
}

void Config::add_filter_handler(http::Handler* handler) { FILTER_HANDLERS.push_back(handler); }

// Advancing the position keeps the chain in call order: starting from 0, the init handler lands at
// 0 and the log handler at 1.
void Config::insert_handler(http::Handler* handler) {
  HANDLERS.insert(HANDLERS.begin() + insert_position, handler);
  ++insert_position;
}

void Config::setup_init_handler() { insert_handler(&InitHandler::INSTANCE); }

void Config::setup_log_handler() {
  if (!logger_) {
    if (request_logging)
      logger_ = std::make_unique<LogHandler>();
    else
      logger_ = std::make_unique<NullLogHandler>();
  }
  // A logger set beforehand is used as it is. The chain only borrows it, so logger_ must keep the
  // same object while the chain is in use.
  insert_handler(logger_.get());
}

void Config::setup_error_handler() {
  if (!rescue_all) return;
  if (!exception_handler) {
    owned_exception_handler_ = std::make_unique<ExceptionHandler>();
    exception_handler = owned_exception_handler_.get();
  }
  insert_handler(exception_handler);
}

void Config::setup_static_file_handler() {
  // Only a table of options installs the handler; a variant holding a bool leaves it out.
  auto* options = std::get_if<StaticOptions>(&static_serving);
  if (!options) return;
  if (public_dir.find('\0') != std::string::npos)
    throw errors::ArgumentError("String contains null byte");
  // Made absolute so that a later change of working directory has no effect: "./public" under
  // /srv/app becomes /srv/app/public. Symbolic links are not resolved.
  std::string dir = std::filesystem::absolute(public_dir).lexically_normal().string();
  auto files = std::make_unique<StaticFileHandler>(dir, *options, static_header_hook);
  // The table's entries and the hook stay settings: read on every request, not copied once.
  files->follow(static_serving, static_header_hook);
  // Growth of this vector moves the owning pointers, not the handlers, so the addresses in the
  // chain stay valid.
  owned_handlers_.push_back(std::move(files));
  insert_handler(owned_handlers_.back().get());
}

void Config::setup_custom_handlers() {
  for (auto& [handler, position] : CUSTOM_HANDLERS) {
    if (position) {
      long size = static_cast<long>(HANDLERS.size());
      // Negative positions count from the end, with -1 appending. In a chain of 4, -1 gives index
      // 4, -5 gives 0, and -6 gives -1, which is refused.
      long index = *position < 0 ? size + *position + 1 : *position;
      if (index < 0 || index > size) throw errors::IndexError("Index out of bounds");
      HANDLERS.insert(HANDLERS.begin() + index, handler);
    } else {
      HANDLERS.insert(HANDLERS.begin() + insert_position, handler);
    }
    // Counts handlers with an explicit index too, in step with the chain's growth.
    ++insert_position;
  }
}

void Config::setup_filter_handlers() {
  for (auto* handler : FILTER_HANDLERS)
    HANDLERS.insert(HANDLERS.begin() + insert_position, handler);
}

void Config::setup() {
  // A second pass would insert the handlers again.
  if (defaults_installed && routing_installed) return;
  setup_init_handler();
  setup_log_handler();
  setup_error_handler();
  setup_static_file_handler();
  setup_custom_handlers();
  setup_filter_handlers();
  defaults_installed = true;
  routing_installed = true;
  // Appended last, so that logging, error handling and filters inserted earlier can wrap the
  // routing.
  HANDLERS.push_back(&WebSocketHandler::INSTANCE);
  HANDLERS.push_back(&RouteHandler::INSTANCE);
}

}  // namespace skiff
