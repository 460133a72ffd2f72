// vokt.toml(5) from the key list (see vokt_man.h). What the key list cannot say
// is kept here by key: whether a reload applies the key, why a key is read by
// nothing, and a longer word where one line is not enough. A key new to the list
// shows up on the page with its type, default and example comment without an
// entry here.
#include "vokt_man.h"

#include <cstdint>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "config/decode.h"
#include "config/fields.h"

namespace ordanix::tools {

namespace {

using config::Config;

// How a key answers a reload of the file. The page has a fourth wording, "reload: in part", which
// has no value here: such a key stays kNextUse and its entry in kPartly changes the wording. The
// enumerator kRestart is scoped, so it does not clash with the table kRestart below.
enum class Reload { kNextUse, kRestart, kNotRead };

// Keys read once, when the part that uses them starts: a reload changes the record
// but not what already runs.
const std::map<std::string, std::string> kRestart = {
    {"cron.enabled", "the cron controller is started, or not, at start"},
    {"cron.state_task", "logged once when the cron controller starts"},
    {"cron.php_path", "the child environment is built when the cron controller starts"},
    {"cron.cron_mode", "the lock back end is set up when the cron controller starts"},
    {"cron.distributed_lock", "the lock back end is set up when the cron controller starts"},
    {"cron.cron_index_interval", "used while the tenant tasks start"},
    {"servers.hosts", "the lock servers are set up when the cron controller starts"},
    {"redis.type", "the Redis client is made when the cron controller starts"},
    {"redis.tls", "the Redis client is made when the cron controller starts"},
    {"redis.host", "the Redis client is made when the cron controller starts"},
    {"redis.hosts", "the Redis client is made when the cron controller starts"},
    {"redis.port", "the Redis clients are made when the cron controller starts"},
    {"redis.user", "the Redis clients are made when the cron controller starts"},
    {"redis.password", "the Redis clients are made when the cron controller starts"},
    {"redis.idle_conn", "the Redis clients are made when the cron controller starts"},
    {"redis.max_retries", "the Redis clients are made when the cron controller starts"},
    {"redis.ping_timeout", "the Redis clients are made when the cron controller starts"},
    {"redis.read_write_timeout", "the Redis clients are made when the cron controller starts"},
    {"log.level", "the log is opened at start"},
    {"log.path", "the log is opened and the log directory watched from start"},
    {"log.archive_dir", "the archive directory is watched from start"},
    {"log.max_size", "the log is opened at start"},
    {"log.log_stdout", "the log is opened at start"},
    {"perfprof.enabled", "the profiling endpoint is started, or not, at start"},
    {"perfprof.ip", "the profiling endpoint listens from start"},
    {"perfprof.port", "the profiling endpoint listens from start"},
    {"service.ip", "the REST server listens from start"},
    {"service.port", "the REST server listens from start"},
    {"service.read_timeout", "the REST server is set up at start"},
    {"service.long_write_timeout", "the REST server is set up at start"},
    {"service.dialer_timeout", "the RPC transports are made at start"},
    {"service.max_routine_num", "the node-check bound and the RPC transports are set at start"},
    {"push.enabled", "each tenant task adds the push when it starts"},
    {"api.", "the exporter's clients of the status pages are made when the daemon starts"},
    {"push.interval", "each tenant task adds the push when it starts"},
};

// Keys that some engines take at start and others at their next use.
const std::map<std::string, std::string> kPartly = {
    {"db.", "the cron controller (main and tenant databases) and the exporter open theirs when the daemon "
            "starts, so a change reaches them at the next start; the Kubernetes routes open theirs at each "
            "request"},
};

// Why a key is read by nothing.
const std::map<std::string, std::string> kWhyNotRead = {
    {"cron.web_root_dir", "the console's web root is found through cron.endpoint_dir; the key is kept so that "
                          "existing files still load"},
    {"systemd.ws_name", "the exporter watches the unit zqws.service by that fixed name, and the REST API's unit "
                        "routes take the name with each request; kept for existing files"},
    {"systemd.proc_name", "the exporter watches the unit zqproc.service by that fixed name, and the REST API's "
                          "unit routes take the name with each request; kept for existing files"},
    {"cfs.", "the file-system watch this section configured is not part of ordanix; the section is kept so that "
             "existing files still load"},
    {"proxy.", "the proxy this section configured is not part of ordanix; kept for existing files"},
    {"servers.port", "the \"redlock\" servers use redis.port"},
    {"service.write_timeout", "the REST server's write time-out is service.long_write_timeout"},
    {"material.s", "the key derivation uses material.s_0 only; kept for installations that set both"},
    {"crypt.aes_mode", "the mode is always OFB"},
};

// More than the one line of the example, where the operator needs it.
const std::map<std::string, std::string> kMore = {
    {"cron.cron_mode", "In \"distributed\" mode every PHP run and state job first takes a lock in Redis, so that "
                       "of several hosts sharing one console only one runs each job; see cron.distributed_lock "
                       "and ordanix(8), SEVERAL HOSTS. Any other value runs every job on this host."},
    {"cron.distributed_lock", "\"redis\": one lock on the server (or cluster) of the [redis] section. "
                              "\"redlock\": a quorum lock over the servers of servers.hosts, each at redis.port; "
                              "the lock holds while a majority of them answers."},
    {"cron.endpoint_dir", "The console's index.php and its command-line entry are found here; PHP runs and "
                          "state commands start in it. Empty (the default): no PHP job can run."},
    {"cron.task_type", "\"cmd\" runs the console's update-state command; \"http\" calls "
                       "cron.protocol://cron.task_server:cron.task_port instead."},
    {"db.driver", "The console's database engine. See ordanix(8), CONSOLE DATABASE."},
    {"db.host", "Must be set: empty, no database is reached."},
    {"db.password", "Plain text when db.plain is true, otherwise the text ordanix-passwd(8) prints. When "
                    "../etc/.env exists it sets this key (DATABASE_PROD_PWD, else DATABASE_ZELMAR_PWD; empty "
                    "when neither is there)."},
    {"db.plain", "False: db.password is decrypted with the key material at load and at each reload."},
    {"db.db_name", "The main database: it holds the tenant list; each further tenant has a database of its own."},
    {"redis.password", "Decrypted at load when it decrypts (see ordanix-passwd(8)), used as it stands otherwise. "
                       "When ../etc/.env exists it sets this key (REDIS_PROD_PWD; empty when absent)."},
    {"servers.hosts", "Each entry is a host name or address; every server is reached at redis.port. Use an odd "
                      "number (three or five) of independent servers."},
    {"log.level", "-1 debug, 0 info, 1 warn, 2 error, 3 dpanic, 4 panic, 5 fatal."},
    {"service.max_routine_num", "Also bounds the connections of the RPC transports."},
    {"push.metric_name", "The gauge pushed per active node, database and stream rule: 1 available, 0 not."},
    {"material.s_0", "32 printable characters. Set by S_MATERIAL0 when ../etc/.env exists."},
    {"material.mask", "32 printable characters. Set by S_MASK when ../etc/.env holds it."},
    {"crypt.dek", "Base64 of 32 bytes (44 characters). Set by AES_DEK when ../etc/.env exists."},
    {"crypt.kek", "Base64 of 32 bytes (44 characters). Set by KEK_KEY when ../etc/.env exists."},
    {"crypt.aes_method", "\"sha256\" (any other name but \"sha384\" and \"sha512\" counts as it). \"sha384\" and "
                         "\"sha512\" give keys AES refuses: no password then decrypts."},
    {"material.sr_digest_method", "\"sha256\", \"sha384\" or \"sha512\"; any other name is taken as \"sha384\"."},
};

// The overload is picked by the field's declared type; the value is not looked at. The overloads
// have to cover the field types exactly: a plain int or a double would convert equally well to
// several of them, and the call would not compile. A new field type therefore needs its own line
// here.
const char* typeOf(const bool&) { return "flag"; }
const char* typeOf(const int8_t&) { return "integer (8 bits)"; }
const char* typeOf(const int16_t&) { return "integer (16 bits)"; }
const char* typeOf(const int64_t&) { return "integer"; }
const char* typeOf(const std::string&) { return "text"; }
const char* typeOf(const std::vector<std::string>&) { return "list of texts"; }

// Writes a text as it would stand between quotes in the TOML file, with a backslash before each
// quote and backslash: a"b becomes "a\"b". Other characters, control characters among them, pass
// unchanged. An empty text gives "", so an empty default still shows on the page.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A flag matches both this overload and the template below; the non-template one wins, so flags
// print as words and not as 1 or 0.
std::string valueText(const bool& v) { return v ? "true" : "false"; }
template <class Int>
std::string valueText(const Int& v) {
  // int8_t is usually a character type, so it is widened first: the value then prints as a number,
  // -1 as "-1", whatever the width of the field.
  return fmt::format("{}", static_cast<int64_t>(v));
}
std::string valueText(const std::string& v) { return quote(v); }
std::string valueText(const std::vector<std::string>& v) {
  // Gives an array in TOML form: two entries a and b become ["a", "b"], and an empty list becomes
  // []. The separator is put before each entry but the first, so none trails.
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quote(v[i]);
  return out + "]";
}

// One configuration key as the page needs it, already turned into text, so that two sets of
// defaults can be compared without knowing the field types.
struct Key {
  std::string section;
  std::string key;
  std::string type;
  // The default in TOML notation, not yet escaped for roff.
  std::string value;
  // Set for keys reported through Collect::secret(); the page then prints a fixed phrase in place
  // of the value.
  bool secret = false;
};

// The visitor handed to config::visitFields. It flattens the record into a list in visiting order,
// and that order becomes the order of the page.
struct Collect {
  std::vector<Key> keys;
  std::vector<std::string> sections;
  // The section that the next keys belong to. It carries state from one call to the next, so
  // section() has to be called before the fields of that section; a key reported earlier would be
  // filed under the previous section, or under an empty name.
  std::string section_;
  void section(const char*, const char* key) {
    section_ = key;
    sections.push_back(key);
  }
  // A template, so that one method takes every field type; typeOf and valueText then choose by
  // overload. A type without a match in both fails at compile time.
  template <class T>
  void field(const char* k, const char*, const T& v) {
    keys.push_back({section_, k, typeOf(v), valueText(v), false});
  }
  // The value is recorded here just as for a plain field. Keeping it off the page is left to the
  // code that reads the flag.
  void secret(const char* k, const char*, const std::string& v) {
    keys.push_back({section_, k, typeOf(v), valueText(v), true});
  }
};

Collect collect(const Config& c) {
  Collect col;
  config::visitFields(c, col);
  return col;
}

// Text for roff: backslashes escaped, and a line never starts a request.
std::string roff(const std::string& s) {
  // A single backslash would start a roff escape, so it is written as \e, which prints as one
  // backslash.
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\e";
    else out += c;
  }
  // A line that begins with a dot or an apostrophe is taken as a request and would vanish from the
  // page. The zero-width \& in front prevents that: .env becomes \&.env. Only the first character
  // is checked, so a text passed in should be one line.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// A macro argument in double quotes: its own quotes as \(dq.
std::string quotedArg(const std::string& s) {
  // A bare quote would end the argument early. This has to run after roff(), not before: roff()
  // would turn the backslash of \(dq into \e and the page would show the escape as text.
  std::string out;
  for (char c : s) out += c == '"' ? std::string("\\(dq") : std::string(1, c);
  return out;
}

// The entry for `name` ("section.key") or its section ("section.").
const std::string* lookup(const std::map<std::string, std::string>& table, const std::string& name) {
  // The exact name goes first, so an entry for one key overrides the entry for its whole section.
  // The pointer returned refers into the table and stays valid because the tables are constant and
  // live as long as the program.
  if (auto it = table.find(name); it != table.end()) return &it->second;
  // Cuts the name after its first dot, dot included: "db.host" becomes "db.", which finds the
  // section entry in kPartly. For a name without a dot, npos + 1 wraps to 0 and the lookup is made
  // with an empty text, which matches no entry.
  if (auto it = table.find(name.substr(0, name.find('.') + 1)); it != table.end()) return &it->second;
  return nullptr;
}

// Tests the end of the comment, not its middle, so "old port, not read" counts while "not read at
// start" does not. The wording of the example's comments thus decides how the page marks a key;
// changing it there changes the page.
bool saysNotRead(const std::string& comment) {
  return comment == "not read" || comment.ends_with(", not read") || comment.ends_with("; not read");
}

// Already roff, so it is not passed through roff(). The raw string ends at the first closing
// parenthesis followed directly by a quote, so that pair must not occur in the text. In the table
// the columns are separated by tab characters, which must stay tabs. It ends inside the KEYS
// section, where the generated entries follow.
const char* kHead = R"(.TH VOKT.TOML 5 "2027-01-03" "ordanix 0.1.0" "File Formats"
.SH NAME
vokt.toml \- configuration file of ordanix
.SH SYNOPSIS
.I /usr/quovantix/halvane/etc/vokt.toml
.br
.I /usr/quovantix/halvane/etc/.env
.SH DESCRIPTION
.BR ordanix (8)
reads its settings from one TOML file.
With
.B \-c
it reads the file named; otherwise the first
.I vokt.toml
found in
.IR /usr/quovantix/halvane/etc/ ,
in
.I ../etc
beside the executable, and in the working directory.
Without a readable file the daemon does not start (exit status 1).
.PP
Each section below is a TOML table; a key is written as
.I key = value
in its table and named
.I section.key
on this page.
Section and key names are matched without regard to case.
A text is accepted for an integer or a flag when it converts
(\(dq58086\(dq, \(dqtrue\(dq, \(dq1\(dq), a text for a list is split at commas,
and a key left out takes its default.
A value that does not convert leaves its key empty (zero, empty text, false).
.PP
The package's
.I vokt.toml
lists every key with its default, made from the same key list as this page;
secrets and the paths that follow the executable are written there commented out.
.SS Reloads
Saving the file reloads it: the daemon prints
.B Config file changed:
with the path and the record (secrets masked), applies
.I .env
again and decrypts the passwords again.
Most keys take effect at their next use.
Keys marked
.B restart
are read once, when the part that uses them starts: the new value is taken at the
next start of the daemon
.RB ( "ordanix restart" ).
A file that does not parse, or a key file that does not read, keeps the record in use.
.SS The .env file
When
.I ../etc/.env
beside the executable exists, its
.IB NAME = value
lines set these keys, over the file and the defaults, each to the entry's value or,
when the entry is absent, to an empty text:
.TS
l l.
DATABASE_PROD_PWD (when empty: DATABASE_ZELMAR_PWD)	db.password
REDIS_PROD_PWD	redis.password
S_MATERIAL0	material.s_0
AES_DEK	crypt.dek
KEK_KEY	crypt.kek
S_MASK (only when present)	material.mask
.TE
.PP
The process environment overrides nothing.
.SS Secrets
The key material
.RB ( material.s_0 ", " material.mask ", " crypt.kek ", " crypt.dek )
and the installation key file
.I ../etc/.cc
have no built-in value: they are the installation's and must be the ones the
stored passwords were encrypted with.
.BR ordanix\-passwd (8)
encrypts a password with them.
Keep the file readable by its owner only.
.SH KEYS
Each key is given with its type, its default, and how a change takes effect:
.B reload
(at the next use after the file is saved),
.B restart
(at the next start of the daemon), or
.B not read
(the key is read by nothing; it stays part of the file format).
)";

// Starts with a request, which roff sees only at the start of a line; whatever is appended before
// it must therefore end with a newline.
const char* kTail = R"(.SH FILES
.TP
.I /usr/quovantix/halvane/etc/vokt.toml
The configuration.
.TP
.I /usr/quovantix/halvane/etc/.env
Its overrides of the secrets.
.TP
.I /usr/quovantix/halvane/etc/.cc
The installation key file.
.SH SEE ALSO
.BR ordanix (8),
.BR ordanix\-passwd (8),
.BR ordanix\-api (7)
)";

}  // namespace

// Builds the page in one pass over the keys: it settles how a reload affects the key, then the
// default, then writes the tag and the sentences below it. The comments are looked up as
// "section.key". Problems are appended to the list and do not stop the pass, so one run reports
// them all and still returns a whole page.
std::string VoktManPage(const std::map<std::string, std::string>& comments, const std::string& installBin,
                        std::vector<std::string>& problems) {
  const Collect installed = collect(config::Defaults(installBin));
  // The same defaults for a different executable directory. A value that differs between the two
  // lists depends on that directory. The lists are compared by index, so both visits must give the
  // same keys in the same order, and this path must differ from installBin or no such value is
  // noticed.
  const Collect elsewhere = collect(config::Defaults("/elsewhere/bin"));
  std::string out = kHead;
  std::string section;
  for (size_t i = 0; i < installed.keys.size(); ++i) {
    const Key& k = installed.keys[i];
    const std::string name = k.section + "." + k.key;
    // A heading is written when the section changes from one key to the next, so the keys of a
    // section must be adjacent in the list; otherwise its heading would appear twice.
    if (k.section != section) {
      section = k.section;
      out += ".SS [" + section + "]\n";
    }
    auto c = comments.find(name);
    const std::string comment = c == comments.end() ? std::string() : c->second;
    // A comment that is present but empty is reported just like one that is absent.
    if (comment.empty()) problems.push_back("no comment for key " + name);

    Reload reload = Reload::kNextUse;
    const std::string* why = nullptr;
    // The comment alone decides that a key is not read, and this goes before any restart entry.
    // kWhyNotRead supplies only the reason: an entry there has no effect while the comment does
    // not end in one of the accepted forms.
    if (saysNotRead(comment)) {
      reload = Reload::kNotRead;
      why = lookup(kWhyNotRead, name);
      if (!why) problems.push_back("key " + name + " is read by nothing: say why in tools/vokt_man.cpp");
    } else if (lookup(kRestart, name) || comment.find("needs a restart") != std::string::npos) {
      // Either a kRestart entry or the words in the comment are enough. With the words alone there
      // is no reason to print: why stays null and the entry ends after its description.
      reload = Reload::kRestart;
      why = lookup(kRestart, name);
    }

    std::string def;
    // The secret test comes first so that the value of a secret key is not printed, even when it
    // differs between the two lists.
    if (k.secret) def = "no built-in value";
    else if (k.value != elsewhere.keys[i].value)
      def = "beside the executable: " + roff(k.value) + " as installed";
    else def = roff(k.value);

    // kPartly is consulted only for keys that are neither unread nor marked for a restart. A match
    // sets both the wording and the reason, which is printed further down.
    std::string applies;
    if (reload == Reload::kNotRead) applies = "not read";
    else if (reload == Reload::kRestart) applies = "restart";
    else if (const std::string* partly = lookup(kPartly, name)) applies = "reload: in part", why = partly;
    else applies = "reload";

    // The tag holds the whole first line, so the text always starts below it.
    std::string tag = "(" + k.type + (k.secret ? ", secret" : "") + "; default " + def + "; " + applies + ")";
    // .BR sets its arguments in bold and roman by turns and joins them without a space, hence the
    // space inside the quotes. A flag that defaults to false and needs a restart gets the tag
    // (flag; default false; restart).
    out += ".TP\n.BR " + k.key + " \" " + quotedArg(tag) + "\"\n";
    std::string text = comment;
    // The tag already says "restart", so the remark is dropped from the sentence. 18 is the length
    // of the text searched for, leading space included, and has to change with it. "bind port
    // (needs a restart)" ends up as "Bind port."
    if (auto at = text.find(" (needs a restart)"); at != std::string::npos) text.erase(at, 18);
    // The cast is needed because std::toupper is undefined for negative values, which a plain char
    // can hold for bytes outside ASCII.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (reload == Reload::kNotRead) text = "Read by nothing";
    // The full stop is added here, so the example's comments are expected to come without one.
    out += roff(text) + ".\n";
    if (why) {
      std::string w = *why;
      if (reload == Reload::kNotRead) {
        // This reason stands as a sentence of its own and gets a capital; the other two kinds
        // follow a colon and keep their small letter. The change is made on a copy, as the table
        // is constant.
        w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        out += roff(w) + ".\n";
      } else if (reload == Reload::kRestart) {
        out += "Takes effect at the next start: " + roff(w) + ".\n";
      } else {
        // Reached only with a reason from kPartly, since an ordinary kNextUse key leaves why null.
        out += "A reload applies it in part: " + roff(w) + ".\n";
      }
    }
    // Printed whatever the reload state. Unlike the reasons, the kMore entries are complete
    // sentences with their own full stop, so only the newline is added.
    if (const std::string* more = lookup(kMore, name)) out += roff(*more) + "\n";
  }
  out += kTail;
  return out;
}

}  // namespace ordanix::tools
