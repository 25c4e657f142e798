// The static file handler's path mapping. The input is a request target:
// - decoded and normalised directly, the path always starts with "/" and has
//   no empty, "." or ".." segment, no trailing slash (but "/"), and
//   normalising it again changes nothing;
// - sent as GET to a server whose chain is the static handler over a
//   temporary public folder, with files outside it (next to it, and in a
//   sibling folder whose name extends the public folder's), the answer never
//   carries anything from outside: no outside file's content or name; a
//   redirect goes to a normalised path, and following it is checked the same.
// With FUZZ_TRACE set, each exchange is printed (status, target, body start).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "skiff/form_decoder.hpp"
#include "skiff/helpers/detail/http_text.hpp"
#include "skiff/static_file_handler.hpp"
#include "support/loopback.hpp"

namespace {

constexpr std::string_view kCanary = "CANARY";      // in every outside file's content
constexpr std::string_view kCanaryName = "canary";  // in every outside file's name

struct PublicFile {
  std::string path;  // below the public folder
  std::string content;
};

const std::vector<PublicFile>& public_files() {
  static const std::vector<PublicFile> files = {
      {"/index.txt", "public index\n"},        {"/a b.txt", "public file with a space\n"},
      {"/docs/readme.txt", "public readme\n"}, {"/docs/deep/page.html", "<p>public page</p>\n"},
      {"/%41.txt", "public percent name\n"},
  };
  return files;
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) fuzz::fail("cannot write " + path);
}

// A temporary tree: <root>/public (served), <root>/canary-secret.txt,
// <root>/canary-dir/canary-inner.txt and <root>/public-canary/canary-x.txt.
std::string make_tree() {
  std::string root = "/tmp/skiff-fuzz-static-XXXXXX";
  if (!::mkdtemp(root.data())) fuzz::fail("mkdtemp failed");
  const std::string pub = root + "/public";
  for (const char* dir : {"/public", "/public/docs", "/public/docs/deep", "/public/empty",
                          "/canary-dir", "/public-canary"}) {
    ::mkdir((root + dir).c_str(), 0755);
  }
  for (const auto& file : public_files()) write_file(pub + file.path, file.content);
  write_file(root + "/canary-secret.txt", "CANARY outside the public folder\n");
  write_file(root + "/canary-dir/canary-inner.txt", "CANARY in a folder beside it\n");
  write_file(root + "/public-canary/canary-x.txt", "CANARY in a folder named like it\n");
  static std::string removed_at_exit;
  removed_at_exit = root;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(removed_at_exit, ignored);
  });
  return root;
}

struct Fixture {
  std::string root = make_tree();
  skiff::StaticFileHandler files{root + "/public", skiff::StaticOptions{true, false}};
  fuzz::LoopbackServer server{{&files}};
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

void check_normalised(std::string_view input) {
  const std::string path = skiff::detail::normalize_path(input);
  const std::string where = " for " + errors::inspect(input) + " -> " + errors::inspect(path);
  if (path.empty() || path.front() != '/') fuzz::fail("not absolute" + where);
  if (path.find("//") != std::string::npos) fuzz::fail("empty segment" + where);
  if (has_dot_segment(path)) fuzz::fail("dot segment left" + where);
  if (path.size() > 1 && path.back() == '/') fuzz::fail("trailing slash" + where);
  if (skiff::detail::normalize_path(path) != path) fuzz::fail("not idempotent" + where);
}

// The target as a client can send it: bytes that cannot stand in a request
// line are percent-encoded (the handler decodes them back).
std::string to_target(std::string_view input) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target;
  for (char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      target += '%';
      target += kHex[byte >> 4];
      target += kHex[byte & 15];
    } else {
      target += c;
    }
  }
  return target.empty() ? "/" : target;
}

// GETs `target`; checks the answer; returns its Location when it redirects.
std::optional<std::string> get(Fixture& f, const std::string& target) {
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n";
  const auto stream = f.server.exchange(request);
  if (!stream) fuzz::fail("the server did not close the connection for " + errors::inspect(target));
  const auto answers = fuzz::read_answers(*stream);
  const std::string where = " for " + errors::inspect(target) + ": " + errors::inspect(*stream);
  if (answers.size() != 1) fuzz::fail("one answer expected" + where);
  const auto& answer = answers[0];
  if (std::getenv("FUZZ_TRACE")) {
    std::fprintf(stderr, "%d %s -> %s\n", answer.status, errors::inspect(target).c_str(),
                 errors::inspect(answer.body.substr(0, 40)).c_str());
  }
  // Only the body: a Location header may echo a name the client sent.
  if (answer.body.find(kCanary) != std::string::npos ||
      answer.body.find(kCanaryName) != std::string::npos) {
    fuzz::fail("served something from outside the public folder" + where);
  }
  switch (answer.status) {
    case 200: {
      bool known = answer.body.starts_with("<!DOCTYPE html>");  // a listing
      for (const auto& file : public_files()) known = known || answer.body == file.content;
      if (!known) fuzz::fail("unknown content" + where);
      return std::nullopt;
    }
    case 302: {
      const std::string* location = answer.header("Location");
      if (!location || location->empty() || location->front() != '/') {
        fuzz::fail("bad Location" + where);
      }
      const std::string decoded = skiff::unescape_url_param(*location);
      if (has_dot_segment(decoded) || decoded.find("//") != std::string::npos) {
        fuzz::fail("redirect to a path that is not normalised" + where);
      }
      return *location;
    }
    case 400:  // a NUL byte, or a request line the parser refuses
    case 404:  // passed on to the end of the chain
    case 414:  // longer than the request line limit
      return std::nullopt;
    default:
      fuzz::fail("unexpected status" + where);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_normalised(input);
  check_normalised(skiff::unescape_url_param(input));

  Fixture& f = fixture();
  if (auto location = get(f, to_target(input))) {
    // A redirect answers with the canonical path, which is then served or passed on.
    if (auto again = get(f, *location)) {
      if (*again == *location) fuzz::fail("redirect loop at " + errors::inspect(*location));
    }
  }
  return 0;
}
