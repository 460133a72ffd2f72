// Configuration file search.
#include "tuner/locate.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "tuner/pg_version.h"

namespace ordanix::tuner {

// Builds an ordered list of glob patterns from the environment, built-in paths and pg_config, then
// expands it into distinct regular files. Pattern order carries through to the result, so earlier
// places come first. A failing pg_config only drops its own pattern.
std::vector<std::string> SearchPatterns(const std::string& pg_config) {
  std::vector<std::string> patterns;
  if (const char* pgdata = std::getenv("PGDATA"); pgdata != nullptr && *pgdata != '\0') {
    patterns.push_back(std::string(pgdata) + "/postgresql.conf");
  }
  // Set but empty still counts as set: the built-in paths are then skipped and only the PGDATA
  // pattern, if there is one, remains.
  if (const char* custom = std::getenv("DBKNOB_CONF_SEARCH"); custom != nullptr) {
    std::string list = custom;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t colon = list.find(':', start);
      if (colon == std::string::npos) colon = list.size();
      // Empty items are skipped, so "a::b" gives "a" and "b".
      if (colon > start) patterns.push_back(list.substr(start, colon - start));
      start = colon + 1;
    }
    return patterns;
  }
  for (const char* p : {"/etc/postgresql/*/*/postgresql.conf", "/var/lib/pgsql/data/postgresql.conf",
                        "/var/lib/pgsql/*/data/postgresql.conf", "/var/lib/postgresql/data/postgresql.conf",
                        "/var/lib/postgres/data/postgresql.conf", "/usr/local/pgsql/data/postgresql.conf"}) {
    patterns.emplace_back(p);
  }
  if (auto sysconf = QueryPgConfig(pg_config, "sysconfdir"); sysconf && !sysconf->empty()) {
    patterns.push_back(*sysconf + "/postgresql.conf");
  }
  return patterns;
}

std::vector<std::string> FindCandidates(const std::vector<std::string>& patterns) {
  std::vector<std::string> found;
  for (const std::string& pattern : patterns) {
    glob_t g{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      std::vector<std::string> matches(g.gl_pathv, g.gl_pathv + g.gl_pathc);
      // Sorting within one pattern makes the order repeatable without disturbing the priority
      // between patterns.
      std::sort(matches.begin(), matches.end());
      for (const std::string& m : matches) {
        struct stat st;
        if (::stat(m.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(m.c_str(), nullptr), &std::free);
        std::string path = real ? std::string(real.get()) : m;
        // Compared after links are resolved, so a link and its target count as one candidate.
        if (std::find(found.begin(), found.end(), path) == found.end()) found.push_back(path);
      }
    }
    ::globfree(&g);
  }
  return found;
}

}  // namespace ordanix::tuner
