#include "tracer/backtrace.hpp"

namespace tracer {

Backtrace::Frame::Frame(std::string method, std::optional<std::string> path,
                        std::optional<std::int32_t> line_number, std::optional<std::int32_t> column,
                        const Configuration* configuration)
    : method(std::move(method)),
      path(std::move(path)),
      line_number(line_number),
      column(column),
      configuration_(configuration) {}

const Configuration& Backtrace::Frame::configuration() const {
  if (!configuration_) configuration_ = &tracer::configuration();
  return *configuration_;
}

bool Backtrace::Frame::under_src_path() const {
  const auto& root = configuration().src_path;
  return path && root && std::string_view(*path).starts_with(*root);
}

std::optional<std::string> Backtrace::Frame::relative_path() const {
  if (!path) return std::nullopt;
  if (!path->starts_with('/')) return *path;
  if (!under_src_path()) return std::nullopt;
  std::string_view root = *configuration().src_path;
  if (root.ends_with('/')) root.remove_suffix(1);
  // The root must end at a directory boundary: /home/u/app is not the root of
  // /home/u/application/x, and the root itself has no relative path.
  if (path->size() <= root.size() + 1 || (*path)[root.size()] != '/') return std::nullopt;
  return path->substr(root.size() + 1);
}

std::optional<std::string> Backtrace::Frame::library_name() const {
  auto relative = relative_path();
  if (!relative) return std::nullopt;
  auto match = configuration().lib_path_pattern.match(*relative);
  if (!match) return std::nullopt;
  auto name = match->named("name");
  if (!name) return std::nullopt;
  return std::string(*name);
}

bool in_runtime_library(std::string_view path) {
  // System headers (Boost, glibc) belong to the platform too: showing them as
  // application frames would open the error page on library code.
  return path.find("/c++/") != std::string_view::npos ||
         path.find("/libstdc++-v3/") != std::string_view::npos ||
         path.starts_with("/usr/include/");
}

}  // namespace tracer
