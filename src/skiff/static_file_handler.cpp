#include "skiff/static_file_handler.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/html.hpp"
#include "base/percent.hpp"
#include "server_core/context.hpp"
#include "skiff/form_decoder.hpp"
#include "skiff/helpers/detail/http_text.hpp"
#include "skiff/helpers/file_sending.hpp"

namespace skiff {

namespace {

std::string without_trailing_slashes(std::string_view given) {
  std::string dir(given);
  if (given.empty() || given.front() != '/') {
    std::string cwd = std::filesystem::current_path().string();
    dir = given.empty() ? cwd : cwd + "/" + dir;
  }
  // The folder is joined with request paths that start with "/"; "/" itself becomes "".
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

// Whether anything exists at `path` (following symbolic links), filling `info`
// and opening it into `file` when it can be read. Opening first, as the file to
// send, looks the path up once instead of twice; O_NONBLOCK keeps a FIFO from
// blocking the thread.
bool open_existing(const std::string& path, struct stat& info, base::UniqueFd& file) {
  base::UniqueFd opened = base::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!opened) {
    // Present but unreadable: it exists, and fails once it is read.
    return (errno == EACCES || errno == EPERM) && ::stat(path.c_str(), &info) == 0;
  }
  if (::fstat(opened.get(), &info) != 0) return false;
  file = std::move(opened);
  return true;
}

}  // namespace

StaticFileHandler::StaticFileHandler(std::string public_dir, StaticOptions options,
                                     StaticHeaderHook hook, bool fallthrough)
    : public_dir_(without_trailing_slashes(public_dir)),
      serving_(options),
      hook_(std::move(hook)),
      fallthrough_(fallthrough) {}

boost::asio::awaitable<void> StaticFileHandler::pass_on(http::Context& ctx) {
  if (fallthrough_) {
    co_await call_next(ctx);
  } else {
    co_await ctx.response.respond_with_status(404);
  }
}

boost::asio::awaitable<void> StaticFileHandler::call(http::Context& ctx) {
  const std::string& raw_path = ctx.request.path();
  if (raw_path.empty() || raw_path == "/") {
    co_await pass_on(ctx);
    co_return;
  }
  const std::string& method = ctx.request.method();
  if (method != "GET" && method != "HEAD") {
    if (fallthrough_) {
      co_await call_next(ctx);
    } else {
      ctx.response.set_status_code(405);
      ctx.response.set_header("Allow", "GET, HEAD");
    }
    co_return;
  }

  // Map the path onto the folder
  std::string request_path = unescape_url_param(raw_path);
  if (request_path.find('\0') != std::string::npos) {
    ctx.response.set_status_code(400);
    co_return;
  }
  std::string expanded = detail::normalize_path(request_path);
  if (raw_path.back() == '/' && expanded.back() != '/') expanded += '/';
  const bool is_dir_path = expanded.back() == '/';
  // `expanded` has no ".." left, so only a symbolic link inside the folder can lead out of it.
  const std::string file_path = public_dir_ + expanded;

  if (request_path != expanded) {
    redirect_to(ctx, expanded);
    co_return;
  }
  // A small file served before takes one stat. Otherwise the file is opened
  // before anything else is asked of it, as the file to send: one look-up of
  // the path instead of two.
  struct stat info {};
  base::UniqueFd file;
  std::shared_ptr<const std::string> kept = small_files_.lookup(file_path, info);
  const bool exists = kept || open_existing(file_path, info, file);
  const bool is_dir = exists && S_ISDIR(info.st_mode);
  if (is_dir && !is_dir_path) {
    redirect_to(ctx, expanded + "/");
    co_return;
  }
  if (is_dir) {
    const auto* options = std::get_if<StaticOptions>(&static_serving());
    if (!options || !options->dir_listing) {
      co_await pass_on(ctx);
      co_return;
    }
    ctx.response.set_content_type("text/html");
    co_await directory_listing(ctx.response, request_path, file_path, file.release());
    co_return;
  }
  // Only regular files are served: reading a FIFO or a device would stall the thread.
  if (!exists || !S_ISREG(info.st_mode)) {
    co_await pass_on(ctx);
    co_return;
  }

  // Validators
  const auto& modified = modification_time(info);
  add_cache_headers(ctx.response, modified);
  if (cache_request(ctx, modified)) {
    if (compressible(file_path, static_cast<std::uint64_t>(info.st_size), static_serving()))
      vary_on_accept_encoding(ctx.response);
    ctx.response.set_status_code(304);
    co_return;
  }
  if (!file && !kept) {
    throw errors::FileAccessDeniedError("Error opening file with mode 'r': '" + file_path +
                                        "': " + std::strerror(EACCES));
  }
  if (!kept && ctx.request.method() == "GET" && small_files_.keepable(info)) {
    std::string contents(static_cast<std::size_t>(info.st_size), '\0');
    base::pread_exact(file.get(), contents.data(), contents.size(), 0);
    kept = small_files_.keep(file_path, info, std::move(contents));
  }
  co_await send_open_file(ctx, file_path, file.get(), info, static_serving(), static_header_hook(),
                          kept.get());
}

void StaticFileHandler::redirect_to(http::Context& ctx, std::string_view url) {
  ctx.response.set_status_code(302);
  ctx.response.add_header("Location", base::percent_encode(url, base::UrlText::kPath));
}

std::string StaticFileHandler::etag(const struct ::timespec& modified) {
  return "W/\"" + std::to_string(modified.tv_sec) + "\"";
}

void StaticFileHandler::add_cache_headers(http::Response& response,
                                          const struct ::timespec& modified) {
  response.set_header("Etag", etag(modified));
  response.set_header("Last-Modified", detail::format_http_date(modified.tv_sec));
}

bool StaticFileHandler::cache_request(const http::Context& ctx, const struct ::timespec& modified) {
  // RFC 9110 13.1.3: If-None-Match takes precedence; If-Modified-Since is then not read.
  if (auto none_match = ctx.request.header("If-None-Match")) {
    const std::string tag = etag(modified);
    for (auto candidate : detail::parse_etags(*none_match))
      if (candidate == "*" || candidate == tag) return true;
    return false;
  }
  if (auto since = ctx.request.header("If-Modified-Since")) {
    auto date = detail::parse_http_date(*since);
    if (!date) return false;
    // Not later than the date plus one second: HTTP dates drop the sub-second part.
    const std::time_t limit = *date + 1;
    return modified.tv_sec < limit || (modified.tv_sec == limit && modified.tv_nsec == 0);
  }
  return false;
}

boost::asio::awaitable<void> StaticFileHandler::directory_listing(http::Response& response,
                                                                  std::string_view request_path,
                                                                  const std::string& path, int fd) {
  base::UniqueFd owned(fd);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(
      owned ? ::fdopendir(owned.get()) : ::opendir(path.c_str()), ::closedir);
  // The stream closes the descriptor from now on.
  if (dir && owned) owned.release();
  if (!dir) {
    const int err = errno;
    throw errors::FileError("Error opening directory: '" + path + "': " + std::strerror(err));
  }
  const std::string title = base::escape_html(request_path);
  const std::string link_base = base::percent_encode(request_path, base::UrlText::kPath);
  co_await response.write(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Directory listing for " +
      title + "</title>\n</head>\n<body>\n<h2>Directory listing for " + title +
      "</h2>\n<hr>\n<ul>\n");
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (const int err = errno; err != 0)
        throw errors::FileError("Error reading directory: '" + path + "': " + std::strerror(err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    co_await response.write("<li><a href=\"" + link_base +
                            base::percent_encode(name, base::UrlText::kPath) + "\">" +
                            base::escape_html(name) + "</a></li>\n");
  }
  co_await response.write("</ul>\n<hr>\n</body>\n</html>\n");
}

}  // namespace skiff
