// The PostgreSQL store on a real server (started by the test on 127.0.0.1): what the SQLite
// store does, and the spool: writes while the server is down wait in it and are written once it
// is back, on the next write or when the store is opened again, each once.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "dashboard_cases.h"
#include "pg_server.h"
#include "postgres_store.h"
#include "spool.h"
#include "store_cases.h"

using namespace storetest;

class PostgresStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new sptest::PgServer(PG_SERVER_SCRIPT); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->available()) GTEST_SKIP() << server_->reason();
  }
  inline static sptest::PgServer* server_ = nullptr;
};

TEST_F(PostgresStore, KeepsRowsWholeStoresEachKeyOnceAndAnswersTheQueries) {
  const std::string url = server_->CreateDatabase("roundtrip");
  sptest::TempDir dir;
  StoreOptions options;
  options.spool = dir.File("spool.jsonl");
  CheckRoundTrip([&] { return OpenStore(url, options); }, url);
  CheckLargeLoads(*OpenStore(server_->CreateDatabase("patterns"), options));
  EXPECT_EQ(UrlWithoutPassword("postgresql://me:secret@db.example:5432/x?sslmode=require"),
            "postgresql://me@db.example:5432/x?sslmode=require");
  EXPECT_EQ(UrlWithoutPassword("postgresql://db/x"), "postgresql://db/x");
  EXPECT_EQ(UrlWithoutPassword("postgres://me@db/x"), "postgres://me@db/x");
}

TEST_F(PostgresStore, AnswersTheDashboardsQueriesAsThePlainImplementations) {
  const std::string url = server_->CreateDatabase("dashboard");
  sptest::TempDir dir;
  StoreOptions options;
  options.spool = dir.File("spool.jsonl");
  CheckDashboardQueries(*OpenStore(url, options));
}

TEST_F(PostgresStore, WritesWhileTheServerIsDownWaitInTheSpoolAndAreStoredOnce) {
  const std::string url = server_->CreateDatabase("spool");
  sptest::TempDir dir;
  StoreOptions options;
  options.spool = dir.File("spool.jsonl");
  options.waitMilliseconds = 2000;
  auto s = OpenStore(url, options);
  EXPECT_EQ(s->SpoolPath(), options.spool);
  for (int i = 0; i < 3; ++i) EXPECT_GT(s->AddDetection(Row("A", "aa", i, kT0 + i * 1000000)), 0);

  server_->Kill();
  // Down: each write returns once it is in the spool.
  EXPECT_EQ(s->AddDetection(Row("A", "aa", 3, kT0 + 3000000)), 0);
  EXPECT_EQ(s->AddDetections({Row("A", "aa", 4, kT0 + 4000000), Row("A", "aa", 5, kT0 + 5000000)}),
            (std::vector<std::int64_t>{0, 0}));  // a batch: each row in the spool
  s->AddDetection(Row("A", "aa", 2, kT0 + 2000000));  // a retry of a stored one
  s->AddEvent({0, "A", kT0, "dropped", "{}"});
  s->PutPattern({0, "bb", "b.tvs", 1.5, "S2", "", "", "", ""});
  EXPECT_THROW(s->Detections({}), StoreError);
  EXPECT_EQ(s->Flush(), 6u);

  ASSERT_TRUE(server_->Restart());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the first retry delay
  EXPECT_GT(s->AddDetection(Row("A", "aa", 6, kT0 + 6000000)), 0);  // writes the spool, then itself
  EXPECT_EQ(s->Flush(), 0u);
  EXPECT_EQ(std::filesystem::file_size(options.spool), 0u);
  std::vector<DetectionRow> rows = s->Detections({});
  ASSERT_EQ(rows.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rows[i].beginSample, i);
  EXPECT_EQ(s->Events({"A"}, std::nullopt, std::nullopt).size(), 1u);
  EXPECT_EQ(s->Patterns().size(), 2u);

  // Down again, and the process ends with rows in the spool: the next store opened writes them.
  server_->Kill();
  s->AddDetection(Row("B", "bb", 1, kT0));
  s->AddDetection(Row("A", "aa", 6, kT0 + 6000000));
  s.reset();
  std::string kept;
  {
    std::ifstream in(options.spool, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2);
  ASSERT_TRUE(server_->Restart());
  s = OpenStore(url, options);
  EXPECT_EQ(s->Detections({}).size(), 8u);
  // A spool replayed twice (a crash after writing it, before emptying it) adds nothing.
  { std::ofstream(options.spool, std::ios::binary) << kept << "{\"kind\":\"detection\",\"key\":\"torn"; }
  EXPECT_EQ(s->Flush(), 0u);
  EXPECT_EQ(s->Detections({}).size(), 8u);

  // A long outage's spool goes in runs of a transaction each (rows written together share their
  // xmin), in order, each row once: 1000 detections, 501 up to an event, the event, 599 more.
  {
    std::ofstream out(options.spool, std::ios::binary);
    for (int i = 0; i < 2100; ++i) {
      out << ToJson(Row("C", "cc", i, kT0 + i * 1000000LL)).dump() << "\n";
      if (i == 1500) out << R"({"kind":"event","station":"C","time_utc":1,"event":"dropped","json":"{}"})" << "\n";
    }
    out << ToJson(Row("A", "aa", 6, kT0 + 6000000)).dump() << "\n";  // stored before
  }
  EXPECT_EQ(s->Flush(), 0u);
  const std::vector<DetectionRow> all = s->Detections({});
  ASSERT_EQ(all.size(), 8u + 2100u);
  PGconn* db = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(db), CONNECTION_OK);
  PGresult* r = PQexec(db, "SELECT count(DISTINCT d.xmin::text), count(*), min(d.begin_sample), max(d.begin_sample) "
                           "FROM detections d JOIN stations s ON s.id = d.station_id WHERE s.label = 'C'");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(db);
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), "3");
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 1)), "2100");
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 2)) + "-" + PQgetvalue(r, 0, 3), "0-2099");
  PQclear(r);
  PQfinish(db);
  EXPECT_EQ(s->Events({"C"}, std::nullopt, std::nullopt).size(), 1u);
}

TEST_F(PostgresStore, UnreachableServersAndNewerSchemasAreClearErrors) {
  StoreOptions quick;
  quick.waitMilliseconds = 1000;
  try {
    OpenStore("postgresql://me:secret@127.0.0.1:1/none", quick);
    FAIL() << "connected to nothing";
  } catch (const StoreError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("postgresql://me@127.0.0.1:1/none: cannot connect (", 0), 0u) << what;
    EXPECT_EQ(what.find("secret"), std::string::npos);
    EXPECT_EQ(what.find('\n'), std::string::npos);
  }
  const std::string url = server_->CreateDatabase("newer");
  sptest::TempDir dir;
  quick.spool = dir.File("spool.jsonl");
  OpenStore(url, quick);
  OpenStore(url, quick);  // opened again: at the version already
  // A newer sigpat moved the schema on.
  PGconn* other = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  PQclear(PQexec(other, "UPDATE schema_version SET version = 42"));
  PQfinish(other);
  try {
    OpenStore(url, quick);
    FAIL() << "opened a newer schema";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 42"), std::string::npos) << e.what();
  }
}
