// Flag registration and parsing for dbknob.
#include "tuner/cli.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <functional>
#include <limits>
#include <ostream>
#include <variant>

#include "build_info.h"
#include "tuner/pg_version.h"
#include "tuner/recommend.h"
#include "tuner/units.h"

namespace ordanix::tuner {
namespace {

#if defined(__linux__)
// Turns the command line into a CommandLine record or an exit status, and builds the version line
// from names fixed at compile time. Flags are registered on a CLI11 app that writes straight into
// the record, except for three numbers, which are first held as text. Validators attached to the
// flags refuse bad values during the parse, so their errors take the same path as unknown flags:
// message, usage, status 2. Only after a successful parse are the three texts converted into the
// options.
constexpr const char* kOs = "linux";
#elif defined(__FreeBSD__)
constexpr const char* kOs = "freebsd";
#elif defined(__APPLE__)
constexpr const char* kOs = "darwin";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The byte order is part of the test, so a big-endian powerpc64 build ends up as "unknown".
constexpr const char* kArch = "ppc64le";
#elif defined(__s390x__)
constexpr const char* kArch = "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#else
constexpr const char* kArch = "unknown";
#endif

// Integers are taken as decimal text and converted here: the parser's own
// conversion wraps "-5" into a huge unsigned number and reads "010" as octal.
template <typename T>
bool ParseDecimal(const std::string& text, T& value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if constexpr (std::is_unsigned_v<T>) {
    // Looking at the first character turns away "-5", "+5" and " 5" for unsigned types.
    if (*begin < '0' || *begin > '9') return false;
  }
  // from_chars reads base 10, so "010" is 10. Comparing with `end` refuses trailing text such as
  // "8x", and a number out of range for T sets `ec`. On failure `value` keeps what it held before.
  auto [at, ec] = std::from_chars(begin, end, value);
  return ec == std::errc{} && at == end;
}

// CLI11 takes an empty string from a validator as acceptance and other text as the error message.
// The number parsed here is thrown away; the flag's text is converted again after the parse.
template <typename T>
CLI::Validator DecimalValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        T value{};
        if (ParseDecimal(text, value)) return {};
        if constexpr (std::is_unsigned_v<T>) {
          return fmt::format("\"{}\" is not a whole number from 0 to {}", text, std::numeric_limits<T>::max());
        } else {
          return fmt::format("\"{}\" is not a whole number from {} to {}", text, std::numeric_limits<T>::min(),
                             std::numeric_limits<T>::max());
        }
      },
      "");
}

// A flag's value the engine would refuse whatever the host: refused here, so that
// every command-line error ends with the usage and status 2. An empty text keeps
// the flag's default.
CLI::Validator Checked(std::function<Status(const std::string&)> check) {
  return CLI::Validator(
      [check = std::move(check)](std::string& text) -> std::string {
        if (text.empty()) return {};
        auto ok = check(text);
        // The sense is turned round here: a successful Status becomes the empty string CLI11
        // expects, a failed one its message.
        return ok ? std::string() : ok.error();
      },
      "");
}

// Checks that the text parses as a size and discards the number, since the option itself keeps the
// text as written.
Status SizeFlag(const std::string& text, std::string_view flag) {
  auto bytes = ParseSize(text, flag);
  if (!bytes) return std::unexpected(bytes.error());
  return {};
}

}  // namespace

std::string VersionLine() { return fmt::format("dbknob {} ({} {})", ordanix::build::kVersion, kOs, kArch); }

std::variant<CommandLine, int> ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                                std::ostream& err) {
  CommandLine cl;
  // The options below are bound to members of `cl` by reference, so `cl` must stay in place until
  // the parse is over.
  Options& o = cl.options;
  // These defaults are shown in the help and are converted at the end even when the flag is not
  // given. They must therefore be valid decimal text, and they replace whatever defaults Options
  // has for the three members.
  std::string cpus = "0";
  std::string max_conns = "0";
  std::string max_bg_workers = "16";

  CLI::App app{"dbknob recommends PostgreSQL settings for this host and writes them into postgresql.conf.",
               "dbknob"};
  // A flag given twice takes its last value, so that a wrapper script's
  // defaults can be overridden on the command line.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--memory", o.memory,
                 "Amount of memory to base recommendations on in the PostgreSQL format <int value><units>, e.g., "
                 "4GB. Default is to use all memory")
      ->check(Checked([](const std::string& t) { return SizeFlag(t, "--memory"); }));
  // The bound variable is a string, so type_name is needed for the help to show a number type
  // instead of text.
  app.add_option("--cpus", cpus, "Number of CPU cores to base recommendations on. Default is equal to number of cores")
      ->type_name("UINT")
      ->capture_default_str()
      ->check(DecimalValidator<unsigned>());
  app.add_option("--pg-version", o.pg_version,
                 "Major version of PostgreSQL to base recommendations on. Default is determined via pg_config. "
                 "Valid values: " +
                     SupportedVersionList())
      ->check(Checked([](const std::string& t) -> Status {
        if (auto v = ParseVersionFlag(t); !v) return std::unexpected(v.error());
        return {};
      }));
  app.add_option("--wal-disk-size", o.wal_disk_size,
                 "Size of the disk where the write-ahead log resides, in the PostgreSQL format <int value><units>, "
                 "e.g., 4GB. Giving it helps tune the write-ahead log's size")
      ->check(Checked([](const std::string& t) -> Status {
        // The size must parse before its amount can be judged, so a malformed text returns the
        // parse error and CheckWalDisk is not reached.
        auto bytes = ParseSize(t, "--wal-disk-size");
        if (!bytes) return std::unexpected(bytes.error());
        return CheckWalDisk(*bytes);
      }));
  app.add_option("--max-conns", max_conns,
                 "Max number of connections for the database. Default is equal to our best recommendation")
      ->type_name("UINT")
      ->capture_default_str()
      ->check(DecimalValidator<std::uint64_t>())
      ->check(Checked([](const std::string& t) {
        std::uint64_t n = 0;
        ParseDecimal(t, n);  // the check before has accepted it
        return CheckMaxConnections(n);
      }));
  app.add_option("--max-bg-workers", max_bg_workers, "Max number of background workers")
      ->type_name("INT")
      ->capture_default_str()
      ->check(DecimalValidator<int>())
      ->check(Checked([](const std::string& t) {
        // The type is signed, so "-1" passes the decimal check and it is CheckBackgroundWorkers
        // that decides about it.
        int n = 0;
        ParseDecimal(t, n);
        return CheckBackgroundWorkers(n);
      }));
  app.add_option("--conf-path", o.conf_path, "Path to postgresql.conf. If blank, heuristics will be used to find it");
  app.add_option("--out-path", o.out_path,
                 "Path to write the new configuration file. If blank, will use the same file that is read from");
  app.add_option("--pg-config", o.pg_config, "Path to the pg_config binary")->capture_default_str();
  app.add_flag("--yes", o.yes, "Answer 'yes' to every prompt");
  app.add_flag("--quiet", o.quiet, "Show only the total recommendations at the end");
  app.add_flag("--color", o.color, "Use color in output (works best on dark terminals)");
  app.add_flag("--dry-run", o.dry_run, "Whether to just show the changes without overwriting the configuration file");
  app.add_flag("--restore", o.restore, "Whether to restore a previously made conf file backup");
  // This only records the request. Parsing goes on, so a bad value beside --version still ends
  // with status 2.
  app.add_flag("--version", cl.version, "Show the version of this tool");

  // Arguments that are no flag are reported below, in the order given (the
  // parser's own message lists them backwards).
  app.allow_extras();
  try {
    // CallForHelp derives from ParseError, so its handler has to stand first; otherwise --help
    // would be reported as an error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "dbknob: " << e.what() << "\n" << app.help();
    return kExitUsage;
  }
  // Because extras are allowed, an unknown flag does not throw. It is collected by the parser and
  // has to be turned into a usage error here.
  if (const auto extra = app.remaining(); !extra.empty()) {
    std::string list;
    for (const auto& a : extra) list += (list.empty() ? "" : " ") + a;
    err << "dbknob: " << (extra.size() > 1 ? "The following arguments were not expected: "
                                           : "The following argument was not expected: ")
        << list << "\n"
        << app.help();
    return kExitUsage;
  }
  // The validators have accepted these already.
  ParseDecimal(cpus, o.cpus);
  // T is deduced from the option member, so each member's type must match the one its validator
  // uses. The result is not tested here, and a failed conversion would leave the member unchanged.
  ParseDecimal(max_conns, o.max_conns);
  ParseDecimal(max_bg_workers, o.max_bg_workers);
  return cl;
}

}  // namespace ordanix::tuner
