// File-system helpers shared by configuration loading, key lookup and the cron controller.
#include "base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ordanix::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::vector<std::string>& elements) {
  std::string joined;
  for (const auto& e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

namespace {

Result<std::string> findExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (!realpath(buf, resolved)) return Fail(std::string("realpath ") + buf + ": " + std::strerror(errno));
  std::string exe = CleanPath(resolved);
  auto slash = exe.rfind('/');
  if (slash == 0) return std::string("/");
  return exe.substr(0, slash);
}

}  // namespace

Result<std::string> ExecutableFolder() {
  static const Result<std::string> folder = findExecutableFolder();
  return folder;
}

bool PathExist(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Result<std::string> ResolvePath(const std::string& path, int up, const std::vector<std::string>& parts) {
  if (up < 0) return Fail("up must be >= 0");
  std::string p = path;
  for (int i = 0; i < up; ++i) {
    // The parent: everything up to the last separator, cleaned.
    auto slash = p.rfind('/');
    std::string parent = CleanPath(slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash + 1));
    if (parent == p) break;
    p = parent;
  }
  if (parts.empty()) return p;
  std::vector<std::string> all{p};
  all.insert(all.end(), parts.begin(), parts.end());
  return JoinPath(all);
}

}  // namespace ordanix::base
