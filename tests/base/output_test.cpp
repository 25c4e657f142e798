#include "base/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace {

using base::Output;
using Kind = Output::Kind;
using namespace std::chrono_literals;

// A pipe whose reader the test controls; the kernel's buffer is made as small
// as it goes so that a reader who does not read stalls the writer at once.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(write_end, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    ::close(write_end);
  }
  // Reads until `size` bytes arrived.
  std::string read_exactly(std::size_t size) const {
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(read_end, text.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
  }
  int read_end;
  int write_end;
};

std::string numbered_line(int i) {
  return "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
}

TEST(Output, WritesEverythingInOrder) {
  Pipe pipe;
  Output output(pipe.write_end, 64 * 1024);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string line = numbered_line(i);
    if (i % 3 == 0)
      output.write_now(line);
    else
      EXPECT_TRUE(output.try_write(line, i % 2 ? Kind::kBulk : Kind::kLog)) << "line " << i;
    expected += line;
  }
  EXPECT_EQ(pipe.read_exactly(expected.size()), expected);
  EXPECT_TRUE(output.flush(5s));
  EXPECT_EQ(output.pending(), 0u);
}

// Posts `turns` handlers to `loop`, each writing `lines` numbered log lines,
// and adds what they write to `expected`.
void post_turns(boost::asio::io_context& loop, Output& output, int turns, int lines,
                std::string& expected) {
  for (int turn = 0; turn < turns; ++turn) {
    boost::asio::post(loop, [&output, &expected, turn, lines] {
      for (int i = 0; i < lines; ++i) {
        const std::string line = numbered_line(turn * lines + i);
        EXPECT_TRUE(output.try_write(line, Kind::kLog));
        expected += line;
      }
    });
  }
}

// Lines appended on the loop's thread wake the writer once the turn's handlers
// have run; a flush from the loop itself (the interrupt path) must not wait for
// a wake-up that only the blocked loop could deliver.
TEST(Output, WakesDeferredToTheLoopStillComeOut) {
  Pipe pipe;
  Output output(pipe.write_end, 64 * 1024);
  boost::asio::io_context loop(1);
  // Once a flush returns, the writer is back waiting for text.
  output.write_now("start\n");
  ASSERT_TRUE(output.flush(5s));
  ASSERT_EQ(pipe.read_exactly(6), "start\n");
  output.write_from_loop(&loop);
  std::string expected;
  post_turns(loop, output, 3, 10, expected);
  boost::asio::post(loop, [&] { EXPECT_TRUE(output.flush(5s)) << "flush on the loop"; });
  loop.run();
  EXPECT_EQ(pipe.read_exactly(expected.size()), expected);
  // Off the loop's thread the writer is woken at once.
  output.write_now("after\n");
  EXPECT_EQ(pipe.read_exactly(6), "after\n");
  output.write_from_loop(nullptr);
}

// The loop writes to a pipe or socket itself while there is room; once the
// reader stops, the rest goes through the writer thread, and the reader gets
// everything in order without the loop ever having waited.
TEST(Output, LoopWritesWhatFitsAndHandsTheRestOn) {
  for (bool socket : {false, true}) {
    int fds[2];
    if (socket)
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    else
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Pipe target;
    ::close(target.read_end);
    ::close(target.write_end);
    target.read_end = fds[0];
    target.write_end = fds[1];
    if (!socket) ::fcntl(target.write_end, F_SETPIPE_SZ, 4096);
    std::string expected;
    {
      Output output(target.write_end, 1024 * 1024);
      boost::asio::io_context loop(1);
      output.write_from_loop(&loop);
      post_turns(loop, output, 40, 50, expected);
      loop.run();  // returns although nobody has read yet
      EXPECT_EQ(target.read_exactly(expected.size()), expected) << (socket ? "socket" : "pipe");
      EXPECT_TRUE(output.flush(5s));
      output.write_from_loop(nullptr);
    }
    // The descriptor the server was given keeps its flags.
    EXPECT_EQ(::fcntl(target.write_end, F_GETFL) & O_NONBLOCK, 0) << (socket ? "socket" : "pipe");
  }
}

// A reader that stops reading: bulk text stops at three quarters of the bound,
// log lines still find room, a waiting writer resumes once the reader reads on,
// and nothing is lost or reordered.
TEST(Output, StalledReaderMakesWritersWaitNotTheThread) {
  Pipe pipe;
  constexpr std::size_t kCapacity = 16 * 1024;
  Output output(pipe.write_end, kCapacity);

  std::string written;
  int next = 0;
  for (; next < 10'000; ++next) {
    const std::string line = numbered_line(next);
    if (!output.try_write(line, Kind::kBulk)) break;
    written += line;
  }
  ASSERT_LT(next, 10'000) << "the bound never filled";
  EXPECT_LE(output.pending(), kCapacity / 4 * 3);
  const std::string log_line = "log line\n";
  EXPECT_TRUE(output.try_write(log_line, Kind::kLog)) << "log lines have room above bulk text";
  written += log_line;

  // Two tasks wait for room; the event loop stays free meanwhile.
  boost::asio::io_context io;
  int resumed = 0;
  const std::string first = numbered_line(next), second = numbered_line(next + 1);
  for (const std::string* line : {&first, &second}) {
    boost::asio::co_spawn(
        io,
        [&, line]() -> boost::asio::awaitable<void> {
          co_await output.write(*line, Kind::kBulk);
          ++resumed;
        },
        boost::asio::detached);
  }
  io.poll();
  EXPECT_EQ(resumed, 0);
  EXPECT_FALSE(output.try_write("late\n", Kind::kBulk)) << "a newcomer must not pass the waiting";

  // The reader reads on.
  std::string received = pipe.read_exactly(written.size());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (resumed < 2 && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  EXPECT_EQ(resumed, 2);
  received += pipe.read_exactly(first.size() + second.size());
  EXPECT_EQ(received, written + first + second);
}

TEST(Output, LineLargerThanTheBoundFitsAnEmptyBuffer) {
  Pipe pipe;
  Output output(pipe.write_end, 1024);
  const std::string huge(100 * 1024, 'h');
  EXPECT_TRUE(output.try_write(huge, Kind::kBulk));
  EXPECT_FALSE(output.try_write("more\n", Kind::kBulk));
  EXPECT_EQ(pipe.read_exactly(huge.size()), huge);
  EXPECT_TRUE(output.flush(5s));
  EXPECT_TRUE(output.try_write("more\n", Kind::kBulk));
  EXPECT_EQ(pipe.read_exactly(5), "more\n");
}

TEST(Output, ReaderThatIsGoneDropsTextAndHoldsNobody) {
  Pipe pipe;
  ::close(pipe.read_end);
  pipe.read_end = -1;
  Output output(pipe.write_end, 1024);
  for (int i = 0; i < 100; ++i) output.write_now(numbered_line(i));
  EXPECT_TRUE(output.flush(5s));
  EXPECT_GT(output.dropped(), 0u);
  EXPECT_TRUE(output.try_write("after\n", Kind::kBulk));
}

TEST(Output, FlushGivesUpOnAStuckReaderAfterItsTimeout) {
  Pipe pipe;
  auto output = std::make_unique<Output>(pipe.write_end, 64 * 1024);
  output->write_now(std::string(32 * 1024, 's'));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(output->flush(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // Reading on lets the destructor finish the writer.
  std::string all = pipe.read_exactly(32 * 1024);
  EXPECT_EQ(all.size(), 32u * 1024);
  output.reset();
}

}  // namespace
