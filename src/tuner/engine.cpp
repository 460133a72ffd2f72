// The tuning and restore flows: inputs, questions, backup and write.
#include "tuner/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <istream>
#include <ostream>

#include "tuner/conf_file.h"
#include "tuner/file_ops.h"
#include "tuner/host.h"
#include "tuner/locate.h"
#include "tuner/pg_version.h"
#include "tuner/recommend.h"
#include "tuner/units.h"

namespace ordanix::tuner {
namespace {

// Drives one tuning or restore run from the options to an exit status. Run builds a Session, whose
// Main picks Tune or Restore and turns a failed Status into an error line and a failing code.
// Tuning goes from flag checks through finding and reading the file to recommendations, questions,
// edits on an in-memory ConfFile and finally Replace; restoring lets a backup be picked and ends
// in the same Replace. Asker owns the question loops and Style colours what is printed. Outside a
// dry run the target is checked before recommendations or backups are offered, and an existing
// file is backed up before it is replaced.
constexpr std::uint64_t kServerDefaultConnections = 100;
// PostgreSQL's built-in shared_buffers, 134217728 bytes. Tune falls back on it, as on the 100
// connections above, when the file gives no usable value.
constexpr std::uint64_t kServerDefaultSharedBuffers = 128ull * 1024 * 1024;

// ANSI styling, or none.
struct Style {
  bool on = false;
  // With styling off the text comes back unchanged, so callers need no branch of their own.
  std::string Paint(std::string_view code, std::string_view text) const {
    if (!on) return std::string(text);
    return fmt::format("\033[{}m{}\033[0m", code, text);
  }
  std::string Title(std::string_view t) const { return Paint("1;36", t); }
  std::string Old(std::string_view t) const { return Paint("31", t); }
  std::string New(std::string_view t) const { return Paint("32", t); }
  std::string Warn(std::string_view t) const { return Paint("33", t); }
};

// Questions on the output stream, answers from the input stream; input that
// ends before an answer is a failure.
class Asker {
 public:
  Asker(std::istream& in, std::ostream& out, bool yes) : in_(in), out_(out), yes_(yes) {}

  // Loops until the answer is y, yes, n or no, whatever its letter case; an empty line is asked
  // again rather than taken as a default. The end of the input leaves the loop with an error.
  Result<bool> YesNo(std::string_view question) {
    for (;;) {
      out_ << question << " [(y)es/(n)o]: ";
      // The question is printed even when --yes answers it, so the output still shows what was
      // agreed to.
      if (yes_) {
        out_ << "yes\n";
        return true;
      }
      // The prompt ends without a newline, so it has to be flushed to be visible before the read
      // blocks.
      out_.flush();
      auto line = ReadLine();
      if (!line) return std::unexpected(line.error());
      std::string a = Lower(*line);
      if (a == "y" || a == "yes") return true;
      if (a == "n" || a == "no") return false;
      out_ << "Please answer yes or no.\n";
    }
  }

  // A number between 1 and `count`.
  Result<std::size_t> Choose(std::string_view question, std::size_t count) {
    // This loop does not look at yes_, so callers settle the --yes case themselves: LocateConf
    // fails with the list, and Restore takes backup 1.
    for (;;) {
      out_ << question << " [1-" << count << "]: ";
      out_.flush();
      auto line = ReadLine();
      if (!line) return std::unexpected(line.error());
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), n);
      // The whole line must be the number. With a count of 3, "2" is accepted, while "2x" stops
      // short of the end, "0" and "4" are out of range, and an empty or overflowing line sets ec.
      if (ec == std::errc{} && end == line->data() + line->size() && n >= 1 && n <= count) return n;
      out_ << "Please give a number from 1 to " << count << ".\n";
    }
  }

 private:
  // Strips blanks on both sides and the carriage return of a CRLF ending. A line of blanks becomes
  // an empty string, which both question loops reject.
  Result<std::string> ReadLine() {
    std::string line;
    // A last line without a newline still counts as read; getline fails once nothing is left.
    if (!std::getline(in_, line)) {
      out_ << "\n";
      return Fail("the input ended before every question was answered; nothing was written");
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : line.substr(start);
  }

  static std::string Lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }

  std::istream& in_;
  std::ostream& out_;
  bool yes_;
};

// Keeps references to the options and streams, which must outlive it. Its Asker writes to the same
// output stream, so questions and reports stay in order.
class Session {
 public:
  Session(const Options& o, std::istream& in, std::ostream& out, std::ostream& err, Terminal t)
      : opts_(o), out_(out), err_(err), term_(t), style_{o.color && t.output}, ask_(in, out, o.yes) {}

  int Main() {
    Status s = opts_.restore ? Restore() : Tune();
    if (!s) {
      // Pushes pending normal output out first, so that the error follows it when both streams go
      // to the same place.
      out_.flush();
      err_ << "dbknob: " << s.error() << "\n";
      return kExitFailure;
    }
    return kExitOk;
  }

 private:
  // Informational text, silenced by --quiet.
  template <typename... Args>
  void Say(fmt::format_string<Args...> format, Args&&... args) {
    if (!opts_.quiet) out_ << fmt::format(format, std::forward<Args>(args)...);
  }

  // Tries --conf-path, then PGDATA, then the general search. A path given by flag is returned
  // without a look at the disk, which lets Restore name a file that no longer exists; Tune finds
  // out when it reads it.
  Result<std::string> LocateConf() {
    if (!opts_.conf_path.empty()) return opts_.conf_path;
    // The cluster PGDATA names is the one to tune, whatever else is installed.
    if (const char* pgdata = std::getenv("PGDATA"); pgdata != nullptr && *pgdata != '\0') {
      auto own = FindCandidates({std::string(pgdata) + "/postgresql.conf"});
      // An empty result is not an error here: the general search below takes over.
      if (!own.empty()) {
        Say("Using postgresql.conf at {}\n", own.front());
        return own.front();
      }
    }
    auto patterns = SearchPatterns(opts_.pg_config);
    auto found = FindCandidates(patterns);
    if (found.empty()) {
      std::string looked;
      for (const auto& p : patterns) looked += "\n  " + p;
      return Fail("no postgresql.conf found; give --conf-path. Looked in:{}", looked);
    }
    if (found.size() == 1) {
      Say("Using postgresql.conf at {}\n", found.front());
      return found.front();
    }
    std::string list;
    // Numbered from 1 to match what Choose accepts; the answer is turned back into an index by
    // subtracting 1.
    for (std::size_t i = 0; i < found.size(); ++i) list += fmt::format("\n  {}) {}", i + 1, found[i]);
    // Choosing takes a person who sees the list and can reply, so both streams must be terminals.
    // --yes cannot decide either, since no candidate is a natural default.
    if (opts_.yes || !term_.input || !term_.output) {
      return Fail("several configuration files were found; choose one with --conf-path:{}", list);
    }
    out_ << "Several configuration files were found:" << list << "\n";
    auto n = ask_.Choose("Which one should be tuned?", found.size());
    if (!n) return std::unexpected(n.error());
    return found[*n - 1];
  }

  // The flag wins over asking pg_config, so a run with --pg-version does not depend on detection.
  Result<PgVersion> Version() {
    if (!opts_.pg_version.empty()) return ParseVersionFlag(opts_.pg_version);
    return DetectVersion(opts_.pg_config);
  }

  // The file a write goes to and whose owner, mode and content it must respect.
  struct Target {
    std::string path;
    std::optional<FileInfo> existing;  // nothing: a new file
  };

  // Without --out-path the target is the file that was read. Otherwise it is an existing file,
  // whose owner and mode will be kept, or a new one, marked by an empty info.
  Result<Target> WriteTarget(const FileContent& conf) {
    if (opts_.out_path.empty()) return Target{conf.path, conf.info};
    auto path = ResolveWriteTarget(opts_.out_path);
    if (!path) return std::unexpected(path.error());
    // Both paths have been through ResolveWriteTarget, so an --out-path that reaches the source
    // through a symbolic link is recognised as the same file, and Tune then has Replace compare
    // its contents.
    if (*path == conf.path) return Target{conf.path, conf.info};
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail("cannot look at {}: {}", opts_.out_path, std::strerror(errno));
      return Target{*path, std::nullopt};
    }
    auto existing = ReadConfFile(*path);
    if (!existing) return std::unexpected(existing.error());
    return Target{*path, existing->info};
  }

  // Finds permission problems early. CheckWritable covers both an existing file and its directory;
  // for a new file the directory alone matters.
  Status CheckTarget(const Target& t) {
    if (t.existing) return CheckWritable(t.path);
    std::size_t slash = t.path.find_last_of('/');
    // For /out.conf the slash is at index 0 and the directory is "/", not an empty string;
    // /srv/pg/out.conf gives /srv/pg.
    std::string dir = slash == 0 || slash == std::string::npos ? std::string("/") : t.path.substr(0, slash);
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return Fail("cannot create {}: {}", t.path, std::strerror(errno));
    }
    return {};
  }

  // Settings in postgresql.auto.conf (ALTER SYSTEM) win over this file.
  void WarnAutoConf(const std::string& conf_path, const std::vector<Group>& groups) {
    auto auto_conf = ReadConfFile(conf_path.substr(0, conf_path.find_last_of('/')) + "/postgresql.auto.conf");
    // These warnings are advice, so a file that is absent or cannot be read ends the check without
    // failing the run.
    if (!auto_conf) return;
    ConfFile overrides(auto_conf->bytes);
    for (const Group& g : groups) {
      for (const Recommendation& r : g.settings) {
        if (overrides.Current(r.name)) {
          err_ << style_.Warn(fmt::format("warning: {} sets {}, which overrides the value written here\n",
                                          auto_conf->path, r.name));
        }
      }
    }
  }

  // pg_config may belong to another installation than the cluster (client
  // libraries of a newer release, say): the data directory knows its version.
  void WarnVersionMismatch(const FileContent& conf_file, const PgVersion& version) {
    std::string dir = conf_file.path.substr(0, conf_file.path.find_last_of('/'));
    // The configuration may live apart from the data, so a data_directory setting replaces the
    // guess that both share a directory.
    if (auto data = ConfFile(conf_file.bytes).Current("data_directory")) dir = Unquote(*data);
    auto marker = ReadConfFile(dir + "/PG_VERSION");
    if (!marker) return;
    // PG_VERSION holds a short text and a newline: "15\n" is cut to "15" before the comparison.
    std::string text = marker->bytes.substr(0, marker->bytes.find_first_of("\r\n"));
    if (text.empty() || text == version.text) return;
    err_ << style_.Warn(fmt::format("warning: the data directory {} is of PostgreSQL {}, but the recommendations are "
                                    "for {}; give --pg-version {} if that is the server's version\n",
                                    dir, text, version.text, text));
  }

  // A file included after the line a setting was written on overrides it
  // (Debian's clusters end with include_dir 'conf.d', for one).
  void WarnIncludes(const std::string& conf_path, const ConfFile& conf,
                    const std::vector<std::pair<std::string, std::size_t>>& written) {
    std::string dir = conf_path.substr(0, conf_path.find_last_of('/'));
    for (const auto& [line, inc] : conf.Includes()) {
      // A relative include is taken from the directory of the configuration file, as the server
      // does.
      std::string target = !inc.path.empty() && inc.path.front() == '/' ? inc.path : dir + "/" + inc.path;
      std::vector<std::string> files;
      if (inc.kind == "include_dir") {
        files = FindCandidates({target + "/*.conf"});
      } else {
        files.push_back(target);
      }
      for (const std::string& file : files) {
        auto included = ReadConfFile(file);
        if (!included) continue;
        ConfFile settings(included->bytes);
        for (const auto& [name, at] : written) {
          if (at < line && settings.Current(name)) {
            err_ << style_.Warn(fmt::format("warning: {} (included at line {}) sets {} again; the server will use "
                                            "that value, not the one written here\n",
                                            included->path, line + 1, name));
          }
        }
      }
    }
  }

  void ShowGroup(const Group& g, const ConfFile& conf) {
    out_ << "\n" << style_.Title(g.title) << "\n";
    std::size_t width = 0;
    // The longest name in the group sets the column width, so the values line up.
    for (const auto& r : g.settings) width = std::max(width, r.name.size());
    for (const auto& r : g.settings) {
      std::string current = conf.Current(r.name).value_or("(not set)");
      // The current value is padded to 12 characters before it is coloured; padding afterwards
      // would count the escape codes as text.
      out_ << fmt::format("  {:<{}}  current: ", r.name, width) << style_.Old(fmt::format("{:<12}", current))
           << "  recommended: " << style_.New(r.value) << "\n";
    }
  }

  // A setting missing from the file counts as a change, even if the server's default would equal
  // the recommendation.
  static bool GroupUnchanged(const Group& g, const ConfFile& conf) {
    return std::all_of(g.settings.begin(), g.settings.end(), [&](const Recommendation& r) {
      auto current = conf.Current(r.name);
      return current && SameValue(r, *current);
    });
  }

  // Works in a fixed order: flags, then files and permissions, then questions, then the write. The
  // edits stay in conf until Replace, so an early return leaves the disk untouched.
  Status Tune() {
    // An absent flag becomes 0, which further down means that the host's memory is measured
    // instead.
    auto memory_flag = opts_.memory.empty() ? Result<std::uint64_t>(0) : ParseSize(opts_.memory, "--memory");
    if (!memory_flag) return std::unexpected(memory_flag.error());
    std::optional<std::uint64_t> wal_disk;
    if (!opts_.wal_disk_size.empty()) {
      auto d = ParseSize(opts_.wal_disk_size, "--wal-disk-size");
      if (!d) return std::unexpected(d.error());
      wal_disk = *d;
    }
    if (!opts_.pg_version.empty()) {
      // Parsed here just to reject a bad value before the file search; Version parses it again for
      // use.
      if (auto v = ParseVersionFlag(opts_.pg_version); !v) return std::unexpected(v.error());
    }
    if (!opts_.profile.empty()) return Fail("unknown tuning profile \"{}\"", opts_.profile);

    auto conf_path = LocateConf();
    if (!conf_path) return std::unexpected(conf_path.error());
    auto conf_file = ReadConfFile(*conf_path);
    if (!conf_file) return std::unexpected(conf_file.error());
    auto target = WriteTarget(*conf_file);
    if (!target) return std::unexpected(target.error());
    // Fail before any question is asked, not after.
    if (!opts_.dry_run) {
      if (auto s = CheckTarget(*target); !s) return s;
    }

    auto version = Version();
    if (!version) return std::unexpected(version.error());
    TuneInputs in;
    in.version = *version;
    if (*memory_flag > 0) {
      // An explicit size replaces the measurement, so HostMemory is not called and cannot fail the
      // run.
      in.memory = *memory_flag;
    } else {
      auto m = HostMemory();
      if (!m) return std::unexpected(m.error());
      in.memory = *m;
    }
    // 0 is the option's default and stands for counting the CPUs.
    in.cpus = opts_.cpus > 0 ? opts_.cpus : AvailableCpus();
    in.max_connections = opts_.max_conns;
    in.max_background_workers = opts_.max_bg_workers;
    in.wal_disk = wal_disk;
    auto groups = Recommend(in);
    if (!groups) return std::unexpected(groups.error());

    Say("Tuning {} for PostgreSQL {} with {} of memory and {} CPU{}\n", conf_file->path, version->text,
        HumanSize(in.memory), in.cpus, in.cpus == 1 ? "" : "s");
    WarnAutoConf(conf_file->path, *groups);
    WarnVersionMismatch(*conf_file, *version);

    ConfFile conf(conf_file->bytes);
    std::vector<Recommendation> accepted;
    for (Group& g : *groups) {
      // accepted holds groups already visited, so this relies on the group with max_connections
      // coming before Memory in the list from Recommend. The write-ahead log test below depends on
      // Memory in the same way.
      if (g.title == "Memory" && !Accepted(accepted, "max_connections")) {
        // Connections were declined (or already right): share work memory
        // among the connections the file keeps.
        std::uint64_t keep = kServerDefaultConnections;
        if (auto cur = conf.Current("max_connections")) {
          auto u = Unquote(*cur);
          // from_chars leaves keep alone when the text is not a number or does not fit, so the
          // default of 100 then applies.
          std::from_chars(u.data(), u.data() + u.size(), keep);
        }
        for (auto& r : g.settings) {
          if (r.name == "work_mem") r.value = *WorkMemFor(in, keep);
        }
      }
      if (g.title == "Write-ahead log" && !Accepted(accepted, "shared_buffers")) {
        // Memory was declined (or already right): wal_buffers follows the
        // shared_buffers the file keeps (the server's default when it sets none).
        std::uint64_t shared = kServerDefaultSharedBuffers;
        if (auto cur = conf.Current("shared_buffers")) {
          // PostgreSQL counts a shared_buffers without a unit in 8 kB blocks, hence the 8 * 1024:
          // 16384 means 128 MB. A value that cannot be parsed leaves the default.
          if (auto bytes = ParseSettingSize(Unquote(*cur), 8 * 1024)) shared = *bytes;
        }
        for (auto& r : g.settings) {
          if (r.name == "wal_buffers") r.value = *WalBuffersFor(in, shared);
        }
      }
      if (opts_.quiet) {
        // Quiet mode takes the group whole, unchanged settings included; the filter after the loop
        // drops those, and one question covers the rest.
        accepted.insert(accepted.end(), g.settings.begin(), g.settings.end());
        continue;
      }
      ShowGroup(g, conf);
      if (GroupUnchanged(g, conf)) {
        out_ << "  These settings are already at the recommended values.\n";
        // The group stays out of accepted, so later groups are computed from the values in the
        // file, which match the recommendation anyway.
        continue;
      }
      auto ok = ask_.YesNo("Use these recommendations?");
      if (!ok) return std::unexpected(ok.error());
      // Consent is per group: a refusal drops its settings and the loop goes on to the next group.
      if (*ok) accepted.insert(accepted.end(), g.settings.begin(), g.settings.end());
    }

    std::vector<Recommendation> changes;
    for (const auto& r : accepted) {
      auto current = conf.Current(r.name);
      // An accepted group may mix changed and matching settings. If three of its four settings
      // already match, one line is written.
      if (!current || !SameValue(r, *current)) changes.push_back(r);
    }
    if (changes.empty()) {
      out_ << "\nNothing to change: " << conf_file->path << " is left as it is.\n";
      return {};
    }
    out_ << (opts_.quiet ? "" : "\n") << style_.Title(fmt::format("Settings to write ({}):", changes.size())) << "\n";
    std::vector<std::pair<std::string, std::size_t>> written;
    for (const auto& r : changes) {
      // Set reports where the setting landed, which WarnIncludes compares with the include lines;
      // the edits therefore come before that check.
      written.emplace_back(r.name, conf.Set(r.name, r.value));
      out_ << "  " << r.name << " = " << style_.New(r.value) << "\n";
    }
    WarnIncludes(conf_file->path, conf, written);
    // Without --quiet, consent was given group by group, and with --yes it was given on the
    // command line.
    if (opts_.quiet && !opts_.yes) {
      auto ok = ask_.YesNo("Write these settings?");
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) {
        out_ << "Nothing was written.\n";
        return {};
      }
    }
    std::string bytes = conf.Render();

    if (opts_.dry_run) {
      out_ << "\nDry run: " << target->path << " would change as follows; nothing was written.\n";
      for (const auto& c : conf.Changes()) {
        // A line that is new to the file has no earlier text, so it gets a plus line alone.
        if (c.before) out_ << fmt::format("  line {}: ", c.line) << style_.Old("- " + *c.before) << "\n";
        out_ << fmt::format("  line {}: ", c.line) << style_.New("+ " + c.after) << "\n";
      }
      return {};
    }
    // A new output file gets the mode of the file read, and its owner when we
    // may give it; otherwise it is ours, which is what an unprivileged user
    // writing a copy expects.
    FileInfo new_owner = conf_file->info;
    if (::geteuid() != 0) {
      new_owner.uid = ::geteuid();
      new_owner.gid = ::getegid();
    }
    // The read content is passed along when source and target are one file. A different output
    // file was not the basis of the new bytes, so its contents are not compared with them.
    return Replace(*target, bytes, new_owner, target->path == conf_file->path ? &*conf_file : nullptr);
  }

  static bool Accepted(const std::vector<Recommendation>& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const Recommendation& r) { return r.name == name; });
  }

  // Backs up what is there, then replaces it. `read` is the content the new
  // bytes were made from, when it is this same file.
  Status Replace(const Target& t, const std::string& bytes, const FileInfo& fallback_owner, const FileContent* read) {
    FileInfo owner = fallback_owner;
    std::optional<FileInfo> expect;
    if (t.existing) {
      // Read again because answering the questions may have taken long; the backup then holds what
      // is on disk now.
      auto current = ReadConfFile(t.path);
      if (!current) return std::unexpected(current.error());
      if (read != nullptr && current->bytes != read->bytes) {
        return Fail("{} changed while dbknob was running; nothing was written", t.path);
      }
      // An existing file keeps its own owner and mode; the fallback serves a target that does not
      // exist yet.
      owner = current->info;
      // Taken from this second read, so WriteAtomically can notice a change made after the
      // comparison above, for example while the backup was written.
      expect = current->info;
      auto backup = MakeBackup(t.path, current->bytes, current->info);
      if (!backup) return std::unexpected(backup.error());
      // Said in every mode, --quiet too: it is where to look to undo the write.
      out_ << fmt::format("Saved a backup of {} as {}\n", t.path, backup->path);
    }
    if (auto s = WriteAtomically(t.path, bytes, owner, expect); !s) return s;
    out_ << fmt::format("Wrote {}\n", t.path);
    return {};
  }

  // Lists the backups newest first, reads the chosen one and passes its bytes to Replace. The
  // version being replaced is backed up in turn, so a restore can be undone by another restore.
  Status Restore() {
    // --out-path names the file to restore directly and skips the search.
    auto conf_path = opts_.out_path.empty() ? LocateConf() : Result<std::string>(opts_.out_path);
    if (!conf_path) return std::unexpected(conf_path.error());
    auto path = ResolveWriteTarget(*conf_path);
    if (!path) return std::unexpected(path.error());
    // A configuration file that was lost can be brought back too.
    std::optional<FileContent> current;
    struct stat st;
    // Just a missing file is allowed through; another stat error goes to ReadConfFile, which
    // reports it.
    if (::stat(path->c_str(), &st) == 0 || errno != ENOENT) {
      auto read = ReadConfFile(*path);
      if (!read) return std::unexpected(read.error());
      current = std::move(*read);
    }
    Target target{*path, current ? std::optional<FileInfo>(current->info) : std::nullopt};
    if (!opts_.dry_run) {
      if (auto s = CheckTarget(target); !s) return s;
    }
    auto backups = ListBackups(*path);
    if (!backups) return std::unexpected(backups.error());
    if (backups->empty()) return Fail("no backups of {} in {}", *path, BackupDirFor(*path));
    out_ << "Backups of " << *path << ", newest first:\n";
    for (std::size_t i = 0; i < backups->size(); ++i) {
      const Backup& b = (*backups)[i];
      std::time_t t = std::chrono::system_clock::to_time_t(b.time);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char when[32];
      std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", &tm);
      out_ << fmt::format("  {}) {}  {}\n", i + 1, when, b.path);
    }
    // Number 1 is the newest backup, which is what --yes restores.
    std::size_t choice = 1;
    if (!opts_.yes) {
      auto n = ask_.Choose("Which backup should be restored?", backups->size());
      if (!n) return std::unexpected(n.error());
      choice = *n;
    }
    const Backup& chosen = (*backups)[choice - 1];
    auto saved = ReadConfFile(chosen.path);
    if (!saved) return std::unexpected(saved.error());
    // Stopping here avoids a needless backup and write when the contents already match; owner and
    // mode are not compared.
    if (current && saved->bytes == current->bytes) {
      out_ << *path << " is already identical to " << chosen.path << "; nothing to restore.\n";
      return {};
    }
    if (opts_.dry_run) {
      out_ << "Dry run: " << *path << " would be replaced by " << chosen.path << "; nothing was written.\n";
      return {};
    }
    // The file keeps its owner and mode; a lost one gets those of its backup,
    // which are the original's.
    if (auto s = Replace(target, saved->bytes, saved->info, current ? &*current : nullptr); !s) return s;
    out_ << "Restored " << *path << " from " << chosen.path << "\n";
    return {};
  }

  const Options& opts_;
  std::ostream& out_;
  std::ostream& err_;
  Terminal term_;
  Style style_;
  Asker ask_;
};

}  // namespace

// The session lives on this stack frame, so the references it keeps stay valid until Main has
// returned.
int Run(const Options& options, std::istream& in, std::ostream& out, std::ostream& err, Terminal terminal) {
  Session session(options, in, out, err, terminal);
  return session.Main();
}

}  // namespace ordanix::tuner
