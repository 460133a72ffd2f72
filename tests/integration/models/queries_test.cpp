// Every DBDriver operation against the console schema on a real PostgreSQL, a
// real MariaDB and PostgreSQL through the ODBC driver path.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "integration/models/console_db.h"
#include "models/db_driver.h"

namespace ordanix::models {
namespace {

using itest::Backend;
using itest::ConsoleDb;

// Checks that the rows, counts and errors DBDriver returns match a fixed data set, once per back
// end. A back end's server starts when the first test needs it and is then shared, so rows written
// by one test stay visible to later ones. SetUp publishes the settings before it calls initDB,
// then wraps the engine in a DBDriver that belongs to that test alone. Tests that drop or lack
// tables work on an empty database or schema of their own, so the shared rows survive. The batched
// rule reads are judged against the single reads, which are themselves compared with literal
// values.
class Queries : public ::testing::TestWithParam<Backend> {
 protected:
  // The function-local static outlives each fixture object, which GoogleTest builds anew for every
  // test. The key is the back end because GoogleTest runs one test for all parameters before the
  // next test, so several servers are up at once.
  static std::map<Backend, std::unique_ptr<ConsoleDb>>& Servers() {
    static std::map<Backend, std::unique_ptr<ConsoleDb>> servers;
    return servers;
  }
  // Stops the servers while the test program is still running, instead of leaving that to the
  // destruction of statics at exit.
  static void TearDownTestSuite() { Servers().clear(); }

  void SetUp() override {
    ORDANIX_SKIP_IF_MISSING(itest::Missing(GetParam()));
    // operator[] inserts a null slot on first use. If the start fails, the slot stays null and the
    // next test for this back end tries again.
    auto& slot = Servers()[GetParam()];
    if (!slot) {
      // This local db hides the member of the same name; the member is set only at the end of
      // SetUp.
      auto db = ConsoleDb::Start(GetParam());
      ASSERT_TRUE(db) << db.error();
      slot = std::move(*db);
    }
    console = slot.get();
    // Published again for every test, because ManyThreadsShareTheBoundedPool and
    // MissingTablesGiveEmptyResults publish changed settings and do not put the old ones back.
    config::Publish(console->Settings());
    auto engine = initDB(console->DbName());
    ASSERT_NE(engine, nullptr);
    db = std::make_unique<DBDriver>(engine);
  }

  // Not owned: it points into the map in Servers() and is valid until TearDownTestSuite clears
  // that map.
  ConsoleDb* console = nullptr;
  std::unique_ptr<DBDriver> db;
};

TEST_P(Queries, ResourcesAndActiveRules) {
  auto res = db->GetAllRes();
  ASSERT_EQ(res.size(), 2u);
  // The test fixes the order itself. It sorts descending, so node-1111 comes first only if the
  // other row's ObjUUID sorts below it; a "node-2222" would take index 0.
  std::sort(res.begin(), res.end(), [](const Res& a, const Res& b) { return a.ObjUUID > b.ObjUUID; });
  const Res& n = res[0];
  EXPECT_EQ(n.ObjUUID, "node-1111");
  EXPECT_EQ(n.ObjName, "alpha");
  EXPECT_EQ(n.ObjType, 0);
  EXPECT_EQ(n.ObjSubtype, 1);
  EXPECT_EQ(n.ConfigAddr, "10.0.0.1");
  EXPECT_EQ(n.ConfigPort, 26000);
  EXPECT_EQ(n.DataAddr, "10.0.1.1");
  EXPECT_EQ(n.PhyType, "x86");
  EXPECT_EQ(n.OsType, 1);
  EXPECT_EQ(n.ProxySwitch, 0);
  EXPECT_EQ(n.NpsvrUUID, "npsvr-1");
  EXPECT_EQ(n.CreateTime, 1700000000);
  EXPECT_EQ(n.UserUUID, "user-1");
  EXPECT_EQ(n.IsSsl, 1);
  EXPECT_EQ(res[1].ObjType, 2);
  EXPECT_EQ(res[1].DataAddr, "");  // NULL reads as empty

  auto rules = db->GetAllStreamRule();
  ASSERT_EQ(rules.size(), 1u);  // only the active one
  EXPECT_EQ(rules[0].RuleUUID, "srule-1");
  EXPECT_EQ(rules[0].Type, 3);
  EXPECT_EQ(rules[0].TgtType, "pg");
  EXPECT_EQ(rules[0].SrcDbUUID, "db-0001");
  EXPECT_EQ(rules[0].TgtDbUUID, "db-0002");
  EXPECT_EQ(rules[0].NodeUUID, "node-1111");
  EXPECT_EQ(rules[0].CreateTime, 1700000100);
}

TEST_P(Queries, SettingsTenantsAndClusters) {
  EXPECT_EQ(db->GetAllSysConfigs().size(), 2u);
  EXPECT_EQ(db->GetCCUUID(), "cc-0001");

  auto tenants = db->GetAllTenant();
  ASSERT_EQ(tenants.size(), 2u);
  auto acme = db->GetTenantByCCUUID("cc-0002");
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->ID, 2);
  EXPECT_EQ(acme->TenantName, "acme");
  EXPECT_FALSE(db->GetTenantByCCUUID("cc-unknown"));
  auto first = db->GetTenantByCCUUID("");
  ASSERT_TRUE(first);  // no condition: the first row
  // Either tenant is accepted, since no particular order is expected of the rows.
  EXPECT_TRUE(first->CcUUID == "cc-0001" || first->CcUUID == "cc-0002");

  auto cls = db->GetK8SByUUID("cls-2");
  ASSERT_TRUE(cls);
  EXPECT_EQ(cls->ClsName, "k8s-b");
  EXPECT_EQ(cls->ClsType, 2);
  EXPECT_EQ(cls->ClsConfig, "apiVersion: v1");
  // As with the tenants, an empty UUID means no condition and finds some cluster, while an unknown
  // UUID finds none.
  EXPECT_TRUE(db->GetK8SByUUID(""));
  EXPECT_FALSE(db->GetK8SByUUID("cls-9"));
}

TEST_P(Queries, ScheduleServerWithItsTokenOfType5) {
  ScheduleSvr s = db->GetScheduleServer();
  EXPECT_EQ(s.RpcAddr, "10.0.0.9");
  EXPECT_EQ(s.RpcPort, 9999);
  EXPECT_EQ(s.OsUser, "admin");
  EXPECT_EQ(s.OsPwd, "enc-pwd");
  EXPECT_EQ(s.Secret, "enc-secret");
  EXPECT_EQ(s.UserName, "svc");
  EXPECT_EQ(s.Token.Load(), "enc-token");
}

// The expected part of a BizObj, filled by position, so the field order matters. Fields left out
// keep "" or 0 and are still compared: {"fr-1", "node-2222"} also demands an empty group and a
// rule type of 0.
struct Want {
  std::string task{};
  std::string wk{};
  int64_t isDuplicate = 0;
  std::string group{};
  std::string vp{};
  std::string plat{};
  int64_t ruleType = 0;
  std::string clientList{};
};

TEST_P(Queries, RuleListsPerTable) {
  using List = std::vector<BizObj> (DBDriver::*)(std::string_view) const;
  struct Case {
    const char* name;
    List op;
    // Not passed to the call: it is the BizType that each returned rule must carry.
    std::string table;
    // A node UUID for most operations, a platform UUID for the three vp ones.
    std::string arg;
    std::vector<Want> want;
  };
  // The quote case shows that the argument is bound as a value. Pasted between quotes it would
  // read wk_uuid = 'x' OR '1'='1', which is true for every row, and the list would not be empty.
  const Case cases[] = {
      // Pattern match: the node inside a longer client list is found.
      {"backup", &DBDriver::GetBackupRuleList, "backup_rule", "node-1111",
       {{"bk-1", "node-1111", 1, "grp-1", "", "", 4, "node-1111"}}},
      {"backup inside list", &DBDriver::GetBackupRuleList, "backup_rule", "node-2222",
       {{"bk-2", "node-2222", 0, "", "", "", 5, "node-0000,node-2222,node-3333"}}},
      // Exact match on wk_uuid: node-11112 is not node-1111.
      {"recovery", &DBDriver::GetRecoveryRuleList, "recovery_rule", "node-1111", {{"rc-1", "node-1111", 0, "grp-r"}}},
      {"fsp backup", &DBDriver::GetFspBackupRuleList, "fsp_backup_rule", "node-2222",
       {{"fb-1", "node-2222", 1, "grp-f"}}},
      {"fsp recovery", &DBDriver::GetFspRecoveryRuleList, "fsp_recovery_rule", "node-2222", {{"fr-1", "node-2222"}}},
      {"k8s backup", &DBDriver::GetK8sBackupRuleList, "container_backup_rule", "node-2222", {{"cb-1", "node-2222", 1}}},
      {"k8s recovery", &DBDriver::GetK8sRecoveryRuleList, "container_recovery_rule", "node-1111",
       {{"cr-1", "node-1111"}}},
      {"bigdata backup", &DBDriver::GetBigdataBackupRuleList, "bigdata_backup_rule", "node-1111",
       {{"bb-1", "node-1111", 1}}},
      // The condition is on the joined platform: br-2 (platform missing) never appears.
      {"bigdata recovery", &DBDriver::GetBigdataRecoveryRuleList, "bigdata_recovery_rule", "node-1111",
       {{"br-1", "node-1111", 0, "", "", "plat-1"}}},
      {"vp rep", &DBDriver::GetVPRepRuleList, "vp_rep_rule", "vp-1", {{"vr-1", "npsvr-vp1", 0, "", "vp-1"}}},
      {"vp backup", &DBDriver::GetVPBackupRuleList, "vp_backup_rule", "vp-1", {{"vb-1", "npsvr-vp1", 1, "grp-v", "vp-1"}}},
      {"vp recovery", &DBDriver::GetVPRecoveryRuleList, "vp_recovery_rule", "vp-1", {{"vc-1", "npsvr-vp1", 0, "grp-vc"}}},
      // Left join: the new platform has no vp_platform row, the rule still appears.
      {"vp recovery, platform gone", &DBDriver::GetVPRecoveryRuleList, "vp_recovery_rule", "vp-gone", {{"vc-2", ""}}},
      {"nothing matches", &DBDriver::GetBackupRuleList, "backup_rule", "node-none", {}},
      {"quote in node", &DBDriver::GetRecoveryRuleList, "recovery_rule", "x' OR '1'='1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // unique_ptr has no ->* operator, so the driver is dereferenced before the member pointer is
    // applied.
    auto got = ((*db).*c.op)(c.arg);
    // Fatal, because the loop below indexes c.want by the position in got. Comparing by position
    // needs no sorting here, as no case expects more than one row.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const BizObj& g = got[i];
      const Want& w = c.want[i];
      EXPECT_EQ(g.BizType, c.table);
      EXPECT_EQ(g.TaskUuid, w.task);
      EXPECT_EQ(g.WkUuid, w.wk);
      EXPECT_EQ(g.IsDuplicate, w.isDuplicate);
      EXPECT_EQ(g.GroupUuid, w.group);
      EXPECT_EQ(g.VpUuid, w.vp);
      EXPECT_EQ(g.PlatUuid, w.plat);
      EXPECT_EQ(g.RuleType, w.ruleType);
      EXPECT_EQ(g.ClientList, w.clientList);
      // Only presence is checked for all cases; the exact Status and State are compared for bk-1
      // after the loop.
      EXPECT_FALSE(g.Status.empty());
    }
  }
  auto bk = db->GetBackupRuleList("node-1111");
  ASSERT_EQ(bk.size(), 1u);
  EXPECT_EQ(bk[0].Status, "running");
  EXPECT_EQ(bk[0].State, R"({"s":1})");
}

// The same rule as a whole, field by field.
void ExpectSameRules(const std::vector<BizObj>& got, const std::vector<BizObj>& want) {
  // A fatal failure leaves only this helper, before w could be read past the end; the calling test
  // goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const BizObj& g = got[i];
    const BizObj& w = want[i];
    EXPECT_EQ(g.BizType, w.BizType);
    EXPECT_EQ(g.TaskUuid, w.TaskUuid);
    EXPECT_EQ(g.WkUuid, w.WkUuid);
    EXPECT_EQ(g.IsDuplicate, w.IsDuplicate);
    EXPECT_EQ(g.GroupUuid, w.GroupUuid);
    EXPECT_EQ(g.VpUuid, w.VpUuid);
    EXPECT_EQ(g.PlatUuid, w.PlatUuid);
    EXPECT_EQ(g.RuleType, w.RuleType);
    EXPECT_EQ(g.ClientList, w.ClientList);
    EXPECT_EQ(g.Status, w.Status);
    EXPECT_EQ(g.State, w.State);
  }
}

TEST_P(Queries, RuleListsReadTogetherEqualEachReadAlone) {
  using List = std::vector<BizObj> (DBDriver::*)(std::string_view) const;
  const std::pair<RuleListKind, List> kinds[] = {
      {RuleListKind::kBackup, &DBDriver::GetBackupRuleList},
      {RuleListKind::kRecovery, &DBDriver::GetRecoveryRuleList},
      {RuleListKind::kFspBackup, &DBDriver::GetFspBackupRuleList},
      {RuleListKind::kFspRecovery, &DBDriver::GetFspRecoveryRuleList},
      {RuleListKind::kK8sBackup, &DBDriver::GetK8sBackupRuleList},
      {RuleListKind::kK8sRecovery, &DBDriver::GetK8sRecoveryRuleList},
      {RuleListKind::kBigdataBackup, &DBDriver::GetBigdataBackupRuleList},
      {RuleListKind::kBigdataRecovery, &DBDriver::GetBigdataRecoveryRuleList},
      {RuleListKind::kVPRep, &DBDriver::GetVPRepRuleList},
      {RuleListKind::kVPBackup, &DBDriver::GetVPBackupRuleList},
      {RuleListKind::kVPRecovery, &DBDriver::GetVPRecoveryRuleList},
  };
  // Every argument goes to every kind, 6 x 11 = 66 reads in one batch. Pairs that make no sense,
  // such as a platform UUID for a backup list, must still give the same answer both ways.
  const std::string args[] = {"node-1111", "node-2222", "vp-1", "vp-gone", "node-none", "x' OR '1'='1"};
  std::vector<RuleListRead> reads;
  std::vector<std::vector<BizObj>> want;
  for (const auto& arg : args) {
    for (const auto& [kind, op] : kinds) {
      // Both vectors grow in step, so index i names the same read in each: node-2222 with
      // kRecovery is 1 * 11 + 1 = 12.
      reads.push_back({kind, arg});
      want.push_back(((*db).*op)(arg));
    }
  }
  size_t nonEmpty = 0;
  for (const auto& w : want) nonEmpty += w.empty() ? 0 : 1;
  // Keeps the comparison from passing on empty lists alone. The cases in RuleListsPerTable already
  // account for 13 non-empty pairs: five for node-1111, four for node-2222, three for vp-1 and one
  // for vp-gone.
  ASSERT_GE(nonEmpty, 10u) << "the fixture's rules should be found";
  // Twice: the second time the statements are known to the connection.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto got = db->GetRuleLists(reads);
    // The answer has one list per read, in the order of the reads, and empty lists keep their
    // place.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(std::string(reads[i].node) + " #" + std::to_string(static_cast<int>(reads[i].kind)));
      ExpectSameRules(got[i], want[i]);
    }
  }
  EXPECT_TRUE(db->GetRuleLists({}).empty());
}

TEST_P(Queries, RuleListFailingInABatchLeavesTheOthers) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "the tables are made and dropped through psql";
  // A database of its own, so that dropping tables cannot disturb the shared console schema.
  ASSERT_TRUE(console->CreateEmpty("partial"));
  // SET search_path lasts only for its session, which is why the later drop sets it again.
  auto make = console->pg()->Psql(
      "CREATE SCHEMA app; SET search_path TO app;"
      "CREATE TABLE backup_rule (task_uuid text, group_uuid text, is_duplicate int, wk_data_type int,"
      " client_list text, status text, state text);"
      "CREATE TABLE recovery_rule (task_uuid text, group_uuid text, wk_uuid text, status text, state text);"
      "CREATE TABLE fsp_backup_rule (rule_uuid text, group_uuid text, is_duplicate int, client_list text,"
      " status text, state text);"
      "CREATE TABLE fsp_recovery_rule (rule_uuid text, wk_uuid text, status text, state text);"
      "INSERT INTO backup_rule VALUES ('bk', 'g', 0, 1, 'node-1111', 'running', '');"
      "INSERT INTO recovery_rule VALUES ('rc', 'g', 'node-1111', 'running', '{}');"
      "INSERT INTO fsp_backup_rule VALUES ('fb', 'g', 0, 'node-2222', 'running', '');"
      "INSERT INTO fsp_recovery_rule VALUES ('fr', 'node-2222', 'running', '');",
      "partial");
  ASSERT_EQ(make.exitCode, 0) << make.output;
  DBDriver partial(initDB("partial"));
  // initDB reports failure as a null engine, so the check can follow the construction of the
  // driver.
  ASSERT_NE(partial.DB, nullptr);
  auto want = partial.GetRecoveryRuleList("node-1111");
  ASSERT_EQ(want.size(), 1u);
  // The tables dropped later belong to reads 0 and 2, each followed by one that must still work. A
  // batch that stopped at the first failure, or shifted its results, would be noticed.
  const RuleListRead reads[] = {{RuleListKind::kBackup, "node-1111"},
                                {RuleListKind::kRecovery, "node-1111"},
                                {RuleListKind::kFspBackup, "node-2222"},
                                {RuleListKind::kFspRecovery, "node-2222"}};
  // Also proves that each read finds its row beforehand, so the empty lists below come from the
  // drop.
  for (const auto& list : partial.GetRuleLists(reads)) EXPECT_EQ(list.size(), 1u);  // known to the connection now
  // Two of the four tables go: their statements fail, the others do not.
  auto drop = console->pg()->Psql("SET search_path TO app; DROP TABLE backup_rule; DROP TABLE fsp_backup_rule;",
                                  "partial");
  ASSERT_EQ(drop.exitCode, 0) << drop.output;
  // The second round starts on whatever the failures of the first one left behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto got = partial.GetRuleLists(reads);
    // A failed read yields an empty list in its own position, not a shorter answer.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].empty());
    ExpectSameRules(got[1], want);
    EXPECT_TRUE(got[2].empty());
    EXPECT_EQ(got[3].size(), 1u);
  }
  // The connection is still in order for a plain statement.
  ExpectSameRules(partial.GetRecoveryRuleList("node-1111"), want);
}

TEST_P(Queries, UpdateStateColumnCountsMatchedRows) {
  auto n = db->UpdateStateColumn("nodes", "node_uuid", "node-2222", State{"ONLINE"});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  // The same value again: the row is matched though nothing changes.
  n = db->UpdateStateColumn("nodes", "node_uuid", "node-2222", State{"ONLINE"});
  ASSERT_TRUE(n) << n.error().Text();
  // MariaDB by default reports changed rows, which would be 0 here; the driver has to count
  // matched rows on every back end.
  EXPECT_EQ(*n, 1);
  n = db->UpdateStateColumn("nodes", "node_uuid", "node-none", State{"ONLINE"});
  ASSERT_TRUE(n) << n.error().Text();
  // No matching row is a success with count 0, distinct from the error expected for tenant below.
  EXPECT_EQ(*n, 0);

  // Apostrophe, double quotes and backslashes must come back byte for byte. MariaDB by default
  // treats a backslash in a string literal as an escape, so pasted text would be altered.
  const std::string state = R"({"state":"it's \"quoted\"","t":1700000000})";
  // The new state stays in the shared server; the rule list tests compare no literal State for
  // fr-1.
  n = db->UpdateStateColumn("fsp_recovery_rule", "rule_uuid", "fr-1", State{state});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  auto fr = db->GetFspRecoveryRuleList("node-2222");
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_EQ(fr[0].State, state);

  // Must be an error, not a count of 0, and the next line confirms that the tenant's name is
  // untouched.
  EXPECT_FALSE(db->UpdateStateColumn("tenant", "cc_uuid", "cc-0001", State{"x"}));
  EXPECT_EQ(db->GetTenantByCCUUID("cc-0001")->TenantName, "__default__");
}

TEST_P(Queries, ManyThreadsShareTheBoundedPool) {
  auto cfg = console->Settings();
  cfg.DB.MaxConn = 4;
  // Has to come before initDB, so that the new engine is made with the limit of 4.
  config::Publish(cfg);
  DBDriver pooled(initDB(console->DbName()));
  ASSERT_NE(pooled.DB, nullptr);
  // Threads only count their failures: an ASSERT inside the lambda would leave just the lambda,
  // not the test.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is copied because the loop changes it while threads run. The other captures are
    // references, valid because all threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // All 16 threads write the same row, so updates compete for it as well as for connections:
        // 16 x 20 rounds of two calls make 640 calls over at most 4 connections. Repeating a value
        // must still count 1.
        auto n = pooled.UpdateStateColumn("backup_rule", "task_uuid", "bk-3", State{"s" + std::to_string(t)});
        if (!n || *n != 1) ++failures;
        if (pooled.GetAllTenant().size() != 2) ++failures;
      }
    });
  }
  // The failure count and the pool figures are read only after every thread has ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto stats = pooled.DB->Stats();
  EXPECT_LE(stats.open, 4);
  // The idle limit of 2 comes from the console's own settings; this test changes only MaxConn.
  EXPECT_LE(stats.idle, 2);
}

TEST_P(Queries, MissingTablesGiveEmptyResults) {
  ASSERT_TRUE(console->CreateEmpty("bare"));
  auto cfg = console->Settings();
  // Through ODBC the empty place is chosen as a schema and the database name stays; the other back
  // ends open "bare" as a database.
  if (GetParam() == Backend::OdbcPostgres) cfg.DB.Schema = "bare";
  config::Publish(cfg);
  DBDriver bare(initDB(GetParam() == Backend::OdbcPostgres ? console->DbName() : "bare"));
  ASSERT_NE(bare.DB, nullptr);
  // The reading calls turn a failed statement into an empty value, so a caller cannot tell a
  // missing table from one without rows. UpdateStateColumn, last below, does report the error.
  EXPECT_TRUE(bare.GetAllRes().empty());
  EXPECT_TRUE(bare.GetBackupRuleList("node-1111").empty());
  EXPECT_EQ(bare.GetCCUUID(), "");
  EXPECT_FALSE(bare.GetTenantByCCUUID(""));
  EXPECT_EQ(bare.GetScheduleServer().RpcAddr, "");
  EXPECT_FALSE(bare.UpdateStateColumn("nodes", "node_uuid", "n", State{"x"}));
}

}  // namespace
}  // namespace ordanix::models

namespace ordanix::models::itest {
// Test listings name a back end, not its bytes.
inline void PrintTo(Backend b, std::ostream* os) { *os << BackendName(b); }
}  // namespace ordanix::models::itest

namespace ordanix::models {
namespace {

// The third argument supplies the test name suffix, which GoogleTest requires to be unique and
// made of letters, digits and underscores. PrintTo sits in the itest namespace because GoogleTest
// finds it by argument-dependent lookup.
INSTANTIATE_TEST_SUITE_P(Drivers, Queries,
                         ::testing::Values(Backend::Postgres, Backend::MariaDB, Backend::OdbcPostgres),
                         [](const auto& info) { return itest::BackendName(info.param); });

}  // namespace
}  // namespace ordanix::models
