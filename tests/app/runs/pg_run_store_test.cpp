#include "app/runs/pg_run_store.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/runs/migrations.hpp"
#include "app/runs/pg_listener.hpp"
#include "app/runs/run_id.hpp"
#include "pg_cluster.hpp"

namespace {

using namespace app::runs;
using namespace std::chrono_literals;
using app::runs::tests::PgCluster;

Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'800'000'000 + seconds));
}

// One cluster for the test program, stopped after the last test.
class ClusterEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { PgCluster::shut_down(); }
};
[[maybe_unused]] const auto* const kClusterEnvironment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

TEST(RedactUri, HidesThePasswordAndNothingElse) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  const Case kCases[] = {
      {"postgresql://runs:s3cret@db.internal:5432/runs",
       "postgresql://runs:***@db.internal:5432/runs"},
      {"postgres://runs:s3cret@db/runs?sslmode=require",
       "postgres://runs:***@db/runs?sslmode=require"},
      {"postgresql://runs@db/runs", "postgresql://runs@db/runs"},
      {"postgresql://db/runs", "postgresql://db/runs"},
      {"postgresql://", "postgresql://"},
      {"postgresql://runs:@db/runs", "postgresql://runs:***@db/runs"},
      // An '@' in the password (percent-encoded or not) stays hidden.
      {"postgresql://runs:p@ss@db/runs", "postgresql://runs:***@db/runs"},
      {"postgresql://runs:p%40ss@db/runs", "postgresql://runs:***@db/runs"},
      {"postgresql://runs@db/runs?password=s3cret&sslmode=require",
       "postgresql://runs@db/runs?password=***&sslmode=require"},
      {"postgresql://runs:a@db/runs?password=b", "postgresql://runs:***@db/runs?password=***"},
      {"postgresql://db:5432/runs?application_name=x@y:z",
       "postgresql://db:5432/runs?application_name=x@y:z"},
      {"postgresql://[::1]:5432/runs", "postgresql://[::1]:5432/runs"},
  };
  for (const Case& c : kCases) EXPECT_EQ(redact_uri(c.uri), c.shown) << "uri=" << c.uri;
}

TEST(PgRunStore, RefusesWhatLibpqCannotParseWithoutShowingThePassword) {
  for (const char* uri :
       {"postgresql://u:s3cret@db/runs?no_such_option=1", "postgresql://u:s3cret@[::1/runs"}) {
    try {
      PgRunStore::make(uri, {});
      ADD_FAILURE() << "accepted " << uri;
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(redact_uri(uri)), std::string::npos) << e.what();
    }
  }
}

class PgRunStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = PgCluster::get();
    if (!cluster_) GTEST_SKIP() << PgCluster::why_not();
    uri_ = cluster_->create_database();
  }

  // `count` queued runs of `instance`, made at 0.
  static std::vector<std::string> make_runs(RunStore& store, int count,
                                            const std::string& instance) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      NewRun run;
      run.id = make_run_id();
      run.strategy = "s";
      run.instance_id = instance;
      ids.push_back(store.create(run, at(0)).record.id);
    }
    return ids;
  }

  PgCluster* cluster_ = nullptr;
  std::string uri_;
};

TEST_F(PgRunStoreTest, AWrongPasswordFailsWithLibpqsReasonButNotThePassword) {
  const std::string wrong = "not-the-password-0815";
  const std::string uri = cluster_->uri(uri_.substr(uri_.rfind('/') + 1), wrong);
  try {
    PgRunStore::open(uri);
    FAIL() << "connected with a wrong password";
  } catch (const StoreUnavailable& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.find(wrong), std::string::npos) << message;
    EXPECT_EQ(message.find(cluster_->password()), std::string::npos) << message;
    EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
    EXPECT_NE(message.find(redact_uri(uri)), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST_F(PgRunStoreTest, InstancesStartingTogetherMigrateOnce) {
  // Several fresh databases, so that the race has several chances to show.
  for (int round = 0; round < 5; ++round) {
    const std::string uri = round == 0 ? uri_ : cluster_->create_database();
    constexpr int kInstances = 4;
    std::vector<std::unique_ptr<PgRunStore>> stores(kInstances);
    std::vector<std::string> errors(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i)
      threads.emplace_back([&, i] {
        try {
          stores[i] = PgRunStore::open(uri);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kInstances; ++i) {
      ASSERT_TRUE(stores[i]) << "round " << round << ": " << errors[i];
      EXPECT_EQ(stores[i]->schema_version(), migrations().back().version);
    }
  }
}

TEST_F(PgRunStoreTest, InstancesSweepingAtOnceMarkEachLostRunOnce) {
  constexpr int kRuns = 300, kSweepers = 4;
  auto writer = PgRunStore::open(uri_);
  writer->heartbeat("silent", at(0));
  const std::vector<std::string> ids = make_runs(*writer, kRuns, "silent");
  std::vector<std::unique_ptr<PgRunStore>> sweepers;
  for (int i = 0; i < kSweepers; ++i) sweepers.push_back(PgRunStore::open(uri_));
  std::vector<SweepResult> results(kSweepers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSweepers; ++i)
    threads.emplace_back(
        [&, i] { results[i] = sweepers[i]->sweep({.heartbeat_timeout = 60s}, at(100)); });
  for (std::thread& thread : threads) thread.join();
  std::multiset<std::string> lost;
  for (const SweepResult& result : results)
    for (const LostRun& run : result.lost) lost.insert(run.id);
  EXPECT_EQ(lost, std::multiset<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(writer->get(ids.front())->outcome, Outcome::lost());
}

TEST_F(PgRunStoreTest, CreatingWithOneKeyAtOnceMakesOneRecord) {
  constexpr int kInstances = 4;
  std::vector<std::unique_ptr<PgRunStore>> stores;
  for (int i = 0; i < kInstances; ++i) stores.push_back(PgRunStore::open(uri_));
  std::vector<CreateResult> results(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i)
    threads.emplace_back([&, i] {
      NewRun run{.id = make_run_id(),
                 .strategy = "s",
                 .instance_id = "i",
                 .idempotency_key = "shared-key"};
      results[i] = stores[i]->create(run, at(0));
    });
  for (std::thread& thread : threads) thread.join();
  const auto created = std::count_if(results.begin(), results.end(), [](const CreateResult& r) {
    return r.status == CreateResult::Status::kCreated;
  });
  EXPECT_EQ(created, 1);
  for (const CreateResult& result : results) EXPECT_EQ(result.record.id, results[0].record.id);
}

// A port that accepts connections and never answers: libpq waits for the
// server's greeting until its connect timeout.
TEST_F(PgRunStoreTest, AServerThatNeverAnswersTimesOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string uri =
      "postgresql://u:p@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/runs";
  auto store = PgRunStore::make(uri, {.connect_timeout = 2s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(store->get("x"), StoreUnavailable);
  // Not a speed target: a bound far above the timeout, against a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ::close(fd);
}

// The cases that stop the server do it to a cluster of their own.
class PgServerDownTest : public PgRunStoreTest {
 protected:
  void SetUp() override {
    PgRunStoreTest::SetUp();
    if (IsSkipped()) return;
    cluster_ = PgCluster::get_own();
    if (!cluster_) GTEST_SKIP() << PgCluster::why_not();
    uri_ = cluster_->create_database();
  }
};

TEST_F(PgServerDownTest, CallsFailWhileTheServerIsDownAndWorkOnceItIsBack) {
  auto store = PgRunStore::open(uri_, {.first_retry = 0ms, .max_retry = 0ms});
  const std::string id = make_runs(*store, 1, "a").front();
  cluster_->stop();
  // The first call finds the connection gone; the next ones cannot make one.
  for (int i = 0; i < 3; ++i) {
    try {
      store->get(id);
      ADD_FAILURE() << "a call succeeded with the server down";
    } catch (const StoreUnavailable& e) {
      EXPECT_EQ(std::string(e.what()).find(cluster_->password()), std::string::npos) << e.what();
    }
  }
  cluster_->start();
  ASSERT_TRUE(store->get(id));
  EXPECT_TRUE(store->mark_started(id, 1, 1, at(1)));
}

TEST_F(PgRunStoreTest, BetweenRetriesCallsFailWithoutTrying) {
  static int round = 0;
  const std::string name =
      "made_late_" + std::to_string(::getpid()) + "_" + std::to_string(++round);
  auto waits = PgRunStore::make(cluster_->uri(name, cluster_->password()),
                                {.first_retry = 1h, .max_retry = 1h});
  auto tries = PgRunStore::make(cluster_->uri(name, cluster_->password()),
                                {.first_retry = 0ms, .max_retry = 0ms});
  for (PgRunStore* store : {waits.get(), tries.get()})
    EXPECT_THROW(store->connect(), StoreUnavailable);
  cluster_->create_database(name);
  // Within its pause a store does not try: the database there or not.
  try {
    waits->get("x");
    FAIL() << "a call within the pause connected";
  } catch (const StoreUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(tries->get("x"));
}

TEST_F(PgRunStoreTest, AListenerHearsOfLinesEndsAndCancelsOfOtherStores) {
  boost::asio::io_context io;
  std::vector<std::pair<std::string, std::string>> heard;
  bool listening = false;
  PgListener listener(
      io.get_executor(), uri_,
      [&](std::string_view channel, const std::vector<std::string>& ids) {
        for (const std::string& id : ids) heard.emplace_back(channel, id);
        if (heard.size() >= 4) io.stop();
      },
      [&] {
        listening = true;
        io.stop();
      });
  listener.start();
  // Bounds against a hang, not waits: each run ends at its event.
  io.run_for(30s);
  ASSERT_TRUE(listening);

  auto store = PgRunStore::open(uri_);
  const std::vector<std::string> ids = make_runs(*store, 2, "other");
  store->append_output({{ids[0], OutputStream::kStdout, "a"}, {ids[1], OutputStream::kStdout, "b"}},
                       {});
  store->request_cancel(ids[1]);
  store->finish(ids[0], Outcome::status(0), at(1));
  io.restart();
  io.run_for(30s);
  ASSERT_EQ(heard.size(), 4u);
  // One batch's runs in one notification, in no particular order.
  std::sort(heard.begin(), heard.begin() + 2);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"run_news", std::min(ids[0], ids[1])},
      {"run_news", std::max(ids[0], ids[1])},
      {"run_cancel", ids[1]},
      {"run_news", ids[0]}};
  EXPECT_EQ(heard, expected);
  listener.stop();
}

TEST_F(PgServerDownTest, AListenerListensAgainAfterTheServerCameBack) {
  boost::asio::io_context io;
  int began = 0;
  std::vector<std::string> heard;
  PgListener listener(
      io.get_executor(), uri_,
      [&](std::string_view, const std::vector<std::string>& ids) {
        heard = ids;
        io.stop();
      },
      [&] {
        ++began;
        io.stop();
      });
  listener.start();
  io.run_for(30s);
  ASSERT_EQ(began, 1);
  cluster_->stop();
  cluster_->start();
  io.restart();
  io.run_for(60s);
  ASSERT_EQ(began, 2);

  auto store = PgRunStore::open(uri_);
  const std::string id = make_runs(*store, 1, "other").front();
  store->request_cancel(id);
  io.restart();
  io.run_for(30s);
  EXPECT_EQ(heard, std::vector<std::string>{id});
  listener.stop();
}

}  // namespace
