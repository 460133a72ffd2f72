// Finding postgresql.conf when --conf-path is not given.
#pragma once

#include <string>
#include <vector>

#include "tuner/result.h"

namespace ordanix::tuner {

// The places looked at, in order, as glob patterns:
//  1. $PGDATA/postgresql.conf when PGDATA is set;
//  2. DBKNOB_CONF_SEARCH when set: a ':'-separated list of patterns that
//     replaces everything below (tests and unusual layouts use it);
//  3. the usual per-distribution paths (Debian and Ubuntu clusters under
//     /etc/postgresql, Red Hat's /var/lib/pgsql, the container image's
//     /var/lib/postgresql/data, Arch's /var/lib/postgres/data, source builds'
//     /usr/local/pgsql/data);
//  4. postgresql.conf in `pg_config --sysconfdir`.
std::vector<std::string> SearchPatterns(const std::string& pg_config);

// Existing regular files matching `patterns`, symbolic links resolved, each once.
std::vector<std::string> FindCandidates(const std::vector<std::string>& patterns);

}  // namespace ordanix::tuner
