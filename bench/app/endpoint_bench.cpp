// The strategy endpoint's cost over the floor of spawning. A trivial compiled
// strategy (no output, exits at once) is run
// - through the real server: POST /trivial over keep-alive loopback
//   connections, 1 and 8 requests in flight;
// - bare: posix_spawn, read its output to the end, waitpid; 1 and 8 children
//   in flight.
// Both keep their in-flight count steady: a finished request or child is
// replaced at once. The server runs as its own process with its standard
// output sent to /dev/null, so the bench measures the server, not a reader of
// its log. The closing table gives each server rate as a share of the bare
// rate at the same count.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::string kStrategy = TRIVIAL_STRATEGY;
const std::string kServer = STRATEGY_SERVER;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// CPU time in microseconds: the spawning process's own, and that of its
// children that have been waited for.
struct CpuTime {
  double own = 0;
  double children = 0;
};

CpuTime operator-(const CpuTime& a, const CpuTime& b) {
  return {a.own - b.own, a.children - b.children};
}

double microseconds(const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; }

CpuTime cpu_of_this_process() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {microseconds(self.ru_utime) + microseconds(self.ru_stime),
          microseconds(children.ru_utime) + microseconds(children.ru_stime)};
}

// From /proc/<pid>/stat: utime, stime, cutime, cstime (fields 14 to 17).
CpuTime cpu_of(pid_t pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!file) fail("/proc/<pid>/stat");
  char text[1024] = {};
  const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const char* fields = std::strrchr(text, ')');
  if (!fields || size == 0) throw std::runtime_error("unreadable /proc/<pid>/stat");
  // After ") " come field 3 (state) onwards; skip to field 14.
  const char* at = fields + 2;
  for (int field = 3; field < 14; ++field) at = std::strchr(at, ' ') + 1;
  long long utime = 0, stime = 0, cutime = 0, cstime = 0;
  std::sscanf(at, "%lld %lld %lld %lld", &utime, &stime, &cutime, &cstime);
  const double tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(utime + stime) * tick, (cutime + cstime) * tick};
}

// Sets the per-run counters the closing table reads.
void record(benchmark::State& state, std::int64_t done, const CpuTime& cpu) {
  state.SetItemsProcessed(done);
  if (done <= 0) return;
  state.counters["cpu_own_us"] = cpu.own / done;
  state.counters["cpu_child_us"] = cpu.children / done;
}

// ---- the floor: posix_spawn + read to EOF + waitpid --------------------------

struct BareChild {
  pid_t pid = -1;
  int out = -1;
};

BareChild bare_start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(kStrategy.c_str()), const_cast<char*>("{}"),
                  const_cast<char*>("{}"), nullptr};
  BareChild child;
  const int rc = ::posix_spawn(&child.pid, kStrategy.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    errno = rc;
    fail("posix_spawn");
  }
  child.out = fds[0];
  return child;
}

// Reads what is there; true once the output has ended and the child is reaped.
bool bare_step(BareChild& child) {
  char buffer[4096];
  const ssize_t n = ::read(child.out, buffer, sizeof buffer);
  if (n > 0 || (n < 0 && errno == EINTR)) return false;
  if (n < 0) fail("read");
  ::close(child.out);
  int status = 0;
  if (::waitpid(child.pid, &status, 0) < 0) fail("waitpid");
  return true;
}

void BM_BareSpawn(benchmark::State& state) {
  std::vector<BareChild> children(static_cast<std::size_t>(state.range(0)));
  std::vector<pollfd> polls(children.size());
  for (auto& child : children) child = bare_start();
  std::int64_t done = 0;
  std::int64_t ready = 0;  // finished but not yet handed out as an iteration
  const CpuTime cpu_start = cpu_of_this_process();
  for (auto _ : state) {
    while (ready == 0) {
      for (std::size_t i = 0; i < children.size(); ++i) polls[i] = {children[i].out, POLLIN, 0};
      if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) fail("poll");
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (polls[i].revents == 0 || !bare_step(children[i])) continue;
        ++ready;
        children[i] = bare_start();
      }
    }
    --ready;
    ++done;
  }
  record(state, done, cpu_of_this_process() - cpu_start);
  for (auto& child : children) {
    while (!bare_step(child)) {
    }
  }
}

// ---- the server ------------------------------------------------------------

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The server with a strategies directory holding one link, "trivial", to the
// trivial strategy. Started on first use, stopped with SIGINT at exit.
class ServerProcess {
 public:
  static ServerProcess& instance() {
    static ServerProcess server;
    return server;
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  ~ServerProcess() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::unlink((dir_ + "/trivial").c_str());
    ::rmdir(dir_.c_str());
  }

 private:
  ServerProcess() {
    char pattern[] = "/tmp/endpoint-bench-XXXXXX";
    if (!::mkdtemp(pattern)) fail("mkdtemp");
    dir_ = pattern;
    if (::symlink(kStrategy.c_str(), (dir_ + "/trivial").c_str()) != 0) fail("symlink");
    port_ = free_port();

    std::vector<std::string> env_texts{"STRATEGIES_DIR=" + dir_};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "STRATEGIES_DIR=", 15) != 0 && std::strncmp(*e, "SKIFF_ENV=", 10) != 0)
        env_texts.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& text : env_texts) env.push_back(text.data());
    env.push_back(nullptr);
    std::string port_text = std::to_string(port_);
    std::vector<std::string> arg_texts{kServer, "-b", "127.0.0.1", "-p", port_text};
    std::vector<char*> argv;
    for (auto& text : arg_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc =
        ::posix_spawn(&pid_, kServer.c_str(), &actions, nullptr, argv.data(), env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      errno = rc;
      fail("starting " + kServer);
    }
    // Ready once it accepts a connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      const int fd = connect_to(port_);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        throw std::runtime_error("server not ready");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

constexpr std::string_view kRequest =
    "POST /trivial HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";

struct Connection {
  int fd = -1;
  std::string received;
};

void send_request(const Connection& connection) {
  std::size_t sent = 0;
  while (sent < kRequest.size()) {
    const ssize_t n = ::write(connection.fd, kRequest.data() + sent, kRequest.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads what is there; true once a whole response (status 200) has arrived.
bool receive(Connection& connection) {
  char buffer[8192];
  const ssize_t n = ::read(connection.fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return false;
  if (n <= 0) fail("connection closed by the server");
  connection.received.append(buffer, static_cast<std::size_t>(n));
  const std::size_t head_end = connection.received.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  if (connection.received.compare(0, 13, "HTTP/1.1 200 ") != 0)
    throw std::runtime_error("unexpected answer: " + connection.received.substr(0, head_end));
  std::size_t length = 0;
  const std::size_t field = connection.received.find("\r\nContent-Length: ");
  if (field != std::string::npos && field < head_end)
    length = std::strtoul(connection.received.c_str() + field + 18, nullptr, 10);
  if (connection.received.size() < head_end + 4 + length) return false;
  connection.received.erase(0, head_end + 4 + length);
  return true;
}

void BM_Server(benchmark::State& state) {
  const int port = ServerProcess::instance().port();
  std::vector<Connection> connections(static_cast<std::size_t>(state.range(0)));
  std::vector<pollfd> polls(connections.size());
  for (auto& connection : connections) {
    connection.fd = connect_to(port);
    if (connection.fd < 0) fail("connect");
    send_request(connection);
  }
  std::int64_t done = 0;
  std::int64_t ready = 0;
  const pid_t server = ServerProcess::instance().pid();
  const CpuTime cpu_start = cpu_of(server);
  for (auto _ : state) {
    while (ready == 0) {
      for (std::size_t i = 0; i < connections.size(); ++i)
        polls[i] = {connections[i].fd, POLLIN, 0};
      if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) fail("poll");
      for (std::size_t i = 0; i < connections.size(); ++i) {
        if (polls[i].revents == 0 || !receive(connections[i])) continue;
        ++ready;
        send_request(connections[i]);
      }
    }
    --ready;
    ++done;
  }
  // The children of requests still in flight are not counted; the ones they
  // replace at the start were: the two cancel out.
  record(state, done, cpu_of(server) - cpu_start);
  // The requests still in flight finish before their connections close, so the
  // next run starts on an idle server.
  for (auto& connection : connections) {
    while (!receive(connection)) {
    }
    ::close(connection.fd);
  }
}

// The console output, then a table of medians over the repetitions: rates,
// the server's share of the bare rate, and CPU microseconds per run for the
// spawner (the bench loop, or the whole server) and for the strategy.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto& samples = samples_[{run.run_name.function_name, std::stoi(run.run_name.args)}];
      samples.rate.push_back(run.counters.at("items_per_second"));
      samples.own.push_back(run.counters.at("cpu_own_us"));
      samples.child.push_back(run.counters.at("cpu_child_us"));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nmedians of %s\n", "the repetitions");
    std::printf("%-9s %10s %10s %8s %12s %12s %12s %12s\n", "in flight", "bare /s", "server /s",
                "server %", "bare own us", "server us", "bare child", "server child");
    for (int in_flight : {1, 8}) {
      const auto bare = samples_.find({"BM_BareSpawn", in_flight});
      const auto server = samples_.find({"BM_Server", in_flight});
      if (bare == samples_.end() || server == samples_.end()) continue;
      const Samples& b = bare->second;
      const Samples& s = server->second;
      std::printf("%-9d %10.0f %10.0f %7.1f%% %12.1f %12.1f %12.1f %12.1f\n", in_flight,
                  median(b.rate), median(s.rate), 100.0 * median(s.rate) / median(b.rate),
                  median(b.own), median(s.own), median(b.child), median(s.child));
    }
    std::fflush(stdout);
  }

 private:
  struct Samples {
    std::vector<double> rate, own, child;
  };

  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }

  std::map<std::pair<std::string, int>, Samples> samples_;
};

}  // namespace

BENCHMARK(BM_BareSpawn)->Arg(1)->Arg(8)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Server)->Arg(1)->Arg(8)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Spawning is sensitive to whatever else the machine does: by default the
  // runs are repeated and bare and server runs interleaved, so that drift in
  // the load hits both sides alike. Flags given later override these.
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=3"),
                          const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  TableReporter reporter;
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "endpoint bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
