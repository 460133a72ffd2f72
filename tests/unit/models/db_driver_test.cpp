// What DBDriver sends: bound values only, identifiers quoted per dialect, the
// allow-list of UpdateStateColumn, and reads that report no error.
#include "models/db_driver.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "unit/models/fake_driver.h"

namespace ordanix::models {
namespace {

using testing::FakeConnector;
using testing::FakeState;

// Shares one FakeState between the test and the fake connector inside db, so a test sets replies
// and failures before a call and reads the recorded statements after it. state has to stay
// declared before db: members are initialised in declaration order, and db's initialiser passes
// state on.
struct Fixture {
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  DBDriver db;
  explicit Fixture(Dialect d)
      : db(Engine::FromConnector("fake", std::make_unique<FakeConnector>(state, d))) {}
  // Copies the text while holding the lock; an empty result means that no statement has reached
  // the fake yet.
  std::string LastQuery() {
    std::lock_guard lock(state->mu);
    return state->queries.empty() ? "" : state->queries.back();
  }
  Args LastArgs() {
    std::lock_guard lock(state->mu);
    return state->args.empty() ? Args{} : state->args.back();
  }
};

// Identifiers and placeholders vary separately: Postgres and DM share double quotes, but only
// Postgres numbers its placeholders, while DM uses the plain question mark as MySQL does.
TEST(UpdateStateColumn, QuotesIdentifiersPerDialectAndBindsValues) {
  struct Case {
    Dialect dialect;
    std::string want;
  };
  const Case cases[] = {
      {Dialect::Postgres, R"(UPDATE "nodes" SET "state" = $1 WHERE "node_uuid" = $2)"},
      {Dialect::MySQL, "UPDATE `nodes` SET `state` = ? WHERE `node_uuid` = ?"},
      {Dialect::DM, R"(UPDATE "nodes" SET "state" = ? WHERE "node_uuid" = ?)"},
  };
  for (const auto& c : cases) {
    Fixture f(c.dialect);
    // An unusual count, so that the 3 expected below can only have come from the reply.
    f.state->reply.affected = 3;
    // The quote in n'1 would end a text literal if the value were spliced into the statement; it
    // has to turn up unchanged among the arguments instead.
    auto n = f.db.UpdateStateColumn("nodes", "node_uuid", "n'1", State{"OFFLINE"});
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 3);
    EXPECT_EQ(f.LastQuery(), c.want);
    // Arguments follow the order of the placeholders: the new state belongs to SET and comes
    // first, the key belongs to WHERE and comes second.
    EXPECT_EQ(f.LastArgs(), (Args{std::string("OFFLINE"), std::string("n'1")}));
  }
}

TEST(UpdateStateColumn, RefusesNamesOutsideTheAllowList) {
  struct Case {
    std::string table;
    std::string column;
  };
  // The first three rows pair a permitted column with a bad table name, the next two a permitted
  // table with a bad column, and the last has neither. Backup_rule shows that the match is
  // case-sensitive, and the rows with SQL appended show that a permitted name at the start is not
  // enough.
  const Case cases[] = {
      {"users", "task_uuid"},
      {"backup_rule; DROP TABLE nodes", "task_uuid"},
      {"Backup_rule", "task_uuid"},
      {"backup_rule", "id"},
      {"nodes", "node_uuid = node_uuid OR 1=1 --"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that the counters below start from zero.
    Fixture f(Dialect::Postgres);
    auto n = f.db.UpdateStateColumn(c.table, c.column, "x", State{"s"});
    EXPECT_FALSE(n) << c.table << " / " << c.column;
    EXPECT_EQ(f.state->opened, 0);  // nothing was run, not even a connection made
    EXPECT_EQ(f.state->execs, 0);
  }
  // The refusals above would also pass with an empty allow-list; these loops pin the names that
  // have to stay accepted.
  for (std::string table : {"backup_rule", "recovery_rule", "fsp_backup_rule", "fsp_recovery_rule",
                            "container_backup_rule", "container_recovery_rule", "bigdata_backup_rule",
                            "bigdata_recovery_rule", "vp_rep_rule", "vp_backup_rule", "vp_recovery_rule", "nodes"}) {
    EXPECT_TRUE(IsStateTable(table)) << table;
  }
  for (std::string key : {"task_uuid", "rule_uuid", "node_uuid"}) EXPECT_TRUE(IsStateKeyColumn(key));
}

TEST(UpdateStateColumn, ReturnsTheDatabaseError) {
  Fixture f(Dialect::Postgres);
  // The fake reports this failure with broken set to false, so it counts as an error of the
  // statement and not of the connection.
  f.state->failQuery = true;
  auto n = f.db.UpdateStateColumn("backup_rule", "task_uuid", "t", State{"s"});
  ASSERT_FALSE(n);
  // Looks for the driver's message anywhere in the text, which leaves room for words added around
  // it.
  EXPECT_NE(n.error().Text().find("relation does not exist"), std::string::npos);
}

TEST(RuleLists, NodeTextsAndPatternsAreBoundNeverSpliced) {
  // Spliced between quotes, this text would close the literal and add a condition that is true for
  // every row.
  const std::string node = "x' OR '1'='1";
  Fixture f(Dialect::Postgres);
  f.db.GetBackupRuleList(node);
  EXPECT_EQ(f.LastQuery().find(node), std::string::npos) << f.LastQuery();
  EXPECT_EQ(f.LastQuery(),
            R"(SELECT 'backup_rule' AS "biz_type", "backup_rule"."is_duplicate" AS "is_duplicate", )"
            R"("backup_rule"."wk_data_type" AS "rule_type", "backup_rule"."client_list" AS "client_list", )"
            R"("backup_rule"."status" AS "status", "backup_rule"."state" AS "state", )"
            R"("backup_rule"."task_uuid" AS "task_uuid", "backup_rule"."group_uuid" AS "group_uuid", )"
            R"($1 AS "wk_uuid" FROM "backup_rule" WHERE "backup_rule"."client_list" LIKE $2)");
  // The node is bound twice in different forms: $1 is the plain text handed back as wk_uuid, $2
  // the LIKE pattern with a percent sign at both ends, which finds the node anywhere inside
  // client_list.
  EXPECT_EQ(f.LastArgs(), (Args{node, "%" + node + "%"}));

  f.db.GetVPRecoveryRuleList(node);
  EXPECT_EQ(f.LastQuery().find(node), std::string::npos);
  EXPECT_NE(f.LastQuery().find(R"(LEFT JOIN "vp_platform" ON "vp_recovery_rule"."new_vp_uuid" = "vp_platform"."vp_uuid")"),
            std::string::npos)
      << f.LastQuery();
  // A single argument: this query binds the node once and has no LIKE pattern beside it.
  EXPECT_EQ(f.LastArgs(), (Args{node}));

  Fixture my(Dialect::MySQL);
  my.db.GetBigdataRecoveryRuleList(node);
  EXPECT_EQ(my.LastQuery(),
            "SELECT 'bigdata_recovery_rule' AS `biz_type`, `bigdata_recovery_rule`.`status` AS `status`, "
            "`bigdata_recovery_rule`.`state` AS `state`, `bigdata_recovery_rule`.`rule_uuid` AS `task_uuid`, "
            "`bigdata_recovery_rule`.`platform_uuid` AS `plat_uuid`, ? AS `wk_uuid` FROM `bigdata_recovery_rule` "
            "LEFT JOIN `bigdata_platform` ON `bigdata_platform`.`platform_uuid` = "
            "`bigdata_recovery_rule`.`platform_uuid` WHERE `bigdata_platform`.`host_uuid` = ?");
  // MySQL placeholders carry no number, so position alone ties a value to its use: the first fills
  // wk_uuid in the select list, the second the host_uuid condition after the join.
  EXPECT_EQ(my.LastArgs(), (Args{node, node}));
}

// These reads have no way to report an error, so a caller sees the same result for a failed
// statement as for no rows: an empty list, an empty text, no record, or a ScheduleSvr with an
// empty address.
TEST(Reads, FailedReadsAreEmptyResults) {
  Fixture f(Dialect::Postgres);
  f.state->failQuery = true;
  EXPECT_TRUE(f.db.GetAllRes().empty());
  EXPECT_TRUE(f.db.GetAllTenant().empty());
  EXPECT_TRUE(f.db.GetBackupRuleList("n").empty());
  EXPECT_EQ(f.db.GetCCUUID(), "");
  EXPECT_FALSE(f.db.GetTenantByCCUUID("cc"));
  EXPECT_FALSE(f.db.GetK8SByUUID("k"));
  EXPECT_EQ(f.db.GetScheduleServer().RpcAddr, "");

  f.state->failQuery = false;
  f.state->failOpen = true;  // database down
  EXPECT_TRUE(f.db.GetAllStreamRule().empty());
}

// An empty key drops the WHERE clause instead of searching for an empty value, so the call asks
// for whichever tenant row the database returns first. A caller that needs one certain tenant must
// not pass an empty text.
TEST(Reads, EmptyArgumentPutsNoCondition) {
  Fixture f(Dialect::Postgres);
  f.db.GetTenantByCCUUID("");
  EXPECT_EQ(f.LastQuery(), R"(SELECT "id", "tenant_name", "cc_uuid" FROM "tenant" LIMIT 1)");
  EXPECT_TRUE(f.LastArgs().empty());
  // With a key the condition is back, and its value is bound.
  f.db.GetK8SByUUID("cls-1");
  EXPECT_EQ(f.LastQuery(),
            R"(SELECT "cls_uuid", "cls_name", "cls_type", "cls_config" FROM "container_cls" WHERE "cls_uuid" = $1 LIMIT 1)");
  EXPECT_EQ(f.LastArgs(), (Args{std::string("cls-1")}));
}

TEST(Reads, RowsFillTheRecordsByColumn) {
  Fixture f(Dialect::Postgres);
  // Cells are in the order of the select list: id, tenant_name, cc_uuid. The text "7" becomes the
  // number 7, and the NULL in the last cell becomes an empty string.
  f.state->reply.cells = {{std::string("7"), std::string("acme"), std::nullopt}};
  auto t = f.db.GetTenantByCCUUID("x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ID, 7);
  EXPECT_EQ(t->TenantName, "acme");
  EXPECT_EQ(t->CcUUID, "");
}


// Rows of res_view with every column, a NULL in `nulls` column of the second.
Rows ResRows(int n, const std::string& tag, int nullColumn = -1) {
  Rows r;
  for (int i = 0; i < n; ++i) {
    std::vector<std::optional<std::string>> row;
    // Walks the same column table as the reads, so the cells match the select list in number,
    // order and kind.
    for (size_t c = 0; c < std::size(kResColumns); ++c) {
      // Only row 1 can get the NULL, so it takes n of at least 2 to show. The default of -1 equals
      // no column index.
      if (static_cast<int>(c) == nullColumn && i == 1) {
        row.emplace_back();
      } else if (std::holds_alternative<std::string Res::*>(kResColumns[c].member)) {
        // Longer than the 15 characters a string keeps inline, as the uuids are.
        row.emplace_back(tag + "-" + std::to_string(i) + "-" + std::string(kResColumns[c].column) + "-0000-0000");
      } else {
        // The number tells where it belongs: row 2, column 13 gives 213. A value that lands in the
        // wrong field or row is then noticed.
        row.emplace_back(std::to_string(100 * i + static_cast<int>(c)));
      }
    }
    r.cells.push_back(std::move(row));
  }
  return r;
}

// Records keeps its elements between reads, so a repeated read can reuse the memory of their
// strings. The danger in that is an old value showing through, which is why the later reads put
// NULLs where earlier ones had values.
TEST(Records, ReadsAssignIntoTheElementsKeptFromTheLastRead) {
  Fixture f(Dialect::Postgres);
  f.state->reply = ResRows(3, "first");
  Records<Res> out;
  f.db.GetAllRes(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(f.LastQuery(),
            R"(SELECT "obj_uuid", "obj_name", "obj_type", "obj_subtype", "config_addr", "config_port", "data_addr", )"
            R"("phy_type", "os_type", "proxy_switch", "npsvr_uuid", "create_time", "user_uuid", "is_ssl" FROM "res_view")");
  // Remembers where each ObjUUID text is stored. The tags "first" and "again" are equally long, so
  // the second read's texts fit the same buffers, and an unchanged address shows that the string
  // was assigned in place.
  std::vector<const char*> buffers;
  for (const Res& r : out) buffers.push_back(r.ObjUUID.data());

  // The same shape again, other values and a NULL text and a NULL number: the
  // strings are reused, and nothing of the first read stays behind.
  f.state->reply = ResRows(3, "again", /*nullColumn=*/6);
  f.db.GetAllRes(out);
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].ObjUUID.data(), buffers[i]) << i;
  EXPECT_EQ(out[1].ObjUUID, "again-1-obj_uuid-0000-0000");
  EXPECT_EQ(out[1].DataAddr, "");  // NULL, where the first read had a value
  // is_ssl is column 13, so row 2 holds 100 * 2 + 13.
  EXPECT_EQ(out[2].IsSsl, 213);
  f.state->reply = ResRows(3, "third", /*nullColumn=*/13);
  f.db.GetAllRes(out);
  EXPECT_EQ(out[1].IsSsl, 0);  // NULL number
  // The NULL of the previous read is gone too: the field takes a value again.
  EXPECT_EQ(out[1].DataAddr, "third-1-data_addr-0000-0000");

  // Fewer rows: the list is shorter, the elements stay for the next read.
  f.state->reply = ResRows(1, "short");
  f.db.GetAllRes(out);
  // size() counts the rows of the last read, kept() the elements held in memory, so one row after
  // three gives 1 and 3.
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.kept(), 3u);
  // A failed read empties it.
  f.state->failQuery = true;
  f.db.GetAllRes(out);
  EXPECT_TRUE(out.empty());
}

// The same reply is read as a returned list, into a Records and through a callback, and all three
// have to agree field by field.
TEST(Records, EveryWayOfReadingGivesTheSameRows) {
  Fixture f(Dialect::MySQL);
  f.state->reply = ResRows(4, "same", 4);
  auto list = f.db.GetAllRes();
  Records<Res> kept;
  f.db.GetAllRes(kept);
  std::vector<Res> each;
  // Copies each record inside the callback, because the comparison needs it after the read has
  // ended.
  f.db.GetAllRes([&](const Res& r) { each.push_back(r); });
  ASSERT_EQ(list.size(), 4u);
  // Puts all fourteen fields into one tuple, so that a single comparison covers the whole record.
  // A field added to Res has to be added here to be compared.
  auto key = [](const Res& r) {
    return std::make_tuple(r.ObjUUID, r.ObjName, r.ObjType, r.ObjSubtype, r.ConfigAddr, r.ConfigPort, r.DataAddr,
                           r.PhyType, r.OsType, r.ProxySwitch, r.NpsvrUUID, r.CreateTime, r.UserUUID, r.IsSsl);
  };
  // Fatal checks, because the loop below indexes all three lists by the size of the first.
  ASSERT_EQ(kept.size(), list.size());
  ASSERT_EQ(each.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(key(kept[i]), key(list[i])) << i;
    EXPECT_EQ(key(each[i]), key(list[i])) << i;
  }
  // create_time is column 11, so row 3 holds 100 * 3 + 11.
  EXPECT_EQ(list[3].CreateTime, 311);
  EXPECT_EQ(list[1].ConfigAddr, "");

  // A reply narrower than the select list is no result at all.
  f.state->reply.cells[2].pop_back();
  // Row 2 now has 13 cells for 14 columns. The three complete rows are dropped along with it, and
  // the Records below is emptied instead of keeping its previous rows.
  EXPECT_TRUE(f.db.GetAllRes().empty());
  f.db.GetAllRes(kept);
  EXPECT_TRUE(kept.empty());
}

// Each column table writes the field name and the column name side by side. This check keeps the
// two in step with ColumnName, so a misspelt or renamed entry fails here, with the field named in
// the message.
TEST(Records, ColumnsBesideEachRecordFollowTheNamingRule) {
  auto check = [](const auto& columns) {
    for (const auto& c : columns) EXPECT_EQ(ColumnName(c.field), c.column) << c.field;
  };
  check(kResColumns);
  check(kStreamRuleColumns);
  check(kSysConfigsColumns);
  check(kTenantColumns);
  check(kContainerClusterColumns);
  check(kBizObjColumns);
  for (const auto& c : kScheduleSvrColumns) EXPECT_EQ(ColumnName(c.field), c.column) << c.field;
}

TEST(ScheduleSvrToken, ReplacedWholeWhileOthersRead) {
  ScheduleSvr svr;
  // Stored before any reader starts, because the readers count an empty text as torn.
  svr.Token.Store(std::string(64, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string t = svr.Token.Load();
        // Every text ever stored is one letter repeated: a mix would be a torn read.
        if (t.empty() || t.find_first_not_of(t[0]) != std::string::npos) ++torn;
      }
    });
  }
  // Length and letter both change from one store to the next: i = 27 writes 70 times 'b', i = 28
  // writes 64 times 'c'. A reader that caught parts of two stores would see more than one letter.
  for (int i = 0; i < 20000; ++i) svr.Token.Store(std::string(64 + i % 7, static_cast<char>('a' + i % 26)));
  stop = true;
  // The readers have to end before torn is checked and before the locals they capture by reference
  // go away.
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
  // Copying the record has to carry the token's text along.
  ScheduleSvr copy = svr;
  EXPECT_EQ(copy.Token.Load(), svr.Token.Load());
}

}  // namespace
}  // namespace ordanix::models
