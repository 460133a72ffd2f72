// Connection texts of the three drivers, the safe handling of tenant and user
// names in them, and how the MySQL and DM texts are read back.
#include "models/connection_text.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>

#include "models/engine.h"

namespace ordanix::models {
namespace {

// The port is 5432 for every driver, so the expected MySQL and DM texts carry it too. Tests change
// single fields on the returned copy.
config::DBConfig Db(std::string driver, bool ssl, std::string password = "pw") {
  config::DBConfig c;
  c.Driver = std::move(driver);
  c.Host = "db.local";
  c.Port = 5432;
  c.User = "zelmar";
  c.Password = std::move(password);
  c.SSL = ssl;
  c.Schema = "console";
  return c;
}

// What libpq itself reads out of a conninfo.
std::map<std::string, std::string> Conninfo(const std::string& text) {
  std::map<std::string, std::string> out;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  // A null result means libpq refused the text. Its message goes under "<error>", so the keyword
  // lookups of the caller find nothing and their comparisons fail. The message was allocated by
  // libpq and has to go back through PQfreemem.
  if (opts == nullptr) {
    out["<error>"] = err ? err : "?";
    PQfreemem(err);
    return out;
  }
  // The array ends at an entry with a null keyword. A null val means the text did not set that
  // keyword; it gets no entry, and a later opts["x"] reads as an empty string. The strings are
  // copied here because PQconninfoFree releases them with the array.
  for (auto* o = opts; o->keyword; ++o) {
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

TEST(ConnectionText, AsTheDriversWantThem) {
  struct Case {
    config::DBConfig cfg;
    std::string dbName;
    std::string want;
  };
  // A quote or backslash in a PostgreSQL password gets a backslash before it, and the password is
  // quoted even when plain. "Postgres" builds the same text as "postgres". SSL maps to sslmode for
  // PostgreSQL and to tls for MySQL, while the DM text shows no trace of it.
  const Case cases[] = {
      {Db("postgres", true, "it's"), "main",
       R"(host=db.local port=5432 user=zelmar password='it\'s' dbname=main sslmode=require)"},
      {Db("postgres", false, R"(a\b)"), "main",
       R"(host=db.local port=5432 user=zelmar password='a\\b' dbname=main sslmode=disable)"},
      {Db("Postgres", false), "main", "host=db.local port=5432 user=zelmar password='pw' dbname=main sslmode=disable"},
      {Db("mysql", false), "main", "zelmar:pw@tcp(db.local:5432)/main?tls=false"},
      {Db("mysql", true), "main", "zelmar:pw@tcp(db.local:5432)/main?tls=skip-verify"},
      {Db("dm", true), "main", "dm://zelmar:pw@db.local:5432?schema=console"},
      {Db("dm", true), "acme", "dm://zelmar:pw@db.local:5432?schema=console"},  // no database: same schema
  };
  for (const auto& c : cases) {
    auto text = BuildConnectionText(c.cfg, c.dbName);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, c.want);
  }
}

// Checked through libpq's own parser and not against a fixed text: what counts is that the server
// would get the same password, double blank included.
TEST(ConnectionText, PostgresPasswordWithBlanksAndQuotesReadsBackWhole) {
  const std::string pw = R"(two  blanks ' and \ slash)";
  auto text = BuildConnectionText(Db("postgres", true, pw), "main");
  ASSERT_TRUE(text);
  auto opts = Conninfo(*text);
  EXPECT_EQ(opts["password"], pw);
  EXPECT_EQ(opts["sslmode"], "require");
}

TEST(ConnectionText, PostgresNamesCannotRedirectTheConnection) {
  struct Case {
    std::string dbName;
    std::string user;
    std::string host = "db.local";
  };
  const Case cases[] = {
      {"acme host=evil.example port=1", "zelmar"},
      {"it's", "zelmar"},
      {R"(back\slash)", "zelmar"},
      {"", "zelmar"},  // an empty value would swallow the next keyword
      {"main", "bob host=evil.example"},
      // db.host empty, as shipped: unquoted, libpq read "port=5432" as the host name.
      {"main", "zelmar", ""},
      {"main", "zelmar", "db.local sslmode=disable"},
      {"main", "zelmar", R"(it's\here)"},
  };
  for (const auto& c : cases) {
    auto cfg = Db("postgres", false);
    cfg.User = c.user;
    cfg.Host = c.host;
    auto text = BuildConnectionText(cfg, c.dbName);
    ASSERT_TRUE(text);
    auto opts = Conninfo(*text);
    // All five keywords are checked for each case, since a badly quoted value shows up in its
    // neighbours: an empty host is only proved right by the port still reading 5432.
    EXPECT_EQ(opts["host"], c.host) << *text;
    EXPECT_EQ(opts["port"], "5432") << *text;
    EXPECT_EQ(opts["sslmode"], "disable") << *text;
    EXPECT_EQ(opts["user"], c.user) << *text;
    EXPECT_EQ(opts["dbname"], c.dbName) << *text;
  }
  // An ordinary name keeps the exact text.
  EXPECT_EQ(*BuildConnectionText(Db("postgres", false), "tenant_01"),
            "host=db.local port=5432 user=zelmar password='pw' dbname=tenant_01 sslmode=disable");
}

// These texts are refused, not quoted, when a name holds a mark that could shift the parts around
// it. A dash, dot or underscore stays allowed, as the last line checks.
TEST(ConnectionText, MySQLAndDMRefuseNamesThatCouldRedirect) {
  for (std::string bad : {"x@tcp(evil:3306)/y", "a/b", "a?tls=false", "a:b", "a;b", "a b", "a#b"}) {
    auto my = BuildConnectionText(Db("mysql", false), bad);
    ASSERT_FALSE(my) << bad;
    EXPECT_NE(my.error().Text().find("database name"), std::string::npos) << my.error().Text();
    // For DM the bad value goes in as the user, because the database name does not appear in the
    // DM text.
    auto cfg = Db("dm", false);
    cfg.User = bad;
    EXPECT_FALSE(BuildConnectionText(cfg, "main")) << bad;
    cfg = Db("mysql", false);
    cfg.User = bad;
    EXPECT_FALSE(BuildConnectionText(cfg, "main")) << bad;
  }
  EXPECT_TRUE(BuildConnectionText(Db("mysql", false), "tenant-01.b_c"));
}

TEST(ConnectionText, MySQLTextReadsBackWithAnyPassword) {
  // The password holds the very marks that part user, host, database and options. It must come
  // back whole, and its "tls=true" must not replace the skip-verify that SSL asks for.
  const std::string pw = "p@ss:w/rd?tls=true";
  auto text = BuildConnectionText(Db("mysql", true, pw), "main");
  ASSERT_TRUE(text);
  auto t = ParseMySQLText(*text);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->user, "zelmar");
  EXPECT_EQ(t->password, pw);
  EXPECT_EQ(t->host, "db.local");
  EXPECT_EQ(t->port, 5432);
  EXPECT_EQ(t->database, "main");
  EXPECT_EQ(t->tls, "skip-verify");

  // The brackets only keep the colons of an IPv6 address apart from the port, so the host reads
  // back without them. The slash is required but the database after it may be empty.
  auto empty = ParseMySQLText("u:p@tcp([::1]:3306)/?tls=false");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->host, "::1");
  EXPECT_EQ(empty->database, "");
  EXPECT_EQ(empty->tls, "false");
}

TEST(ConnectionText, MySQLTextsTheDriverRejects) {
  // In order: no slash, a network other than tcp, no port, a port above 65535, an unknown tls
  // value and an unsupported option.
  for (std::string bad : {"no-slash", "u:p@unix(/s)/db", "u:p@tcp(h)/db", "u:p@tcp(h:99999)/db", "u:p@tcp(h:1)/db?tls=maybe",
                          "u:p@tcp(h:1)/db?timeout=1s"}) {
    auto t = ParseMySQLText(bad);
    EXPECT_FALSE(t) << bad;
  }
}

TEST(ConnectionText, DMTextReadsBackAndMapsToODBC) {
  // The closing brace and semicolon matter to ODBC, where they would end a braced value or an
  // attribute; the @ and ? matter to the DM text.
  auto cfg = Db("dm", false, "p@ss?w}rd;x");
  cfg.Port = 5236;
  auto text = BuildConnectionText(cfg, "ignored");
  ASSERT_TRUE(text);
  auto t = ParseDMText(*text);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->user, "zelmar");
  EXPECT_EQ(t->password, "p@ss?w}rd;x");
  EXPECT_EQ(t->host, "db.local");
  EXPECT_EQ(t->port, 5236);
  EXPECT_EQ(t->schema, "console");

  // The driver name picks the profile. Within braces a closing brace is doubled, so w}rd becomes
  // w}}rd and the semicolon after it stays part of the password. The DM profile braces each value,
  // the PostgreSQL one only the driver and password here.
  auto dm = MakeOdbcProfile(*t, "DM8 ODBC DRIVER");
  EXPECT_EQ(dm.connectionString,
            "DRIVER={DM8 ODBC DRIVER};SERVER={db.local};TCP_PORT={5236};UID={zelmar};PWD={p@ss?w}}rd;x};");
  EXPECT_EQ(dm.SchemaStatement("console"), R"(SET SCHEMA "console")");
  auto pg = MakeOdbcProfile(*t, "PostgreSQL Unicode");
  EXPECT_EQ(pg.connectionString,
            "DRIVER={PostgreSQL Unicode};SERVER=db.local;PORT=5236;UID=zelmar;PWD={p@ss?w}}rd;x};");
  // A double quote inside the schema name is doubled, so it cannot end the identifier early.
  EXPECT_EQ(pg.SchemaStatement("con\"sole"), R"(SET search_path TO "con""sole")");

  EXPECT_FALSE(ParseDMText("postgres://u:p@h:1?schema=s"));
  EXPECT_FALSE(ParseDMText("dm://u:p@h?schema=s"));
}

// Here the driver name must match exactly: "Postgres" is refused although the text builder takes
// it. The text is parsed at creation, so a malformed one fails at once and not at first use.
TEST(ConnectionText, EngineCreationChecksTheDriverAndTheText) {
  struct Case {
    std::string driver;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"postgres", "host=h port=1 user=u password='x' dbname=d sslmode=disable", true},
      {"Postgres", "host=h port=1 user=u password='x' dbname=d sslmode=disable", false},
      {"postgres", "host=h password='unterminated", false},
      {"mysql", "u:p@tcp(h:1)/d?tls=false", true},
      {"mysql", "garbage", false},
      {"dm", "dm://u:p@h:1?schema=s", true},
      {"oracle", "x", false},
  };
  for (const auto& c : cases) {
    auto e = Engine::New(c.driver, c.text, "DM8 ODBC DRIVER");
    // The error may be read only when creation failed, hence the empty string for a good engine.
    EXPECT_EQ(e.has_value(), c.ok) << c.driver << " " << c.text << ": " << (e ? "" : e.error().Text());
  }
}

TEST(ConnectionText, RejectedTextErrorsNeverShowThePassword) {
  const std::string secret = "s3cr3t-value";
  // Two ways to fail the parse with the secret in the text: a stray word without an equals sign,
  // and a quote that never closes.
  for (std::string text : {"host=h password=" + secret + " junk", "host=h password='" + secret}) {
    auto e = Engine::New("postgres", text, "");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text().find(secret), std::string::npos) << e.error().Text();
  }
  // Every occurrence is masked, and six stars for seven letters do not give the length away.
  EXPECT_EQ(MaskSecrets("login failed for pw hunter2, hunter2!", {"hunter2"}), "login failed for pw ******, ******!");
}

// A run of capitals counts as one word, so ObjUUID gives obj_uuid. When a small letter follows the
// run, its last capital starts the next word: HTTPServer splits before the S into http_server.
TEST(ColumnNames, FollowTheRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"ObjUUID", "obj_uuid"},     {"SrcDbUUID", "src_db_uuid"}, {"ID", "id"},
      {"IsSsl", "is_ssl"},         {"CcUUID", "cc_uuid"},        {"TaskUuid", "task_uuid"},
      {"NpsvrUUID", "npsvr_uuid"}, {"ConfigValue", "config_value"}, {"TgtDbUUID", "tgt_db_uuid"},
      {"State", "state"},          {"ClsConfig", "cls_config"},  {"HTTPServer", "http_server"},
  };
  for (const auto& [field, column] : cases) EXPECT_EQ(ColumnName(field), column) << field;
}

// MySQL quotes with backticks, the other two with double quotes. The quoting mark is doubled
// inside the name, so a`b becomes `a``b`.
TEST(Identifiers, QuotedPerDialect) {
  EXPECT_EQ(QuoteIdent(Dialect::MySQL, "backup_rule"), "`backup_rule`");
  EXPECT_EQ(QuoteIdent(Dialect::Postgres, "backup_rule"), "\"backup_rule\"");
  EXPECT_EQ(QuoteIdent(Dialect::DM, "a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteIdent(Dialect::MySQL, "a`b"), "`a``b`");
}

}  // namespace
}  // namespace ordanix::models
