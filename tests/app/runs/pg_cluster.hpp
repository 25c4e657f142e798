// A throwaway PostgreSQL 15 cluster for the tests of the PostgreSQL store:
// made with initdb in a temporary directory on the first use, listening on
// 127.0.0.1 on a free port, stopped and removed when the test program ends.
// Run as the "postgres" user when the tests run as root (the server refuses
// root). TCP connections need the password; each test takes a fresh database.
// Under ctest, get() joins the cluster the whole run shares instead
// (pg_test_cluster.sh, named by PG_TEST_CLUSTER_FILE): a test that stops the
// server takes its own with get_own(). No test framework here: the
// benchmarks use it too.
//
//   PgCluster* cluster = PgCluster::get();
//   if (!cluster) GTEST_SKIP() << PgCluster::why_not();
//   auto store = PgRunStore::open(cluster->create_database());
#pragma once

#include <memory>
#include <string>

namespace app::runs::tests {

class PgCluster {
 public:
  // The cluster, started now if need be; nullptr when it cannot be.
  static PgCluster* get();
  // A cluster of this program's own, for a test that stops and starts it.
  static PgCluster* get_own();
  static const std::string& why_not();
  // Stops and removes the cluster now (otherwise at the program's end).
  static void shut_down();

  // The URI of a new, empty database (named `name`, else a fresh name), with the password.
  std::string create_database(std::string name = "");
  // The text psql prints for `sql` (no double quotes in it) in `database`.
  std::string query(const std::string& database, const std::string& sql) const;
  // The URI of `database` with `password`.
  std::string uri(const std::string& database, const std::string& password) const;
  const std::string& password() const { return password_; }

  // Stops the server (fast); start() brings it back on the same port.
  void stop();
  void start();

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster();

 private:
  PgCluster() = default;
  // A new cluster of this program's, or nullptr with the reason kept.
  static std::unique_ptr<PgCluster> make_new(const std::string& whose);
  void create();
  // Joins the shared cluster in `dir`; false when it is not there.
  bool join(const std::string& dir);
  // Runs a command line as the cluster's owner; false when it fails.
  bool run(const std::string& command) const;

  std::string bin_;
  std::string dir_;   // the temporary directory: data, socket, log
  std::string user_;  // whom to run as; "" for ourselves
  std::string password_ = "test-secret-4711";
  int port_ = 0;
  int databases_ = 0;
  bool shared_ = false;  // someone else's: neither stopped nor removed here
};

}  // namespace app::runs::tests
