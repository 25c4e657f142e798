/*
 * Gives tests a throwaway PostgreSQL server, driven through the server's own command-line
 * programs. The first get() either joins a running cluster that the environment points to or
 * creates one in a temporary directory, and later calls return that same result. get_own() adds a
 * second, private cluster once the first is available. Failures while creating become a null
 * pointer plus a stored reason, so a caller can ask why_not(). Administration goes through the
 * Unix socket in the cluster's directory, while the URIs handed out use TCP with a password.
 */
#include "pg_cluster.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace app::runs::tests {
namespace {

namespace fs = std::filesystem;

// Also destroyed, and the clusters with them, when the program ends.
std::unique_ptr<PgCluster> cluster;
std::unique_ptr<PgCluster> own;
std::string reason;
// Set before the first attempt, so a failure is not retried; it stays set after shut_down(), and
// get() then returns null.
bool tried = false;

std::string bin_dir() {
  const char* bin = std::getenv("PG_BIN");
  return bin ? bin : "/usr/lib/postgresql/15/bin";
}

// Port 0 in the zeroed address makes the kernel pick a free port, which getsockname() reads back.
// The socket is closed so that the server can bind the port.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

std::unique_ptr<PgCluster> PgCluster::make_new(const std::string& whose) {
  std::unique_ptr<PgCluster> made(new PgCluster);
  try {
    made->create();
    return made;
  } catch (const std::exception& e) {
    reason = "no PostgreSQL cluster " + whose + ": " + e.what();
    return nullptr;
  }
}

PgCluster* PgCluster::get() {
  if (!tried) {
    tried = true;
    std::string shared;
    if (const char* file = std::getenv("PG_TEST_CLUSTER_FILE"))
      std::getline(std::ifstream(file), shared);
    std::unique_ptr<PgCluster> joined(new PgCluster);
    cluster =
        !shared.empty() && joined->join(shared) ? std::move(joined) : make_new("for the tests");
  }
  return cluster.get();
}

PgCluster* PgCluster::get_own() {
  if (!own && get()) own = make_new("of its own for the test");
  return own.get();
}

bool PgCluster::join(const std::string& dir) {
  std::ifstream port(dir + "/port");
  if (!(port >> port_)) return false;
  bin_ = bin_dir();
  dir_ = dir;
  if (::geteuid() == 0) user_ = "postgres";
  // Tells the destructor to leave the server and its directory to whoever started them.
  shared_ = true;
  return true;
}

const std::string& PgCluster::why_not() { return reason; }

bool PgCluster::run(const std::string& command) const {
  const std::string line =
      (user_.empty() ? "" : "runuser -u " + user_ + " -- ") + command + " >>" + dir_ + "/log 2>&1";
  return std::system(line.c_str()) == 0;
}

void PgCluster::create() {
  bin_ = bin_dir();
  if (!fs::exists(fs::path(bin_) / "initdb") || !fs::exists(fs::path(bin_) / "pg_ctl"))
    throw std::runtime_error("initdb and pg_ctl not found in " + bin_ + " (postgresql-15)");
  std::string pattern = (fs::temp_directory_path() / "pg-cluster-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // PostgreSQL refuses to run as root, so run() switches to postgres, who must own the directory
  // before initdb writes there.
  if (::geteuid() == 0) {
    const passwd* owner = ::getpwnam("postgres");
    if (owner == nullptr) throw std::runtime_error("running as root, and no user postgres");
    user_ = "postgres";
    if (::chown(dir_.c_str(), owner->pw_uid, owner->pw_gid) != 0)
      throw std::runtime_error("cannot give " + dir_ + " to postgres");
  }
  {
    std::ofstream(dir_ + "/password") << password_ << "\n";
    // Under root the file belongs to root while initdb runs as postgres, hence the read permission
    // for others.
    fs::permissions(dir_ + "/password", fs::perms::owner_read | fs::perms::others_read);
  }
  // The socket needs no password (for creating databases), TCP does.
  if (!run(bin_ + "/initdb -D " + dir_ + "/data -U postgres --pwfile=" + dir_ +
           "/password --auth-local=trust --auth-host=scram-sha-256 --no-sync -E UTF8"))
    throw std::runtime_error("initdb failed; see " + dir_ + "/log");
  port_ = free_port();
  start();
}

// Reuses port_, so URIs given out earlier stay valid across a stop and start. Giving up durability
// buys speed, which suits disposable data.
void PgCluster::start() {
  const std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                              " -c listen_addresses=127.0.0.1 -c fsync=off"
                              " -c full_page_writes=off -c synchronous_commit=off";
  if (!run(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -o '" + options +
           "' start"))
    throw std::runtime_error("pg_ctl start failed; see " + dir_ + "/server.log");
}

// Fast mode disconnects clients instead of waiting for them, and -w returns after shutdown, before
// the destructor removes the files.
void PgCluster::stop() { run(bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w stop"); }

PgCluster::~PgCluster() {
  if (shared_) return;
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string PgCluster::create_database(std::string name) {
  if (name.empty())
    name = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  if (!run(bin_ + "/createdb -h " + dir_ + " -p " + std::to_string(port_) + " -U postgres " + name))
    throw std::runtime_error("createdb failed; see " + dir_ + "/log");
  return uri(name, password_);
}

void PgCluster::shut_down() {
  own.reset();
  cluster.reset();
}

std::string PgCluster::query(const std::string& database, const std::string& sql) const {
  // Needs no runuser, since the socket trusts any system user. The flags skip psqlrc and strip
  // headers and alignment, leaving bare values.
  const std::string command = bin_ + "/psql -h " + dir_ + " -p " + std::to_string(port_) +
                              " -U postgres -X -A -t -q -d " + database + " -c \"" + sql + "\"";
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) throw std::runtime_error("cannot run psql");
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe.get()))
    output.append(buffer, n);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

std::string PgCluster::uri(const std::string& database, const std::string& password) const {
  return "postgresql://postgres:" + password + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

}  // namespace app::runs::tests
