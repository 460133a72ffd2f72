// Writes the example vokt.toml shipped in the package: every key of the key list
// with its built-in default and a one-line comment. It walks the same list as the
// decoder, so a key added there without a comment here fails the build instead of
// going missing from the example.
//
// Secrets (no built-in value) and defaults that depend on where the executable is
// are written commented out, so that the example loads to exactly the defaults.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/decode.h"
#include "config/fields.h"
#include "vokt_man.h"

namespace {

using ordanix::config::Config;

// Executable directory assumed for the values shown in the example, and also handed to the man
// page so that both documents name the same paths.
constexpr const char* kInstallBin = "/usr/quovantix/halvane/bin";

// One line per key, "section.key".
const std::map<std::string, std::string> kComments = {
    {"cron.enabled", "start the cron controller"},
    {"cron.state_task", "only logged when the cron controller starts"},
    {"cron.state_task_interval", "seconds between two state jobs of one resource"},
    {"cron.state_skip_offline", "mark an unreachable node offline and cut its state jobs short"},
    {"cron.php_path", "directory put in front of PATH to find the php interpreter"},
    {"cron.web_root_dir", "not read"},
    {"cron.endpoint_dir", "the web console's entry directory"},
    {"cron.cron_mode", "\"standalone\", or \"distributed\" for a distributed lock per job"},
    {"cron.max_pool_size", "size of the state-job pool"},
    {"cron.max_start_up_time", "milliseconds over which the first state jobs are spread"},
    {"cron.cron_index_interval", "milliseconds, bound of the pauses between tenant starts"},
    {"cron.distributed_lock", "lock back end in distributed mode: \"redis\" or \"redlock\""},
    {"cron.task_type", "kind of state runner"},
    {"cron.protocol", "scheme of the state runner's HTTP endpoint"},
    {"cron.task_server", "host of the state runner's HTTP endpoint"},
    {"cron.task_port", "port of the state runner's HTTP endpoint"},
    {"cron.task_timeout", "seconds, time-out of the state runner's HTTP endpoint"},
    {"cron.rpc_protocol", "scheme of the calls to nodes"},
    {"api.protocol", "scheme of the console's status endpoints"},
    {"api.server", "host of the console's status endpoints"},
    {"api.port", "port of the console's status endpoints"},
    {"api.timeout", "seconds, client time-out for the status endpoints"},
    {"api.fpm_status_endpoint", "path of the php-fpm status"},
    {"api.resty_status_endpoint", "path of the web server status"},
    {"systemd.ws_name", "not read"},
    {"systemd.proc_name", "not read"},
    {"cfs.mode", "not read"},
    {"cfs.driver", "not read"},
    {"cfs.tls", "not read"},
    {"cfs.tables", "not read"},
    {"cfs.scan_interval", "not read"},
    {"cfs.wait_interval", "not read"},
    {"log.level", "log level (needs a restart)"},
    {"log.path", "log directory (needs a restart)"},
    {"log.archive_dir", "archive directory kept within max_archive_num files"},
    {"log.max_size", "megabytes of ordanix.log before it is rotated (needs a restart)"},
    {"log.log_stdout", "also write log entries to standard output (needs a restart)"},
    {"log.max_archive_num", "most files kept in the archive directory"},
    {"proxy.alive_interval", "not read"},
    {"proxy.max_client_num", "not read"},
    {"servers.hosts", "Redis servers of the \"redlock\" back end (they use redis.port)"},
    {"servers.port", "not read"},
    {"redis.type", "\"node\" (one server) or \"cluster\""},
    {"redis.tls", "connect to Redis with TLS"},
    {"redis.host", "Redis server of type \"node\""},
    {"redis.hosts", "Redis servers of type \"cluster\""},
    {"redis.port", "port of every Redis server"},
    {"redis.user", "Redis user name"},
    {"redis.password", "encrypted Redis password (or REDIS_PROD_PWD in ../etc/.env)"},
    {"redis.idle_conn", "least idle Redis connections kept"},
    {"redis.max_retries", "retries of a failed Redis command"},
    {"redis.ping_timeout", "seconds for the Redis connection check"},
    {"redis.read_write_timeout", "seconds, Redis read time-out"},
    {"db.driver", "\"postgres\", \"mysql\" or \"dm\""},
    {"db.host", "database host"},
    {"db.port", "database port"},
    {"db.plain", "the password is plain text; false: it is decrypted at load"},
    {"db.ssl", "connect to the database with TLS"},
    {"db.user", "database user name"},
    {"db.password", "database password (or DATABASE_PROD_PWD in ../etc/.env)"},
    {"db.db_name", "the console's main database"},
    {"db.schema", "database schema"},
    {"db.max_idle", "idle database connections kept"},
    {"db.max_conn", "open database connections at most"},
    {"db.show_sql", "write SQL statements to db.log"},
    {"db.log_level", "level of the SQL log"},
    {"db.odbc_driver", "ODBC driver name for the \"dm\" driver"},
    {"perfprof.enabled", "serve the profiling endpoint under /debug/prof/"},
    {"perfprof.ip", "listen address of the profiling endpoint"},
    {"perfprof.port", "listen port of the profiling endpoint"},
    {"service.ip", "listen address of the REST API (needs a restart)"},
    {"service.port", "listen port of the REST API (needs a restart)"},
    {"service.read_timeout", "seconds, the REST server's read time-out (needs a restart)"},
    {"service.write_timeout", "not read"},
    {"service.long_write_timeout", "seconds, the REST server's write time-out (needs a restart)"},
    {"service.dialer_timeout", "seconds, connect time-out of the RPC calls (needs a restart)"},
    {"service.max_routine_num", "bound of concurrent node reachability checks"},
    {"service.allowed_origins",
     "origins whose pages may call the REST API from a browser: \"self\" (this host's names and addresses, any "
     "scheme and port), \"scheme://host[:port]\" or a host name or address; no wildcard"},
    {"iaproxy.ip", "host of the IA proxy"},
    {"iaproxy.port", "port of the IA proxy"},
    {"push.enabled", "push the health summary to the Pushgateways"},
    {"push.job_name", "job name at the Pushgateway"},
    {"push.id_name", "name of the grouping label"},
    {"push.metric_name", "name of the pushed metric"},
    {"push.urls", "Pushgateway addresses"},
    {"push.interval", "seconds between two pushes"},
    {"material.s_0", "installation secret: masked key-derivation pass phrase (or S_MATERIAL0 in ../etc/.env)"},
    {"material.s", "installation secret, not read"},
    {"material.sr_length", "length in bytes of the derived key"},
    {"material.sr_iterations", "iterations of the key derivation"},
    {"material.sr_digest_method", "digest of the key derivation"},
    {"material.mask", "installation secret: key-derivation mask (or S_MASK in ../etc/.env)"},
    {"crypt.dek", "installation secret: wrapped data key, base64 (or AES_DEK in ../etc/.env)"},
    {"crypt.kek", "installation secret: wrapped key-encryption key, base64 (or KEK_KEY in ../etc/.env)"},
    {"crypt.aes_mode", "not read"},
    {"crypt.aes_method", "digest used for password decryption"},
};

std::string quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that the bytes of UTF-8 text, 0x80 and above, do not turn negative and pass for
  // control characters below 0x20. They are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Either a section header or a key, in one flat list. A header has only section filled in; a key
// leaves it empty and belongs to the last header before it, so the order of the list carries
// meaning.
struct Entry {
  std::string section;  // empty for a key entry
  std::string key;
  std::string value;  // TOML text
  bool secret = false;
};

// The key list flattened, values as TOML.
struct Collect {
  // Kept in the order of the visit, which becomes the order of sections and keys in the written
  // file.
  std::vector<Entry> entries;
  std::string section_;
  // Adds a header entry that marks where the section starts. The keys that follow do not repeat
  // its name; main puts the two together again as "section.key".
  void section(const char*, const char* key) {
    section_ = key;
    entries.push_back({key, "", "", false});
  }
  // Takes the value as finished TOML text, so each caller has to quote or format it first.
  void add(const char* k, std::string v, bool secret = false) { entries.push_back({"", k, std::move(v), secret}); }
  // A plain overload, which wins over the integer template for bool; otherwise the value would be
  // written as 1 or 0, which TOML does not read as a boolean.
  void field(const char* k, const char*, const bool& v) { add(k, v ? "true" : "false"); }
  // Catches the integer types of the configuration. Widening to 64 bits makes fmt print a number
  // even for a field of a character-sized type, and one format serves them all.
  template <class Int>
  void field(const char* k, const char*, const Int& v) { add(k, fmt::format("{}", static_cast<int64_t>(v))); }
  void field(const char* k, const char*, const std::string& v) { add(k, quote(v)); }
  // Builds a one-line array: two hosts a and b give ["a", "b"], and an empty vector gives [],
  // which is still a valid value.
  void field(const char* k, const char*, const std::vector<std::string>& v) {
    std::string text = "[";
    for (size_t i = 0; i < v.size(); ++i) text += (i ? ", " : "") + quote(v[i]);
    add(k, text + "]");
  }
  // Ignores the value it is given, so whatever the record holds never reaches the example. As the
  // text is the same for both records, a secret is also never taken for a path that follows the
  // executable.
  void secret(const char* k, const char*, const std::string&) { add(k, "\"\"", true); }
};

// Runs the visitor over one record. Two records of the same type are visited in the same order, so
// their lists match entry by entry; main relies on this when it compares them by index.
std::vector<Entry> collect(const Config& c) {
  Collect col;
  ordanix::config::visitFields(c, col);
  return col.entries;
}

}  // namespace

// Returns 2 for wrong usage, 1 for a key and comment mismatch or a failed write, and 0 on success.
// The whole text is built and checked in memory before any output file is opened.
int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT [MANPAGE]\n", argv[0]);
    return 2;
  }
  // Two records built for different executable directories tell which defaults
  // follow the executable.
  const auto installed = collect(ordanix::config::Defaults(kInstallBin));
  // Shares no parent but the root with kInstallBin, so a default made from the directory itself or
  // from one of its parents comes out different too.
  const auto elsewhere = collect(ordanix::config::Defaults("/elsewhere/bin"));

  std::string out =
      "# vokt.toml: the configuration of ordanix, every key with its built-in default.\n"
      "# A key left out takes the same default. Saving the file reloads it.\n"
      "# Lines starting with '#key' have no value of their own here: secrets, to be set\n"
      "# at installation (or in ../etc/.env), and paths that follow the executable.\n";
  std::string section;
  // Collected instead of stopping at the first, so that one run reports every key still lacking a
  // comment.
  std::vector<std::string> missing;
  // Counts the keys that found a comment. If it ends up below the size of kComments, some comments
  // belong to keys that are gone. This needs each key to occur once in the list.
  size_t used = 0;
  for (size_t i = 0; i < installed.size(); ++i) {
    const Entry& e = installed[i];
    if (!e.section.empty()) {
      section = e.section;
      out += "\n[" + section + "]\n";
      // A header has no value or comment of its own, so it must not reach the lookup below.
      continue;
    }
    const std::string name = section + "." + e.key;
    auto comment = kComments.find(name);
    if (comment == kComments.end()) {
      missing.push_back(name);
      continue;
    }
    ++used;
    // Compares the same position in both lists. For example, a path built from the executable's
    // directory starts with /usr/quovantix in one and /elsewhere in the other, while a port number
    // is equal in both.
    const bool followsExe = e.value != elsewhere[i].value;
    out += "# " + comment->second;
    if (followsExe) out += "; the default follows the executable, shown as installed";
    out += "\n";
    // With "#" directly before the key the line is inactive. An active path would pin the value to
    // kInstallBin on every system that loads the example, and an active secret would set an empty
    // string.
    out += (e.secret || followsExe ? "#" : "") + e.key + " = " + e.value + "\n";
  }
  // Checks both directions: keys without a comment and comments without a key. Returning here
  // leaves an existing output file untouched.
  if (!missing.empty() || used != kComments.size()) {
    for (const auto& m : missing) std::fprintf(stderr, "vokt_example: no comment for key %s\n", m.c_str());
    if (used != kComments.size())
      std::fprintf(stderr, "vokt_example: %zu comments name keys that the key list no longer has\n",
                   kComments.size() - used);
    return 1;
  }
  std::FILE* f = std::fopen(argv[1], "w");
  // The order matters: fwrite needs an open file, and fclose is part of the test because buffered
  // data may be written only then, so a full disk can show up as late as that.
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  // The example is already written at this point, so a failure from here on returns 1 but leaves
  // that file in place.
  if (argc == 3) {
    // vokt.toml(5), from the same list and comments.
    std::vector<std::string> problems;
    const std::string page = ordanix::tools::VoktManPage(kComments, kInstallBin, problems);
    // Prints every problem before giving up, and the return comes before MANPAGE is opened, so an
    // earlier page is not truncated by a failed run.
    for (const auto& p : problems) std::fprintf(stderr, "vokt_example: %s\n", p.c_str());
    if (!problems.empty()) return 1;
    std::FILE* m = std::fopen(argv[2], "w");
    // Same checks as for the example: opened, written in full, and closed without an error.
    if (!m || std::fwrite(page.data(), 1, page.size(), m) != page.size() || std::fclose(m) != 0) {
      std::perror(argv[2]);
      return 1;
    }
  }
  return 0;
}
