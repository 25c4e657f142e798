#include "skiff/helpers/file_sending.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/file_io.hpp"
#include "server_core/context.hpp"
#include "skiff/helpers/detail/http_text.hpp"
#include "skiff/helpers/mime_types.hpp"

namespace skiff {

namespace {

// Files up to this size are read with one pread and leave with the headers in
// one write; larger ones go through the zero-copy path.
constexpr std::size_t kSmallFile = 4096;
// Compression reads and writes in pieces of this size.
constexpr std::size_t kChunk = 64 * 1024;

[[noreturn]] void throw_open_error(const std::string& path, int err) {
  std::string message = "Error opening file with mode 'r': '" + path + "': " + std::strerror(err);
  if (err == ENOENT || err == ENOTDIR) throw errors::FileNotFoundError(message);
  if (err == EACCES || err == EPERM) throw errors::FileAccessDeniedError(message);
  throw errors::FileError(message);
}

// O_NONBLOCK keeps a FIFO or device from blocking the one thread in open().
base::UniqueFd open_for_reading(const std::string& path) {
  base::UniqueFd file = base::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!file) throw_open_error(path, errno);
  return file;
}

std::string absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string cwd = std::filesystem::current_path().string();
  if (cwd.back() != '/') cwd += '/';
  cwd += path;
  return cwd;
}

// The first "bytes=<digits>-<digits or nothing>" anywhere in the header value,
// scanned by hand: the pattern is a fixed word followed by two digit runs, so a
// scan matches exactly what the unanchored regular expression would, without
// match data per request. A run that is empty or does not fit gives 0.
std::pair<std::int64_t, std::int64_t> first_byte_range(std::string_view value) {
  auto number = [](std::string_view digits) -> std::int64_t {
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && ptr == digits.data() + digits.size() ? n : 0;
  };
  auto digit_run = [&](std::size_t from) {
    std::size_t end = from;
    while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
    return end;
  };
  for (std::size_t at = value.find("bytes="); at != std::string_view::npos;
       at = value.find("bytes=", at + 1)) {
    std::size_t first = at + 6;
    std::size_t first_end = digit_run(first);
    if (first_end == first || first_end >= value.size() || value[first_end] != '-') continue;
    std::size_t second = first_end + 1;
    std::size_t second_end = digit_run(second);
    return {number(value.substr(first, first_end - first)),
            number(value.substr(second, second_end - second))};
  }
  return {0, 0};
}

// One raw DEFLATE state serves every compressed answer: each piece of a file
// is compressed whole between two awaits, from a reset state, and ends on a
// byte boundary without the final bit, so the pieces of one answer join into
// one valid stream (the way parallel gzip tools split their input). A download
// waiting on its socket then holds only its compressed piece, not a zlib state
// of about 256 KiB, however many overlap. zlib's own gzip wrapper cannot frame
// pieces compressed from reset states, so the ten-byte header and the CRC-32 /
// length trailer (RFC 1952, 2.3) are written here.
class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw CompressionError(std::string("Error initializing compression: ") +
                             (zs_.msg ? zs_.msg : "out of memory"));
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { deflateEnd(&zs_); }

  // Appends to `out` the piece compressed on its own; `last` ends the stream.
  // The work space is shared; `out` grows by the compressed size only, which
  // is what a download holds while its socket drains.
  void piece(std::string_view in, bool last, std::string& out) {
    if (deflateReset(&zs_) != Z_OK) throw CompressionError("Compression failed");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    // The bound plus room for the flush marker fits one pass; the loop is a
    // guard, not the usual path.
    scratch_.resize(deflateBound(&zs_, static_cast<uLong>(in.size())) + 16);
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(scratch_.data());
      zs_.avail_out = static_cast<uInt>(scratch_.size());
      if (deflate(&zs_, flush) == Z_STREAM_ERROR) throw CompressionError("Compression failed");
      out.append(scratch_.data(), scratch_.size() - zs_.avail_out);
      if (zs_.avail_out != 0 && zs_.avail_in == 0) break;
    }
  }

 private:
  z_stream zs_{};
  std::string scratch_;
};

// Created on the first compressed answer and kept: one state for the process.
Deflater& shared_deflater() {
  static Deflater deflater;
  return deflater;
}

void append_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Copies the file through a gzip (RFC 1952) or raw DEFLATE (RFC 1951) stream at
// the default level, one piece at a time.
boost::asio::awaitable<void> write_compressed(int fd, http::Response& response, bool gzip) {
  Deflater& deflater = shared_deflater();
  // Read into one buffer shared by all answers: it is used only between awaits.
  static const std::unique_ptr<char[]> in = std::make_unique<char[]>(kChunk);
  auto executor = co_await boost::asio::this_coro::executor;
  std::string out;
  // Magic, deflate, no flags, no time, no extra flags, Unix.
  if (gzip) out.assign("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  std::uint32_t crc = crc32(0L, Z_NULL, 0);
  std::uint32_t length = 0;  // modulo 2^32, as the trailer keeps it
  off_t offset = 0;
  for (;;) {
    const ssize_t got = base::pread(fd, in.get(), kChunk, offset);
    if (got < 0) base::throw_read_error(errno);
    offset += got;
    const bool last = got == 0;
    const std::string_view piece(in.get(), static_cast<std::size_t>(got));
    if (gzip) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(got));
      length += static_cast<std::uint32_t>(got);
    }
    deflater.piece(piece, last, out);
    if (last && gzip) {
      append_le32(out, crc);
      append_le32(out, length);
    }
    co_await response.write(out);
    if (last) break;
    out.clear();
    // Highly compressible input (or a HEAD answer) may never wait on the socket:
    // let the other connections run between pieces.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
}

// The whole file with its exact length, from `contents` when it was read before.
boost::asio::awaitable<void> write_plain(int fd, std::uint64_t size, http::Response& response,
                                         const std::string* contents = nullptr) {
  response.set_content_length(size);
  if (contents) {
    co_await response.write(*contents);
    co_return;
  }
  if (size > kSmallFile) {
    co_await response.write_file(fd, 0, size);
    co_return;
  }
  std::array<char, kSmallFile> buffer;
  base::pread_exact(fd, buffer.data(), size, 0);
  co_await response.write(std::string_view(buffer.data(), size));
}

}  // namespace

namespace utils {

bool zip_types(std::string_view path) {
  std::string_view ext = mime::extension(path);
  return std::find(ZIP_TYPES.begin(), ZIP_TYPES.end(), ext) != ZIP_TYPES.end();
}

}  // namespace utils

bool compressible(std::string_view path, std::uint64_t size, const StaticServing& serving) {
  const auto* options = std::get_if<StaticOptions>(&serving);
  return options && options->gzip && size > kCompressionThreshold && utils::zip_types(path);
}

void vary_on_accept_encoding(http::Response& response) {
  if (response.headers().includes_word("Vary", "Accept-Encoding") ||
      response.headers().includes_word("Vary", "*"))
    return;
  response.add_header("Vary", "Accept-Encoding");
}

boost::asio::awaitable<void> send_file(http::Context& ctx, std::string path,
                                       const StaticServing& serving, const StaticHeaderHook& hook) {
  const std::string full_path = absolute(path);
  const base::UniqueFd file = open_for_reading(full_path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) base::throw_read_error(errno);
  if (!S_ISREG(info.st_mode)) throw errors::FileError("Not a regular file: '" + full_path + "'");
  co_await send_open_file(ctx, full_path, file.get(), info, serving, hook);
}

boost::asio::awaitable<void> send_open_file(http::Context& ctx, std::string path, int fd,
                                            const struct ::stat& info, const StaticServing& serving,
                                            const StaticHeaderHook& hook,
                                            const std::string* contents) {
  auto& response = ctx.response;
  response.set_content_type(mime::type_for_path(path));
  response.set_header("Accept-Ranges", "bytes");
  response.set_header("X-Content-Type-Options", "nosniff");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const bool may_compress = compressible(path, size, serving);
  // The compressed and the plain answer share a URL: caches must tell them apart.
  if (may_compress) vary_on_accept_encoding(response);
  if (hook) hook(response, path, info);

  // Ranges and compression read the file itself.
  base::UniqueFd opened;
  const auto file = [&] {
    if (fd < 0 && !opened) opened = open_for_reading(path);
    return fd < 0 ? opened.get() : fd;
  };
  if (ctx.request.method() == "GET" && ctx.request.headers().contains("Range")) {
    const int range_fd = file();
    co_await multipart(range_fd, ctx);
    co_return;
  }
  if (may_compress) {
    std::string accept = ctx.request.header("Accept-Encoding").value_or("");
    bool gzip = detail::contains_word(accept, "gzip");
    if (gzip || detail::contains_word(accept, "deflate")) {
      response.set_header("Content-Encoding", gzip ? "gzip" : "deflate");
      // A length set earlier would describe the uncompressed file.
      response.delete_header("Content-Length");
      const int compressed_fd = file();
      co_await write_compressed(compressed_fd, response, gzip);
      co_return;
    }
  }
  co_await write_plain(fd, size, response, contents);
}

boost::asio::awaitable<void> multipart(int fd, http::Context& ctx) {
  auto& response = ctx.response;
  struct stat info {};
  if (::fstat(fd, &info) != 0) base::throw_read_error(errno);
  const std::int64_t size = info.st_size;
  auto [start, end] = first_byte_range(ctx.request.header("Range").value_or(""));
  // An open end, and an explicit end of 0, both run to the last byte.
  if (end == 0) end = size - 1;
  if (start < end && end < size) {
    const auto length = static_cast<std::uint64_t>(end - start + 1);
    response.set_status_code(206);
    response.set_content_length(length);
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                             std::to_string(end) + "/" + std::to_string(size));
    co_await response.write_file(fd, static_cast<std::uint64_t>(start), length);
    co_return;
  }
  // No usable range: the whole file (there is no 416 answer).
  response.set_status_code(200);
  co_await write_plain(fd, static_cast<std::uint64_t>(size), response);
}

}  // namespace skiff
