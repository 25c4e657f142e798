/*
 * Serves a console page and a JSON list of the runnable entries in the strategies directory.
 * add_console_routes registers a GET route for each; the page goes out without an access check,
 * while the list is refused with 401 unless Access accepts the request. The directory is read
 * again for each list request, so a new entry shows up without a restart, whereas the page and its
 * policy are built once and kept.
 */
#include "app/console.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "app/access.hpp"
#include "app/detail/console_assets.hpp"
#include "app/detail/printable.hpp"
#include "app/strategy_settings.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "server_core/context.hpp"
#include "skiff/dsl.hpp"

namespace app {

namespace {

// The error number is a parameter so that it is read before building the message can change errno.
[[noreturn]] void throw_listing_error(const std::string& dir, int error) {
  throw errors::IOError("Cannot list the strategies directory '" + detail::printable(dir) +
                        "': " + std::strerror(error));
}

// The page's template with each {{marker}} replaced by its part; only the
// template is scanned, never a part put in.
std::string fill_template(
    std::string_view html,
    std::initializer_list<std::pair<std::string_view, std::string_view>> parts) {
  std::string out;
  for (;;) {
    const auto open = html.find("{{");
    // When no "{{" is left, open is npos and this search finds nothing either, so the loop ends
    // and the remainder is copied as it is.
    const auto close = html.find("}}", open);
    if (open == std::string_view::npos || close == std::string_view::npos) break;
    out += html.substr(0, open);
    const std::string_view marker = html.substr(open + 2, close - open - 2);
    const auto part =
        std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == marker; });
    // An unknown marker stays in the output with its braces. For "a{{x}}b", open is 1 and close is
    // 4, so the marker is the one character "x", and "b" is left to scan.
    out += part != parts.end() ? part->second : html.substr(open, close + 2 - open);
    html.remove_prefix(close + 2);
  }
  out += html;
  return out;
}

// Whether the server itself could run the entry `name` of the open directory.
bool runnable(int dir_fd, const char* name) {
  struct stat info;
  if (::fstatat(dir_fd, name, &info, 0) != 0) return false;  // gone, or a dangling link
  // Directories, "." and ".." among them, can carry the execute bit too, hence the regular file
  // test. AT_EACCESS asks for the effective user, the one an exec would be judged by.
  return S_ISREG(info.st_mode) && ::faccessat(dir_fd, name, X_OK, AT_EACCESS) == 0;
}

// Tokens are asked for on the console's own routes as on a run; a webhook
// signature is not, since a GET has no body to sign.
bool allowed(const Access& access, http::Context& ctx) {
  // With only a secret configured there is no digest to match and no signature is passed, so the
  // answer is 401.
  if (access.allows(ctx.request.header("Authorization"), std::nullopt, {})) return true;
  ctx.response.set_status_code(401);
  ctx.response.set_header("WWW-Authenticate", "Bearer");
  return false;
}

boost::asio::awaitable<void> serve_page(http::Context& ctx) {
  auto& response = ctx.response;
  response.set_content_type("text/html; charset=utf-8");
  response.set_header("Content-Security-Policy", console_policy());
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  co_await response.write(console_page());
}

// The directory and the settings pointer are taken by value, so the coroutine's frame owns them
// while it is suspended; the context and the access object are references and must outlive it.
boost::asio::awaitable<void> serve_list(http::Context& ctx, std::string dir, const Access& access,
                                        std::shared_ptr<const StrategySettingsTable> settings,
                                        bool records) {
  if (!allowed(access, ctx)) co_return;
  const std::vector<std::string> names = list_strategies(dir);
  nlohmann::json list = {{"strategies", names}};
  // Beside the list, so that readers of the list alone read on unchanged.
  nlohmann::json descriptions = nlohmann::json::object();
  for (const auto& name : names) {
    const StrategySettings* own = settings ? settings->find(name) : nullptr;
    // dump() throws on text that is not valid UTF-8, so one bad description would cost the whole
    // list. The names were filtered the same way in list_strategies.
    if (own && own->description && base::utf8::well_formed(*own->description))
      descriptions[name] = *own->description;
  }
  if (!descriptions.empty()) list["descriptions"] = std::move(descriptions);
  if (records) list["runs"] = true;
  auto& response = ctx.response;
  response.set_content_type("application/json");
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Content-Type-Options", "nosniff");
  co_await response.write(list.dump());
}

}  // namespace

std::vector<std::string> list_strategies(const std::string& dir) {
  base::UniqueFd fd = base::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) throw_listing_error(dir, errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(fd.get()), &::closedir);
  if (!folder) throw_listing_error(dir, errno);
  // Given up only after fdopendir has succeeded: on failure the UniqueFd still has to close the
  // descriptor, and on success a second close must not happen.
  fd.release();  // the folder closes it
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each round because the checks in runnable may have set it.
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (base::utf8::well_formed(name) && runnable(::dirfd(folder.get()), entry->d_name))
      names.emplace_back(name);
  }
  if (errno != 0) throw_listing_error(dir, errno);
  // readdir gives no particular order. This one is by bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

const std::string& console_page() {
  static const std::string page =
      fill_template(detail::kConsoleHtml, {{"style", detail::kConsoleStyle},
                                           {"script", detail::kConsoleScript},
                                           {"logo", detail::kConsoleLogo}});
  return page;
}

const std::string& console_policy() {
  // The browser runs the script and applies the style only if their hashes match, so a change to
  // either text needs its new hash here.
  static const std::string policy =
      "default-src 'none'; script-src '" + std::string(detail::kConsoleScriptHash) +
      "'; style-src '" + std::string(detail::kConsoleStyleHash) +
      "'; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

// Both `access` and the pointer `settings` are kept by address in the route, so what they refer to
// must live as long as it does. `settings` may be null, which gives a list without descriptions.
void add_console_routes(std::string strategies_dir, const Access& access,
                        const std::shared_ptr<const StrategySettingsTable>* settings,
                        bool records) {
  skiff::get("/_console", skiff::VoidBlock(serve_page));
  skiff::get("/_console/strategies", skiff::VoidBlock([dir = std::move(strategies_dir), &access,
                                                       settings, records](http::Context& ctx) {
               // The shared pointer is read on each request, so a table put in its place later is
               // used from the next request on.
               return serve_list(ctx, dir, access, settings ? *settings : nullptr, records);
             }));
}

}  // namespace app
