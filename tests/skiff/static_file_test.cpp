/*
 * Tests static file serving from end to end: a server runs over a temporary folder, requests go
 * through real sockets, and replies are compared with the bytes on disk. Most checks are tables of
 * cases covering paths, validators, compression, ranges and media types. A shared folder built on
 * first use serves the read-only tests, while tests that change files make their own. The body
 * "passed on" marks a request that the file handler left to the next handler. The last part tests
 * the in-memory store of small files, first directly and then through the server.
 */
#include "skiff/static_file_handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "skiff/helpers/detail/http_text.hpp"
#include "skiff/helpers/detail/small_files.hpp"
#include "skiff/helpers/file_sending.hpp"
#include "skiff/helpers/mime_types.hpp"
#include "static_test_support.hpp"

namespace {

using namespace static_test;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The tag holds just the whole seconds of the modification time, so the extra half second given to
// style.css does not appear in it.
const std::string kEtag = "W/\"1700000000\"";
const std::string kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

// Text whose every position is easy to tell apart from its neighbours.
std::string text_of(std::size_t size) {
  std::string s;
  s.reserve(size);
  // Lines are added until the text is at least long enough, then resize cuts it to the exact size,
  // often in the middle of a line.
  for (std::size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + " of text;\n";
  s.resize(size);
  return s;
}

// Repeatable binary content, so an expected body can be rebuilt by calling this again.
// Neighbouring bytes differ: positions 0, 1 and 2 give 0, 131 and 11 (262 modulo 251). A slice
// that is off by one therefore does not match.
std::string bytes_of(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 256) % 251);
  return s;
}

// Words drawn from a fixed generator: compresses, but not into one buffer.
std::string words_of(std::size_t size) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "fox", "golf",
                                 "hotel", "india", "juliet",  "kilo",  "lima", "mike"};
  std::string s;
  std::uint32_t x = 12345;
  while (s.size() < size) {
    // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on each run. The word
    // comes from the upper bits because the low bits of such a generator repeat quickly.
    x = x * 1103515245 + 12345;
    s += kWords[(x >> 16) % 13];
    // The lowest three bits run through their eight values in turn, so one word in eight ends a
    // line.
    s += (x & 7) == 0 ? '\n' : ' ';
  }
  s.resize(size);
  return s;
}

// Sets access and modification time alike. NOFOLLOW makes a symbolic link change its own times and
// not those of its target. The call also moves the file's change time to now.
void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The public folder the tests serve, with a secret next to it.
struct Folder {
  TempDir root;
  // Built from root, so root has to stay declared before it.
  fs::path pub = root.path() / "public";

  Folder() {
    write_file(pub / "style.css", text_of(2000));
    // 860 and 861 bytes lie on either side of the compression threshold: the first is sent plain
    // and the second may be compressed.
    write_file(pub / "small.css", text_of(860));
    write_file(pub / "big.css", text_of(861));
    write_file(pub / "a b.txt", "a file named with a space\n");
    write_file(pub / "plus+sign.txt", "plus\n");
    write_file(pub / "image.png", bytes_of(5000));
    write_file(pub / "INDEX.HTML", text_of(2000));
    write_file(pub / "page.html", text_of(3000));
    write_file(pub / "thousand.txt", text_of(1000));
    write_file(pub / "r3000.bin", bytes_of(3000));
    write_file(pub / "unknown.zzqx", "?");
    write_file(pub / "noext", "no extension");
    write_file(pub / "words.txt", words_of(100 * 1024));
    write_file(pub / "long.txt", text_of(300 * 1024));
    write_file(pub / "empty.txt", "");
    // "/../../etc/passwd" collapses to "/etc/passwd" inside the public folder. With a file there,
    // the test can tell it apart from the system's own file by its contents.
    write_file(pub / "etc" / "passwd", "the public folder's own passwd\n");
    write_file(pub / "docs" / "readme.txt", "read me\n");
    write_file(pub / "docs" / "sp ace.txt", "spaced\n");
    write_file(pub / "docs" / "<b>&'\".txt", "marked up\n");
    write_file(pub / "d<i>r" / "x.txt", "x\n");
    write_file(root.path() / "outside" / "secret.txt", "TOP SECRET\n");
    // This folder's name begins with "public", so a containment check that compares plain text
    // prefixes would wrongly let it through.
    write_file(root.path() / "public-other" / "secret.txt", "TOP SECRET\n");
    // Link targets are relative and resolve from the folder that holds the link.
    fs::create_symlink("style.css", pub / "link.css");
    fs::create_symlink("docs", pub / "linkdir");
    ::mkfifo((pub / "fifo").c_str(), 0600);
    // Times are set after the files are written, since a later write would replace them. The half
    // second separates rounding from exact comparison in the If-Modified-Since cases.
    set_mtime(pub / "style.css", kMtime, 500'000'000);
    set_mtime(pub / "page.html", kMtime, 0);
  }
  std::string file(const std::string& name) const { return read_file(pub / name); }
};

// Built on the first call and kept until the program ends, so the tests sharing it must not change
// its files.
const Folder& folder() {
  static Folder f;
  return f;
}

// Text for failure messages; the body is cut at 120 characters, but its full size is shown.
std::string describe(const Reply& r) {
  std::string text = std::to_string(r.status) + "\n";
  for (const auto& [n, v] : r.headers.fields()) text += n + ": " + v + "\n";
  return text + "body(" + std::to_string(r.body.size()) + "): " + r.body.substr(0, 120);
}

TEST(StaticFileHandler, PassesOnRedirectsAndRefuses) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;  // for 302
    std::string body;      // expected body ("passed on" marks the next handler)
  };
  const auto& f = folder();
  // A path that normalizing changes is answered with a redirect to the cleaned, re-encoded path:
  // "/docs/../a%20b.txt" leads to "/a%20b.txt". Going above the root stops at the root. A folder
  // without its final slash is redirected too, whereas "/docs/" is passed on because listings are
  // off. A decoded zero byte gives 400 even when the text before it names a real file. The FIFO
  // must be passed on, since opening one for reading can block until a writer appears.
  std::vector<Case> cases = {
      {"GET", "/", 404, "", "passed on"},
      {"POST", "/style.css", 404, "", "passed on"},
      {"PUT", "/style.css", 404, "", "passed on"},
      {"DELETE", "/style.css", 404, "", "passed on"},
      {"GET", "/missing.txt", 404, "", "passed on"},
      {"GET", "/a/../style.css", 302, "/style.css", ""},
      {"GET", "/./style.css", 302, "/style.css", ""},
      {"GET", "//style.css", 302, "/style.css", ""},
      {"GET", "/docs", 302, "/docs/", ""},
      {"GET", "/linkdir", 302, "/linkdir/", ""},
      {"GET", "/docs/", 404, "", "passed on"},
      {"GET", "/docs//", 302, "/docs/", ""},
      {"GET", "/docs/../a%20b.txt", 302, "/a%20b.txt", ""},
      {"GET", "/docs/..", 302, "/", ""},
      {"GET", "/d%3Ci%3Er", 302, "/d%3Ci%3Er/", ""},
      {"GET", "/../../etc/passwd", 302, "/etc/passwd", ""},
      {"GET", "/etc/passwd", 200, "", f.file("etc/passwd")},
      {"GET", "/%00", 400, "", ""},
      {"GET", "/style.css%00.png", 400, "", ""},
      {"HEAD", "/a%00", 400, "", ""},
      {"GET", "/a%20b.txt", 200, "", f.file("a b.txt")},
      {"GET", "/plus+sign.txt", 200, "", f.file("plus+sign.txt")},
      {"GET", "/plus%2Bsign.txt", 200, "", f.file("plus+sign.txt")},
      {"GET", "/style.css/", 404, "", "passed on"},
      {"GET", "/style.css?v=3", 200, "", f.file("style.css")},
      {"GET", "/fifo", 404, "", "passed on"},
      {"GET", "/empty.txt", 200, "", ""},
  };
  Running server(f.pub);
  for (const auto& c : cases) {
    Reply r = fetch(server.port(), c.method, c.target);
    std::string what = c.method + " " + c.target + "\n" + describe(r);
    EXPECT_EQ(r.status, c.status) << what;
    if (c.status == 302) {
      EXPECT_EQ(r.header("Location"), c.location) << what;
    } else {
      // A Location header on anything but a redirect counts as an error.
      EXPECT_FALSE(r.has("Location")) << what;
    }
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, c.body) << what;
    }
  }
}

TEST(StaticFileHandler, NeverServesOutsideThePublicFolder) {
  // The targets mix plain, percent-encoded and doubly encoded dots and slashes, as well as
  // backslashes. Decoding must happen once: "%252e" becomes the literal text "%2e" and must not
  // turn into a dot afterwards.
  std::vector<std::string> targets = {
      "/../outside/secret.txt",         "/../../../../../../outside/secret.txt",
      "/%2e%2e/outside/secret.txt",     "/%2E%2E/%2E%2E/outside/secret.txt",
      "/..%2foutside%2fsecret.txt",     "/%2e%2e%2foutside%2fsecret.txt",
      "/docs/../../outside/secret.txt", "/docs/%2e%2e/%2e%2e/outside/secret.txt",
      "/..\\outside\\secret.txt",       "/..%5coutside%5csecret.txt",
      "/%252e%252e/outside/secret.txt", "/%252e%252e%252foutside%252fsecret.txt",
      "/....//outside/secret.txt",      "/.%2e/outside/secret.txt",
      "/../public-other/secret.txt",    "/%2e%2e/public-other/secret.txt",
  };
  Running server(folder().pub);
  for (const auto& target : targets) {
    std::string current = target;
    Reply r;
    // Follow redirects as a browser would.
    for (int hop = 0; hop < 5; ++hop) {
      r = fetch(server.port(), "GET", current);
      if (r.status != 302) break;
      // A redirect without a Location falls back to "/", which is passed on with 404.
      current = r.header("Location").value_or("/");
    }
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target << "\n" << describe(r);
    // A chain still redirecting after five hops ends with status 302 and fails here, so a redirect
    // loop does not go unnoticed.
    EXPECT_EQ(r.status, 404) << target << " ended at " << current << "\n" << describe(r);
  }
}

TEST(StaticFileHandler, ValidatorsAnswer304) {
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    int status;
  };
  // Tags are compared as exact text including the W/ prefix, so the strong form of the same number
  // does not match. When If-None-Match is present the date is ignored, even if it would match. Two
  // date fields do not count as a valid date, so the file is sent in full.
  std::vector<Case> cases = {
      {"no validators", "GET", {}, 200},
      {"matching etag", "GET", {{"If-None-Match", kEtag}}, 304},
      {"star", "GET", {{"If-None-Match", "*"}}, 304},
      {"etag in a list", "GET", {{"If-None-Match", "\"x\", W/\"1\" ,  " + kEtag}}, 304},
      {"etag in repeated fields",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-None-Match", kEtag}},
       304},
      {"strong form does not match", "GET", {{"If-None-Match", "\"1700000000\""}}, 200},
      {"other etag beats a matching date",
       "GET",
       {{"If-None-Match", "W/\"1\""}, {"If-Modified-Since", kLastModified}},
       200},
      {"date equal to Last-Modified", "GET", {{"If-Modified-Since", kLastModified}}, 304},
      {"later date", "GET", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {"a minute earlier", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:12:20 GMT"}}, 200},
      // The file's time is 22:13:20.5: one second after 22:13:19 is still earlier.
      {"a second earlier", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"RFC 850 date", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"asctime date", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"not a date", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"two dates joined",
       "GET",
       {{"If-Modified-Since", kLastModified}, {"If-Modified-Since", kLastModified}},
       200},
      {"HEAD with matching etag", "HEAD", {{"If-None-Match", kEtag}}, 304},
  };
  Running server(folder().pub);
  for (const auto& c : cases) {
    Reply r = fetch(server.port(), c.method, "/style.css", c.headers);
    std::string what = c.name + "\n" + describe(r);
    EXPECT_EQ(r.status, c.status) << what;
    // Both validators are expected on full answers and on 304 alike.
    EXPECT_EQ(r.header("Etag"), kEtag) << what;
    EXPECT_EQ(r.header("Last-Modified"), kLastModified) << what;
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty()) << what;
      EXPECT_FALSE(r.has("Content-Length")) << what;
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << what;
    } else if (c.method == "GET") {
      EXPECT_EQ(r.body, folder().file("style.css")) << what;
    }
  }
  // The header name is sent exactly as "Etag".
  Connection connection(server.port());
  connection.send(request_text("GET", "/page.html"));
  std::string raw = connection.read_all();
  EXPECT_NE(raw.find("\r\nEtag: W/\"1700000000\"\r\n"), std::string::npos) << raw.substr(0, 400);
  // A whole-second modification time: one second after the date is the limit.
  Reply r = fetch(server.port(), "GET", "/page.html",
                  {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}});
  // 22:13:19 plus one second is 22:13:20, which is not before page.html's time of exactly
  // 22:13:20, so this is a 304. The same date gave 200 for style.css, whose time is half a second
  // later.
  EXPECT_EQ(r.status, 304) << describe(r);
}

TEST(FileSending, CompressesTextTypesAboveTheThreshold) {
  struct Case {
    std::string file;
    std::string accept;
    std::string encoding;  // "" for a plain body
    // True when the file could be compressed for some client, even if this reply is plain; a cache
    // then has to keep the variants apart.
    bool varies;
  };
  // gzip wins over deflate whatever order the client lists them in. Coding names ignore case but
  // must match whole, so "x-gzipped" is not gzip. INDEX.HTML stays plain because the check for
  // compressible extensions is case-sensitive, although its media type is still found.
  std::vector<Case> cases = {
      {"style.css", "gzip, deflate", "gzip", true},
      {"style.css", "deflate", "deflate", true},
      {"style.css", "deflate, gzip", "gzip", true},
      {"style.css", "GZIP", "gzip", true},
      {"style.css", "gzip;q=0.5", "gzip", true},
      {"style.css", "br", "", true},
      {"style.css", "", "", true},
      {"style.css", "x-gzipped", "", true},
      {"small.css", "gzip", "", false},
      {"big.css", "gzip", "gzip", true},
      {"big.css", "deflate", "deflate", true},
      {"image.png", "gzip, deflate", "", false},
      {"INDEX.HTML", "gzip, deflate", "", false},
      {"page.html", "gzip", "gzip", true},
      {"thousand.txt", "deflate", "deflate", true},
      {"r3000.bin", "gzip", "", false},
  };
  Running server(folder().pub);
  for (const auto& c : cases) {
    Headers headers;
    // An empty accept value means that the header is left out, not sent empty.
    if (!c.accept.empty()) headers.emplace_back("Accept-Encoding", c.accept);
    Reply r = fetch(server.port(), "GET", "/" + c.file, headers);
    std::string what = c.file + " with '" + c.accept + "'\n" + describe(r);
    const std::string original = folder().file(c.file);
    ASSERT_EQ(r.status, 200) << what;
    EXPECT_EQ(r.header("Vary"),
              c.varies ? std::optional<std::string>("Accept-Encoding") : std::nullopt)
        << what;
    if (c.encoding.empty()) {
      EXPECT_FALSE(r.has("Content-Encoding")) << what;
      EXPECT_EQ(r.header("Content-Length"), std::to_string(original.size())) << what;
      EXPECT_EQ(r.body, original) << what;
    } else {
      EXPECT_EQ(r.header("Content-Encoding"), c.encoding) << what;
      // Never the uncompressed length; the server core may give the exact compressed one.
      if (auto length = r.header("Content-Length")) {
        EXPECT_EQ(*length, std::to_string(r.body.size())) << what;
      }
      // Unpacking and comparing with the file proves the whole body, without tying the test to
      // particular compressed bytes.
      EXPECT_EQ(inflate_body(r.body, c.encoding == "gzip"), original) << what;
    }
  }
}

TEST(FileSending, LargeCompressedBodiesStreamCompletely) {
  Running server(folder().pub);
  const std::string original = folder().file("words.txt");
  for (std::string encoding : {"gzip", "deflate"}) {
    Reply r = fetch(server.port(), "GET", "/words.txt", {{"Accept-Encoding", encoding}});
    ASSERT_EQ(r.status, 200) << encoding;
    EXPECT_EQ(r.header("Content-Encoding"), encoding);
    // The compressed size is not known when the headers go out, so the body is sent in chunks
    // without a length.
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked") << describe(r);
    EXPECT_LT(r.body.size(), original.size());
    EXPECT_EQ(inflate_body(r.body, encoding == "gzip"), original) << encoding;
  }
}

// Compressed answers take turns piece by piece; what one leaves behind must not
// reach another, in either encoding.
TEST(FileSending, OverlappingCompressedDownloadsStayApart) {
  Running server(folder().pub);
  struct Download {
    std::string file, encoding;
    // Held by pointer, so the vector can move entries as it grows while the connection object
    // stays where it is.
    std::unique_ptr<test_support::Connection> connection;
  };
  std::vector<Download> downloads;
  // The remainders by 2 and 3 give all four pairs of file and encoding: 0 is long.txt with
  // deflate, 1 words.txt with gzip, 2 long.txt with gzip and 3 words.txt with deflate.
  for (int i = 0; i < 8; ++i)
    downloads.push_back({i % 2 ? "words.txt" : "long.txt", i % 3 ? "gzip" : "deflate",
                         std::make_unique<test_support::Connection>(server.port())});
  // Requests go out on all the connections before any reply is read, so the server has several
  // compressed answers in progress together.
  for (auto& d : downloads)
    d.connection->send(
        test_support::request_text("GET", "/" + d.file, {{"Accept-Encoding", d.encoding}}));
  // Replies are read in reverse, so the earliest requests wait longest for their reader while
  // later ones are drained.
  for (auto it = downloads.rbegin(); it != downloads.rend(); ++it) {
    Reply r = test_support::parse_reply(it->connection->read_all());
    const std::string what = it->file + " " + it->encoding;
    ASSERT_EQ(r.status, 200) << what;
    EXPECT_EQ(r.header("Content-Encoding"), it->encoding) << what;
    EXPECT_EQ(inflate_body(r.body, it->encoding == "gzip"), folder().file(it->file)) << what;
  }
}

TEST(FileSending, CompressionCanBeSwitchedOff) {
  struct Case {
    std::string name;
    skiff::StaticServing serving;
  };
  // The second case passes a bare true where options are expected; such a flag leaves compression
  // off.
  std::vector<Case> cases = {{"gzip false", skiff::StaticOptions{false, false}},
                             {"flag instead of a table", true}};
  for (const auto& c : cases) {
    auto handler =
        std::make_unique<skiff::StaticFileHandler>(folder().pub.string(), skiff::StaticOptions{});
    // This replaces the options given to the constructor, whose defaults would compress style.css.
    handler->set_static_serving(c.serving);
    Running server(std::move(handler));
    Reply r = fetch(server.port(), "GET", "/style.css", {{"Accept-Encoding", "gzip, deflate"}});
    EXPECT_FALSE(r.has("Content-Encoding")) << c.name;
    EXPECT_FALSE(r.has("Vary")) << c.name;
    EXPECT_EQ(r.body, folder().file("style.css")) << c.name;
  }
}

TEST(FileSending, ByteRanges) {
  struct Case {
    std::string method;
    std::string file;
    std::string range;
    int status;
    std::string content_range;  // "" when none is expected
    std::size_t from, length;   // the expected body as a slice of the file
  };
  // A usable range has its start below its end and its end inside the file; otherwise the whole
  // file is sent with 200. "2999-" on 3000 bytes becomes 2999-2999 and is refused, while "2998-"
  // gives two bytes. An end of 0 stands for the last byte, so "0-0" gives 0-999. A number too
  // large to hold counts as absent: as a start it becomes 0, as an end the last byte.
  std::vector<Case> cases = {
      {"GET", "thousand.txt", "bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"GET", "thousand.txt", "bytes=500-", 206, "bytes 500-999/1000", 500, 500},
      {"GET", "r3000.bin", "bytes=1500-1999", 206, "bytes 1500-1999/3000", 1500, 500},
      {"GET", "r3000.bin", "bytes=2998-", 206, "bytes 2998-2999/3000", 2998, 2},
      {"GET", "r3000.bin", "bytes=2999-", 200, "", 0, 3000},
      {"GET", "thousand.txt", "bytes=5-5", 200, "", 0, 1000},
      {"GET", "thousand.txt", "bytes=900-2000", 200, "", 0, 1000},
      {"GET", "thousand.txt", "bytes=999-1000", 200, "", 0, 1000},
      {"GET", "thousand.txt", "bytes=600-500", 200, "", 0, 1000},
      {"GET", "thousand.txt", "bytes=1000-", 200, "", 0, 1000},
      {"GET", "thousand.txt", "bytes=0-0", 206, "bytes 0-999/1000", 0, 1000},
      {"GET", "thousand.txt", "bytes=-100", 206, "bytes 0-999/1000", 0, 1000},
      {"GET", "thousand.txt", "pages=1-2", 206, "bytes 0-999/1000", 0, 1000},
      {"GET", "thousand.txt", "x bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"GET", "thousand.txt", "bytes=10-19, 30-39", 206, "bytes 10-19/1000", 10, 10},
      {"GET", "thousand.txt", "bytes=-5, bytes=20-29", 206, "bytes 20-29/1000", 20, 10},
      {"GET", "thousand.txt", "bytes=99999999999999999999-5", 206, "bytes 0-5/1000", 0, 6},
      {"GET", "thousand.txt", "bytes=1-99999999999999999999", 206, "bytes 1-999/1000", 1, 999},
      {"HEAD", "thousand.txt", "bytes=0-99", 200, "", 0, 1000},
  };
  Running server(folder().pub);
  for (const auto& c : cases) {
    // A GET sends Accept-Encoding too: range answers are never compressed.
    Headers headers = {{"Range", c.range}};
    // HEAD ignores the range, and this file is big enough to be compressed. Asking for gzip there
    // would make the reply describe a compressed body instead of the plain 1000 bytes.
    if (c.method == "GET") headers.emplace_back("Accept-Encoding", "gzip");
    Reply r = fetch(server.port(), c.method, "/" + c.file, headers);
    std::string what = c.method + " " + c.file + " " + c.range + "\n" + describe(r);
    const std::string original = folder().file(c.file);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("Content-Range"),
              c.content_range.empty() ? std::nullopt : std::optional(c.content_range))
        << what;
    // The length is that of the slice for 206 and of the full file for 200, including the HEAD
    // case, which sends no body.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length)) << what;
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << what;
    // This also covers the 200 fallbacks: with "bytes=5-5" the file is large enough and gzip is
    // accepted, yet the mere presence of Range keeps the reply plain.
    EXPECT_FALSE(r.has("Content-Encoding")) << what;
    EXPECT_EQ(r.body, c.method == "HEAD" ? "" : original.substr(c.from, c.length)) << what;
  }
}

TEST(FileSending, MediaTypesAndFixedHeaders) {
  struct Case {
    std::string file;
    std::string type;
  };
  std::vector<Case> cases = {
      {"style.css", "text/css; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8"},
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"thousand.txt", "text/plain; charset=utf-8"},
      {"image.png", "image/png"},
      {"unknown.zzqx", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"etc/passwd", "application/octet-stream"},
  };
  Running server(folder().pub);
  for (const auto& c : cases) {
    Reply r = fetch(server.port(), "GET", "/" + c.file);
    std::string what = c.file + "\n" + describe(r);
    EXPECT_EQ(r.status, 200) << what;
    // Comparing the full list of values makes a second Content-Type header fail, even if the first
    // one is right.
    EXPECT_EQ(r.headers.get_all("Content-Type"), std::vector<std::string>{c.type}) << what;
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  }
}

TEST(MediaTypes, ExtensionsAndTheSystemTable) {
  struct Case {
    std::string path;
    std::string extension;
    std::string type;
  };
  // The extension keeps its case while the type lookup ignores it. Only the last dot of the file
  // name counts: a dot in a folder name, at the start of the name or at its very end gives no
  // extension.
  std::vector<Case> cases = {
      {"/a/b.css", ".css", "text/css; charset=utf-8"},
      {"/a/B.JPEG", ".JPEG", "image/jpeg"},
      {"/a.d/file", "", "application/octet-stream"},
      {"/a/.hidden", "", "application/octet-stream"},
      {"/a/name.", "", "application/octet-stream"},
      {"/a/x.tar.wasm", ".wasm", "application/wasm"},
      {"/a/x.WebP", ".WebP", "image/webp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skiff::mime::extension(c.path), c.extension) << c.path;
    EXPECT_EQ(skiff::mime::type_for_path(c.path), c.type) << c.path;
  }
  // Unlike the type lookup, this check is case-sensitive, which is why ".HTML" is refused.
  EXPECT_TRUE(skiff::utils::zip_types("/x/y.woff2"));
  EXPECT_FALSE(skiff::utils::zip_types("/x/y.HTML"));
  // Extensions the built-in table lacks come from the system's table when there is one.
  if (read_file("/etc/mime.types").find("\nvideo/mp4") != std::string::npos) {
    // The search text above starts with a line break, so a commented-out entry in the system's
    // table does not trigger this check.
    EXPECT_EQ(skiff::mime::type_for_path("/m.mp4"), "video/mp4");
  }
}

TEST(StaticFileHandler, HeadAnswersLikeGetWithoutABody) {
  struct Case {
    std::string target;
    std::string accept;
  };
  std::vector<Case> cases = {
      {"/style.css", ""}, {"/style.css", "gzip"}, {"/words.txt", "deflate"}, {"/image.png", "gzip"},
      {"/empty.txt", ""}, {"/docs", ""},          {"/missing", ""}};
  Running server(folder().pub);
  for (const auto& c : cases) {
    Headers headers;
    if (!c.accept.empty()) headers.emplace_back("Accept-Encoding", c.accept);
    Reply get = fetch(server.port(), "GET", c.target, headers);
    Reply head = fetch(server.port(), "HEAD", c.target, headers);
    std::string what =
        c.target + " '" + c.accept + "'\nGET " + describe(get) + "\nHEAD " + describe(head);
    EXPECT_EQ(head.status, get.status) << what;
    EXPECT_TRUE(head.body.empty()) << what;
    // header() gives an optional, so a header missing from both replies compares equal, while one
    // missing from just one reply is reported.
    for (const char* name : {"Content-Type", "Content-Encoding", "Etag", "Last-Modified",
                             "Location", "Vary", "Accept-Ranges"})
      EXPECT_EQ(head.header(name), get.header(name)) << name << "\n" << what;
    // A compressed GET may be sent in chunks without a length, as words.txt is, and then there is
    // nothing to compare.
    if (auto length = get.header("Content-Length")) {
      EXPECT_EQ(head.header("Content-Length"), length) << what;
    }
  }
}

TEST(StaticFileHandler, ListsDirectoriesOnlyWhenAllowed) {
  Running listing(folder().pub, skiff::StaticOptions{true, true});
  Reply r = fetch(listing.port(), "GET", "/docs/");
  ASSERT_EQ(r.status, 200) << describe(r);
  EXPECT_EQ(r.header("Content-Type"), "text/html");
  const std::string& html = r.body;
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<title>Directory listing for /docs/</title>"), std::string::npos) << html;
  EXPECT_NE(html.find("<h2>Directory listing for /docs/</h2>"), std::string::npos) << html;
  EXPECT_NE(html.find("<hr>"), std::string::npos) << html;
  struct Entry {
    std::string href, text;
  };
  // The same name is written in two ways: percent-encoded in the link and HTML-escaped in the
  // visible text. An ampersand is %26 in the first and &amp; in the second.
  std::vector<Entry> entries = {
      {"/docs/readme.txt", "readme.txt"},
      {"/docs/sp%20ace.txt", "sp ace.txt"},
      {"/docs/%3Cb%3E%26%27%22.txt", "&lt;b&gt;&amp;&#39;&quot;.txt"},
  };
  for (const auto& e : entries) {
    EXPECT_NE(html.find("<li><a href=\"" + e.href + "\">" + e.text + "</a></li>"),
              std::string::npos)
        << e.href << "\n"
        << html;
    // Each link leads to its file.
    EXPECT_EQ(fetch(listing.port(), "GET", e.href).status, 200) << e.href;
  }
  EXPECT_EQ(html.find("href=\"/docs/.\""), std::string::npos) << html;
  EXPECT_EQ(html.find("href=\"/docs/..\""), std::string::npos) << html;
  // The page's own markup has no <b>, so finding one would mean that the file name was inserted
  // unescaped.
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;

  // The folder's own name needs the same care: escaped in the title and encoded in the links to
  // its files.
  Reply marked = fetch(listing.port(), "GET", "/d%3Ci%3Er/");
  EXPECT_NE(marked.body.find("<title>Directory listing for /d&lt;i&gt;r/</title>"),
            std::string::npos)
      << marked.body;
  EXPECT_NE(marked.body.find("href=\"/d%3Ci%3Er/x.txt\""), std::string::npos) << marked.body;
  EXPECT_EQ(fetch(listing.port(), "GET", "/linkdir/").status, 200);

  // Off by default, and off when the options are a flag.
  Running plain(folder().pub);
  EXPECT_EQ(fetch(plain.port(), "GET", "/docs/").body, "passed on");
  auto handler = std::make_unique<skiff::StaticFileHandler>(folder().pub.string(),
                                                            skiff::StaticOptions{true, true});
  // The flag replaces the options as a whole, so the listing that the constructor allowed is
  // switched off again.
  handler->set_static_serving(true);
  Running flag(std::move(handler));
  EXPECT_EQ(fetch(flag.port(), "GET", "/docs/").body, "passed on");
}

TEST(StaticFileHandler, FollowsSymbolicLinksInsideTheFolder) {
  Running server(folder().pub);
  Reply file = fetch(server.port(), "GET", "/link.css");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, folder().file("style.css"));
  // Links are followed when the file is read, and the reply carries a type just as for an ordinary
  // file.
  EXPECT_EQ(file.header("Content-Type"), "text/css; charset=utf-8");
  Reply inside = fetch(server.port(), "GET", "/linkdir/readme.txt");
  EXPECT_EQ(inside.body, folder().file("docs/readme.txt"));
}

TEST(FileSending, HeaderHookSeesTheFileAndMayAddHeaders) {
  std::vector<std::string> seen;
  // The hook writes to seen by reference while the server runs. seen is declared before the server
  // and so is destroyed after it.
  skiff::StaticHeaderHook hook = [&seen](http::Response& response, const std::string& path,
                                         const struct ::stat& info) {
    seen.push_back(path + " " + std::to_string(info.st_size));
    response.set_header("Cache-Control", "max-age=60");
  };
  Running server(folder().pub, skiff::StaticOptions{}, hook);
  Reply r = fetch(server.port(), "GET", "/a%20b.txt");
  EXPECT_EQ(r.header("Cache-Control"), "max-age=60");
  Reply not_modified = fetch(server.port(), "GET", "/style.css", {{"If-None-Match", "*"}});
  EXPECT_EQ(not_modified.status, 304);
  // The 304 must not have run the hook, so there is still one entry, from the first request.
  ASSERT_EQ(seen.size(), 1u);
  // The hook receives the decoded path on disk, not the request target. The 26 is the length of
  // the file's text including its line break.
  EXPECT_EQ(seen[0], (folder().pub / "a b.txt").string() + " 26");
}

// Hands every request one file, named as the caller likes.
class SendsOneFile : public http::Handler {
 public:
  SendsOneFile(std::string path, skiff::StaticHeaderHook hook)
      : path_(std::move(path)), hook_(std::move(hook)) {}
  // Ignores the request's path and calls send_file directly, so the handler's path checks and
  // redirects play no part. path_ and hook_ are members and stay alive while the coroutine is
  // suspended.
  boost::asio::awaitable<void> call(http::Context& ctx) override {
    co_await skiff::send_file(ctx, path_, skiff::StaticOptions{}, hook_);
  }

 private:
  std::string path_;
  skiff::StaticHeaderHook hook_;
};

TEST(FileSending, SendsAPathGivenRelativeToTheWorkingDirectory) {
  std::string seen;
  auto hook = [&seen](http::Response&, const std::string& path, const struct ::stat&) {
    seen = path;
  };
  fs::path relative = fs::relative(folder().pub / "style.css");
  ASSERT_TRUE(relative.is_relative());
  Running server(std::make_unique<SendsOneFile>(relative.string(), hook));
  // The request target has no extension, so the expected CSS type can come only from the file's
  // path.
  Reply r = fetch(server.port(), "GET", "/anything", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(inflate_body(r.body, true), folder().file("style.css"));
  // The hook sees the working directory joined with the relative path. Paths compare part by part,
  // so any ".." in the relative path must still be there.
  EXPECT_EQ(fs::path(seen), fs::current_path() / relative);

  // A file that is not there fails; the server answers 500 for it.
  Running missing(std::make_unique<SendsOneFile>((folder().pub / "gone.txt").string(), hook));
  EXPECT_EQ(fetch(missing.port(), "GET", "/gone.txt").status, 500);
}

TEST(StaticFileHandler, FollowsTheSettingsItWasPointedAt) {
  // The first option allows listings and the second compression. Both are reversed below, so each
  // must change its effect.
  skiff::StaticServing serving = skiff::StaticOptions{false, true};
  skiff::StaticHeaderHook hook;
  auto handler =
      std::make_unique<skiff::StaticFileHandler>(folder().pub.string(), skiff::StaticOptions{});
  // The handler keeps referring to these two variables and sees later assignments to them. They
  // are declared before the server so that they outlive it.
  handler->follow(serving, hook);
  Running server(std::move(handler));
  EXPECT_EQ(fetch(server.port(), "GET", "/docs/").body, "passed on");
  // Changed between requests, as the configuration may be; the reply orders the accesses.
  serving = skiff::StaticOptions{true, false};
  hook = [](http::Response& response, const std::string&, const struct ::stat&) {
    response.set_header("X-Hooked", "yes");
  };
  // The same request was passed on a moment ago; a listing now shows that the new options are in
  // force without a restart.
  EXPECT_EQ(fetch(server.port(), "GET", "/docs/").status, 200);
  Reply r = fetch(server.port(), "GET", "/style.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_FALSE(r.has("Content-Encoding"));
  EXPECT_EQ(r.header("X-Hooked"), "yes");
}

TEST(StaticFileHandler, WithoutFallthroughAnswers404And405) {
  // The last argument turns off passing on, so the handler must answer unknown paths and
  // unsupported methods itself.
  Running server(folder().pub, skiff::StaticOptions{}, {}, false);
  Reply missing = fetch(server.port(), "GET", "/missing.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 Not Found\n");
  Reply post = fetch(server.port(), "POST", "/style.css");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(fetch(server.port(), "GET", "/style.css").status, 200);
}

TEST(StaticFileHandler, SlowReaderDoesNotHoldUpOthers) {
  TempDir dir;
  write_file(dir.path() / "small.txt", "small\n");
  write_file(dir.path() / "large.bin", "");
  // 256 MiB is far more than the socket buffers hold, so the answer cannot be finished while the
  // client reads nothing. As a sparse file it takes almost no disk space.
  fs::resize_file(dir.path() / "large.bin", 256ull << 20);  // sparse
  Running server(dir.path());
  // A client asks for a large file and reads nothing: the server's writes stall.
  Connection slow(server.port());
  int small_buffer = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  slow.send(request_text("GET", "/large.bin"));
  // Waiting for the first bytes ensures that the large answer is under way before the small
  // requests are timed.
  ASSERT_TRUE(slow.readable()) << "the large answer has not begun";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    Reply r = fetch(server.port(), "GET", "/small.txt");
    EXPECT_EQ(r.body, "small\n");
  }
  // A generous limit: a server stuck on the stalled write would not answer the five small requests
  // at all while the slow client waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The stalled answer is still intact when the slow client reads on.
  std::string raw;
  EXPECT_TRUE(slow.read_some(raw));
  // rfind with position 0 tests whether the text starts with the status line, without searching
  // the rest.
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.substr(0, 100);
}

TEST(HttpText, DatesInTheirThreeForms) {
  struct Case {
    std::string text;
    std::optional<std::time_t> time;
  };
  // The first three texts name the same moment. Spaces around a date are allowed, but the zone
  // must be GMT and the day needs two digits, except in the third form, where a space pads it. The
  // two-digit year 94 is read as 1994.
  std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", 784111777},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(skiff::detail::parse_http_date(c.text), c.time) << c.text;
  EXPECT_EQ(skiff::detail::format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace

namespace kept_files {

// Waits until the file is old enough to be kept (a second after its last
// change), polling its own stat rather than sleeping a fixed time.
void wait_until_keepable(const fs::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  struct stat info {};
  // A failing stat also ends the loop, so a missing file does not use up the five seconds.
  while (::stat(path.c_str(), &info) == 0 && !skiff::detail::SmallFiles().keepable(info)) {
    // On timeout this leaves just the helper; the calling test goes on with its failure recorded.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << path;
    ::usleep(20'000);
  }
}

}  // namespace kept_files

TEST(SmallFiles, KeepsOnlySmallRegularFilesASecondAfterTheirLastChange) {
  struct Case {
    const char* what;
    mode_t type;
    off_t size;
    long changed_ns_before_now;  // how long before `now` the file last changed
    bool keepable;
  };
  constexpr long kSecond = 1'000'000'000;
  // Both limits are inclusive: a file is kept at exactly one second and at exactly 4096 bytes. A
  // change time in the future is refused, and so are folders and FIFOs, whatever their age.
  const Case cases[] = {
      {"two seconds old", S_IFREG, 1000, 2 * kSecond, true},
      {"exactly a second old", S_IFREG, 1000, kSecond, true},
      {"just under a second old", S_IFREG, 1000, kSecond - 1, false},
      {"changed just now", S_IFREG, 1000, 0, false},
      {"changed in the future", S_IFREG, 1000, -kSecond, false},
      {"empty", S_IFREG, 0, 2 * kSecond, true},
      {"at the size bound", S_IFREG, 4096, 2 * kSecond, true},
      {"above the size bound", S_IFREG, 4097, 2 * kSecond, false},
      {"a folder", S_IFDIR, 1000, 2 * kSecond, false},
      {"a FIFO", S_IFIFO, 0, 2 * kSecond, false},
  };
  // A fixed clock makes cases one nanosecond apart repeatable. The 0.3 second part means that an
  // age of one second minus a nanosecond needs the fraction compared, not just whole seconds.
  const timespec now{1'700'000'000, 300'000'000};
  for (const auto& c : cases) {
    struct stat info {};
    info.st_mode = c.type | 0644;
    info.st_size = c.size;
    // Total nanoseconds are about 1.7e18, which fits in 64 bits. For the case of exactly one
    // second this gives 1699999999 seconds and 300000000 nanoseconds once split below.
    const long long changed = now.tv_sec * kSecond + now.tv_nsec - c.changed_ns_before_now;
    info.st_ctim = {static_cast<time_t>(changed / kSecond), static_cast<long>(changed % kSecond)};
    EXPECT_EQ(skiff::detail::SmallFiles::keepable(info, now), c.keepable) << c.what;
  }
}

TEST(SmallFiles, ForgetsAFileThatChangedAndStaysBounded) {
  TempDir dir;
  const fs::path path = dir.path() / "a.txt";
  write_file(path, "first");
  skiff::detail::SmallFiles files;
  struct stat info {};
  EXPECT_EQ(files.lookup(path.string(), info), nullptr) << "never kept";
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The file was written a moment ago and is still stored: keep does not apply the age rule, which
  // is a separate question put to keepable.
  files.keep(path.string(), info, "first");
  auto kept = files.lookup(path.string(), info);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, "first");

  // Replaced by another file of the same size: another inode.
  write_file(dir.path() / "b.txt", "other");
  // "first" and "other" both have five bytes, so the size cannot reveal the replacement.
  fs::rename(dir.path() / "b.txt", path);
  // info still describes the old file here, so lookup has to examine the path itself to notice the
  // change.
  EXPECT_EQ(files.lookup(path.string(), info), nullptr);
  EXPECT_EQ(files.size(), 0u) << "a changed file is forgotten";

  // A fresh stat is needed so that the entry describes the new file; the old details would not
  // match it.
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  files.keep(path.string(), info, "other");
  fs::remove(path);
  EXPECT_EQ(files.lookup(path.string(), info), nullptr) << "removed";
  EXPECT_EQ(files.size(), 0u);

  // Five files beyond the limit are offered. The test fixes how many entries remain, not which
  // ones are dropped.
  for (std::size_t i = 0; i < skiff::detail::SmallFiles::kMaxEntries + 5; ++i) {
    const fs::path each = dir.path() / ("f" + std::to_string(i));
    write_file(each, "x");
    ASSERT_EQ(::stat(each.c_str(), &info), 0);
    files.keep(each.string(), info, "x");
  }
  EXPECT_EQ(files.size(), skiff::detail::SmallFiles::kMaxEntries);
}

// A small file once kept is answered from memory; every way of changing it is
// seen on the next request, and ranges, compression and HEAD still read right.
TEST(StaticFileHandler, KeptSmallFilesFollowEveryChange) {
  TempDir root;
  const fs::path pub = root.path() / "public";
  // At 5000 bytes this exceeds the 4096-byte bound and is read from disk each time; the other two
  // files fit.
  write_file(pub / "big.txt", text_of(5000));
  write_file(pub / "page.txt", text_of(1000));
  write_file(pub / "other.bin", bytes_of(3000));
  // Since page.txt was written earlier, it is old enough as well once this returns. Without the
  // wait the files would be too new to keep and the count below would be wrong.
  kept_files::wait_until_keepable(pub / "other.bin");  // written last of the small ones
  auto handler = std::make_unique<skiff::StaticFileHandler>(pub.string(), skiff::StaticOptions{});
  // Taken before the move; moving a unique_ptr does not move the object, so the reference stays
  // valid while the server holds the handler.
  const skiff::StaticFileHandler& files = *handler;
  Running server(std::move(handler));

  // The first round reads the files and fills the store; the second repeats the same requests with
  // the files already kept, and the replies must not differ.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Reply plain = fetch(server.port(), "GET", "/page.txt");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, text_of(1000));
    EXPECT_EQ(plain.header("Content-Length"), "1000");
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(fetch(server.port(), "GET", "/other.bin").body, bytes_of(3000));
    EXPECT_EQ(fetch(server.port(), "GET", "/big.txt").body, text_of(5000));
    EXPECT_EQ(files.kept_files(), 2u) << "the two small files, not the big one";

    // The range has to be cut from the kept bytes in the same way as from a file.
    Reply range = fetch(server.port(), "GET", "/page.txt", {{"Range", "bytes=10-19"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, text_of(1000).substr(10, 10));
    Reply gzip = fetch(server.port(), "GET", "/page.txt", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gzip.header("Content-Encoding"), "gzip");
    EXPECT_EQ(inflate_body(gzip.body, true), text_of(1000));
    Reply head = fetch(server.port(), "HEAD", "/other.bin");
    EXPECT_EQ(head.header("Content-Length"), "3000");
    EXPECT_TRUE(head.body.empty());
  }

  // Rewritten in place with as many bytes: the same inode and size.
  std::string changed = text_of(1000);
  // One letter changes from "l" to "L", so neither size nor inode gives it away; the change has to
  // be noticed from the file's times.
  changed[0] = 'L';
  write_file(pub / "page.txt", changed);
  EXPECT_EQ(fetch(server.port(), "GET", "/page.txt").body, changed);
  // Replaced through a rename.
  write_file(root.path() / "new.bin", bytes_of(2999) + "!");
  // The new content also has 3000 bytes and differs in the last one. It is prepared outside the
  // public folder but in the same temporary tree, so the rename replaces the file in one step.
  fs::rename(root.path() / "new.bin", pub / "other.bin");
  EXPECT_EQ(fetch(server.port(), "GET", "/other.bin").body, bytes_of(2999) + "!");
  // Removed, and a folder in its place.
  fs::remove(pub / "page.txt");
  // The kept copy must not outlive the file: the request is passed on just as for a path that
  // never existed.
  EXPECT_EQ(fetch(server.port(), "GET", "/page.txt").body, "passed on");
  fs::create_directory(pub / "page.txt");
  // The path now names a folder, so the answer is the redirect that adds the final slash, not the
  // old text.
  EXPECT_EQ(fetch(server.port(), "GET", "/page.txt").status, 302);
}
