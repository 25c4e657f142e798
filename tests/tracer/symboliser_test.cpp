/*
 * Runs the symboliser against real exceptions thrown here and against real helper processes, which
 * it observes through /proc. Traces come from distinct throw sites and are symbolised by
 * coroutines on an io_context; each context that is used gets a helper of its own, which lives as
 * long as the context unless it dies or stops answering. The suite first starts the separate
 * helper for blocking calls and remembers its pid, so that the counts in the tests leave it out.
 * The last tests need no helper: they cover symbol lookup, conversion to a backtrace and the
 * message format.
 */
#include "tracer/symboliser.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "tracer/detail/helper_protocol.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared for equality with a frame's file, so it has to be the path exactly as the symboliser
// reports it.
constexpr const char* THIS_FILE = "tests/tracer/symboliser_test.cpp";

int throw_line = 0;

// Distinct throw sites, so that each trace has addresses of its own.
template <int N>
[[gnu::noinline]] void throw_at() {
  // The throw has to stay on the line directly below, because the tests compare this number with
  // the reported one.
  throw_line = __LINE__ + 1;
  throw errors::KeyError("site " + std::to_string(N));
}

template <int N>
tracer::Trace trace_from() {
  try {
    throw_at<N>();
  } catch (const std::exception& e) {
    // The trace is taken inside the handler, while the exception it belongs to is still alive.
    return tracer::trace_of(e);
  }
  return {};
}

// Runs `body` as a task of a fresh io_context until nothing is left to do.
tracer::SymbolisedTrace symbolised_in(asio::io_context& io, tracer::Trace trace) {
  tracer::SymbolisedTrace out;
  // The handler writes to a local by reference, which works because run() below finishes the task
  // before this function returns. An error is rethrown out of run() and so reaches the test.
  asio::co_spawn(io, tracer::symbolise(std::move(trace)),
                 [&](std::exception_ptr error, tracer::SymbolisedTrace frames) {
                   if (error) std::rethrow_exception(error);
                   out = std::move(frames);
                 });
  // A context that has run out of work is stopped, and run() would return at once. Tests that call
  // this repeatedly with one context depend on the restart.
  io.restart();
  io.run();
  return out;
}

std::string text_of(const tracer::SymbolisedTrace& trace) {
  std::string text;
  for (const auto& line : trace.lines()) text += "\n  " + line;
  return text;
}

// The result points into the given trace, so a caller that reads the frame must keep the trace;
// with a temporary only the null check is usable.
const tracer::SymbolisedFrame* frame_in_this_file(const tracer::SymbolisedTrace& trace) {
  for (const auto& frame : trace.frames)
    if (frame.file == THIS_FILE) return &frame;
  return nullptr;
}

// A file that cannot be opened reads as an empty string. The /proc helpers below depend on this,
// since a process may vanish at any moment.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The helpers among this process's children (whatever thread started them).
std::vector<pid_t> all_helpers() {
  // Linux lists children by the thread that started them, so every thread's list is read. Helpers
  // are told from other children by a variable in their environment.
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(read_file(task.path().string() + "/children"));
    pid_t pid;
    while (children >> pid)
      if (read_file("/proc/" + std::to_string(pid) + "/environ").find("SKIFF_TRACER_HELPER=") !=
          std::string::npos)
        found.push_back(pid);
  }
  return found;
}

// The helpers of the io_contexts of one test: those that are not the one
// that serves blocking calls (tracer::symbolise_now), started before.
pid_t blocking_helper = 0;

std::vector<pid_t> helpers() {
  std::vector<pid_t> found = all_helpers();
  std::erase(found, blocking_helper);
  return found;
}

// The state letter of a process ('Z' for a zombie), or 0 once it is gone.
char state_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // last ')' is the reliable mark. In "42 (a b) S 1" it is at index 7 and the state at index 9.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits for a condition that another process brings about.
void wait_until(const std::function<bool()>& done, const std::string& what) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    // A failed ASSERT returns from this function only; the calling test carries on with its own
    // checks.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never: " << what;
    std::this_thread::yield();
  }
}

// Tests that change the timeout put it back.
class Symboliser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tracer::warm_up();
    // Exactly one helper may exist at this point, or the pid kept below could be the wrong one.
    ASSERT_EQ(all_helpers().size(), 1u);
    blocking_helper = all_helpers().front();
  }
  void SetUp() override { tracer::set_symbolise_timeout(tracer::kSymboliseNowTimeout); }
  // Runs even after a failed assertion, so a shortened timeout cannot leak into later tests.
  void TearDown() override { tracer::set_symbolise_timeout(tracer::kSymboliseTimeout); }
};

TEST_F(Symboliser, FramesCarryPositionNamesAndSourceLines) {
  asio::io_context io;
  const tracer::SymbolisedTrace trace = symbolised_in(io, trace_from<1>());
  const tracer::SymbolisedFrame* frame = frame_in_this_file(trace);
  ASSERT_NE(frame, nullptr) << text_of(trace);
  EXPECT_EQ(frame->line, throw_line) << text_of(trace);
  EXPECT_EQ(frame->function, "void (anonymous namespace)::throw_at<1>()");
  EXPECT_EQ(frame->short_function, "(anonymous namespace)::throw_at<…>()");
  // rfind with position 0 tests for a prefix. The text goes on with the address, which the test
  // cannot know beforehand.
  EXPECT_EQ(frame->text().rfind(std::string(THIS_FILE) + ":" + std::to_string(throw_line) +
                                    " in '(anonymous namespace)::throw_at<…>()' at 0x",
                                0),
            0u)
      << frame->text();
  ASSERT_TRUE(frame->context.has_value());
  EXPECT_EQ(frame->context_size, tracer::configuration().context_lines);
  EXPECT_NE(frame->context->line_text.find("throw errors::KeyError"), std::string::npos);
  EXPECT_EQ(frame->context->lines_before.size(), 5u);
  // Every line is one the parser reads, and none is long.
  for (const auto& line : trace.lines()) {
    // Pattern 0 is the form with a path and pattern 2 the one with an address and an offset, as
    // used for frames without a source position.
    EXPECT_TRUE(tracer::Configuration::LINE_PATTERNS[0].match(line) ||
                tracer::Configuration::LINE_PATTERNS[2].match(line))
        << line;
    EXPECT_LE(line.size(), 240u) << line;
  }
}

TEST_F(Symboliser, TasksWaitingTogetherShareOneHelper) {
  asio::io_context io;
  // The first and last trace share a throw site, so the same addresses are also asked for twice at
  // once.
  const std::vector<tracer::Trace> traces = {trace_from<2>(), trace_from<3>(), trace_from<4>(),
                                             trace_from<5>(), trace_from<2>()};
  // Sized before any task starts: each handler writes to its own slot, and the vector must not
  // reallocate under them.
  std::vector<tracer::SymbolisedTrace> results(traces.size());
  for (std::size_t i = 0; i < traces.size(); ++i)
    asio::co_spawn(io, tracer::symbolise(traces[i]),
                   [&results, i](std::exception_ptr error, tracer::SymbolisedTrace frames) {
                     if (error) std::rethrow_exception(error);
                     results[i] = std::move(frames);
                   });
  // Nothing has run until here, so all five tasks are pending together when the first one asks for
  // a helper.
  io.run();
  for (const auto& result : results)
    EXPECT_NE(frame_in_this_file(result), nullptr) << text_of(result);
  EXPECT_EQ(helpers().size(), 1u);
}

TEST_F(Symboliser, HelperInheritsOnlyItsChannelAndEndsWithItsContext) {
  pid_t pid = 0;
  {
    // The inner scope destroys the context before the final checks, and it is this destruction
    // that has to end the helper.
    asio::io_context io;
    symbolised_in(io, trace_from<6>());
    const auto found = helpers();
    ASSERT_EQ(found.size(), 1u);
    pid = found.front();
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    // Beyond 0, 1 and 2 only what it opened itself: its own program file.
    for (const auto& entry : fs::directory_iterator(fds)) {
      if (std::stoi(entry.path().filename()) <= 2) continue;
      const std::string target = fs::read_symlink(entry.path()).string();
      // Links to real files are absolute paths, while an inherited socket or pipe would read as
      // "socket:[...]" or "pipe:[...]".
      EXPECT_TRUE(target.starts_with("/")) << entry.path() << " -> " << target;
    }
    // Equal link targets mean that standard input and output are the same socket.
    EXPECT_EQ(fs::read_symlink(fds + "0"), fs::read_symlink(fds + "1"));
    EXPECT_TRUE(fs::read_symlink(fds + "0").string().starts_with("socket:"));
    EXPECT_EQ(fs::read_symlink(fds + "2"), "/dev/null");
  }
  // Killed and reaped with the context: not even a zombie is left.
  EXPECT_EQ(state_of(pid), 0) << "helper " << pid << " is still there";
  EXPECT_TRUE(helpers().empty());
}

TEST_F(Symboliser, AHelperThatEndedIsReplacedAndReaped) {
  asio::io_context io;
  ASSERT_NE(frame_in_this_file(symbolised_in(io, trace_from<7>())), nullptr);
  ASSERT_EQ(helpers().size(), 1u);
  const pid_t first = helpers().front();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // 'Z' shows that the helper is dead but not yet reaped, so the next request is certain to meet a
  // dead helper and has to clean it up.
  wait_until([&] { return state_of(first) == 'Z'; }, "the helper ends");

  const tracer::SymbolisedTrace trace = symbolised_in(io, trace_from<8>());
  EXPECT_NE(frame_in_this_file(trace), nullptr) << text_of(trace);
  EXPECT_EQ(state_of(first), 0) << "the ended helper was not reaped";
  ASSERT_EQ(helpers().size(), 1u);
  EXPECT_NE(helpers().front(), first);
}

TEST_F(Symboliser, AStuckHelperCostsOneTimeoutAndIsReplaced) {
  asio::io_context io;
  ASSERT_NE(frame_in_this_file(symbolised_in(io, trace_from<9>())), nullptr);
  const pid_t stuck = helpers().front();
  // A stopped process stays alive with its channel open. Requests go unanswered without any error,
  // so only the timeout can notice.
  ASSERT_EQ(::kill(stuck, SIGSTOP), 0);
  wait_until([&] { return state_of(stuck) == 'T'; }, "the helper stops");
  tracer::set_symbolise_timeout(200ms);

  // The thread keeps serving while the trace waits: a ticking task runs.
  int ticks = 0;
  bool waiting = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io);
        while (waiting) {
          tick.expires_after(10ms);
          co_await tick.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  tracer::SymbolisedTrace trace;
  // The error is ignored so that waiting is cleared in either case; otherwise the ticking task
  // would keep run() from returning.
  asio::co_spawn(io, tracer::symbolise(trace_from<10>()),
                 [&](std::exception_ptr, tracer::SymbolisedTrace frames) {
                   trace = std::move(frames);
                   waiting = false;
                 });
  io.restart();
  io.run();
  EXPECT_GT(ticks, 0);
  // Symbol frames only, which are not kept: nothing with a path.
  ASSERT_FALSE(trace.frames.empty());
  for (const auto& frame : trace.frames) EXPECT_EQ(frame.file, "") << text_of(trace);

  // A second request it does not answer either: it is taken for stuck and killed.
  symbolised_in(io, trace_from<11>());
  // Any state but 'T' will do: the killed helper may be a zombie for a moment or be reaped
  // already.
  wait_until([&] { return state_of(stuck) != 'T'; }, "the stuck helper is killed");

  // The replacement has to start and load its data, for which 200 ms may be too short.
  tracer::set_symbolise_timeout(tracer::kSymboliseNowTimeout);
  // The same throw site as the request that timed out. Finding its source now shows that the
  // fallback answer was not remembered.
  const tracer::SymbolisedTrace again = symbolised_in(io, trace_from<10>());
  EXPECT_NE(frame_in_this_file(again), nullptr) << text_of(again);
  ASSERT_EQ(helpers().size(), 1u);
  EXPECT_NE(helpers().front(), stuck);
}

TEST(SymbolFrames, NameExportedFunctionsWithoutAPath) {
  // Four bytes past the function's entry, so the offset expected below is known exactly.
  tracer::TraceAddress address{reinterpret_cast<std::uintptr_t>(&::write) + 4, "/libc", 0};
  const auto frames = tracer::symbol_frames(address);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].file, "");
  EXPECT_TRUE(frames[0].short_function.ends_with("write"))
      << frames[0].short_function;  // or __write
  EXPECT_EQ(frames[0].symbol_offset, 4u);
  EXPECT_TRUE(tracer::Configuration::LINE_PATTERNS[2].match(frames[0].text())) << frames[0].text();
}

TEST(SymbolisedTrace, BacktraceKeepsWholeNamesAndPresetSource) {
  tracer::SymbolisedFrame source;
  source.pc = 0x1234;
  source.file = "no/such/dir/file.cpp";
  source.line = 3;
  source.function = "void f<int>(int)";
  source.short_function = "f<…>(…)";
  source.context_size = 1;
  source.context = tracer::Backtrace::Frame::Context{3, "three", {"two"}, {"four"}};
  tracer::SymbolisedFrame thrower;
  thrower.function = thrower.short_function = "__cxa_throw";
  // Copied from the thrower only to start from a filled frame; both names are replaced on the next
  // line.
  tracer::SymbolisedFrame plain = thrower;
  plain.function = plain.short_function = "main";
  const tracer::SymbolisedTrace trace{{thrower, source, plain}};

  const auto frames = trace.backtrace().frames;
  ASSERT_EQ(frames.size(), 2u) << "the exception machinery's frame is dropped";
  EXPECT_EQ(frames[0].method, "f<…>(…)");
  // The whole name is kept beside the short one only where they differ, so "main" further down has
  // none.
  EXPECT_EQ(frames[0].full_method, "void f<int>(int)");
  EXPECT_EQ(frames[0].path, "no/such/dir/file.cpp");
  auto context = frames[0].context(1);  // from memory: the file does not exist
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->to_h(),
            (std::map<std::int64_t, std::string>{{2, "two"}, {3, "three"}, {4, "four"}}));
  EXPECT_EQ(frames[1].method, "main");
  EXPECT_EQ(frames[1].full_method, std::nullopt);
}

TEST(HelperProtocol, MessagesRoundTripAndBadOnesAreRefused) {
  // The first address has an empty module name, which is valid and must not be refused.
  tracer::detail::HelperRequest request{7, 5, {{0x10, "", 0x20}, {0x30, "/lib/x.so", 0x40}}};
  const auto read = tracer::detail::decode_request(tracer::detail::encode(request));
  EXPECT_EQ(read.id, 7u);
  EXPECT_EQ(read.context_lines, 5);
  ASSERT_EQ(read.addresses.size(), 2u);
  EXPECT_EQ(read.addresses[1].module, "/lib/x.so");
  EXPECT_EQ(read.addresses[1].offset, 0x40u);

  tracer::SymbolisedFrame frame;
  frame.file = "src/x.cpp";
  frame.line = 9;
  frame.function = "f(int)";
  frame.short_function = "f(…)";
  frame.context_size = 1;
  // The byte 0xe9 alone is not valid UTF-8. Source files may hold such text, and it must not make
  // the reply fail, so it arrives as the replacement character U+FFFD.
  frame.context = tracer::Backtrace::Frame::Context{9, "caf\xe9", {"a"}, {}};  // Latin-1
  tracer::SymbolisedFrame symbol;
  symbol.function = symbol.short_function = "write";
  symbol.symbol_offset = 12;
  tracer::detail::HelperReply reply{7, {{0x10, {frame, symbol}}}};
  const std::string line = tracer::detail::encode(reply);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto back = tracer::detail::decode_reply(line);
  ASSERT_EQ(back.addresses.size(), 1u);
  const auto& frames = back.addresses[0].second;
  ASSERT_EQ(frames.size(), 2u);
  // The frames were built without a pc. They get it from the address entry that holds them, here
  // 0x10 for both.
  EXPECT_EQ(frames[0].pc, 0x10u);
  EXPECT_EQ(frames[0].text(), "src/x.cpp:9 in 'f(…)' at 0x10");
  EXPECT_EQ(frames[0].context->line_text, "caf\ufffd");
  EXPECT_EQ(frames[1].text(), "[0x10] write +12");

  // Covers empty and cut-off input, a wrong top-level type, a missing list, an id of the wrong
  // type and a frame without fields. Both decoders must answer each with ArgumentError and not
  // with an exception of the JSON layer.
  for (const char* bad : {"", "{", "[]", "{\"id\":1}", "{\"id\":\"x\",\"addresses\":[]}",
                          "{\"id\":1,\"addresses\":[{\"pc\":1,\"frames\":[{}]}]}"}) {
    EXPECT_THROW(tracer::detail::decode_reply(bad), errors::ArgumentError) << bad;
    EXPECT_THROW(tracer::detail::decode_request(bad), errors::ArgumentError) << bad;
  }
}

}  // namespace
