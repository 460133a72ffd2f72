/*
 * Turns exposition text into maps that tests can look up, and runs promtool over such a text. The
 * parser goes line by line and keeps sample keys as written, both in a map and in an order list;
 * the prefix search walks that list, so its result follows the text. The promtool check works
 * apart from the parser, through a temporary file and a shell pipe.
 */
#include "unit/metric/exposition.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ordanix::metric::testing {

std::vector<std::string> Exposition::WithPrefix(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& k : order) {
    if (k.rfind(prefix, 0) == 0) out.push_back(k);
  }
  return out;
}

Exposition ParseExposition(const std::string& text) {
  Exposition e;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      size_t sp = rest.find(' ');
      auto& into = line[2] == 'H' ? e.help : e.type;
      into[rest.substr(0, sp)] = sp == std::string::npos ? "" : rest.substr(sp + 1);
      continue;
    }
    if (line[0] == '#') continue;
    // The last blank parts key from value, so blanks inside label values stay in the key: a{b="x
    // y"} 3 gives a{b="x y"} and 3.
    size_t end = line.rfind(' ');
    std::string key = line.substr(0, end);
    e.samples[key] = std::strtod(line.c_str() + end + 1, nullptr);
    e.order.push_back(key);
  }
  return e;
}

PromtoolResult PromtoolCheck(const std::string& text) {
  PromtoolResult r;
  const char* promtool = "/usr/bin/promtool";
  if (::access(promtool, X_OK) != 0) return r;
  char path[] = "/tmp/ordanix-promtool-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return r;
  (void)!::write(fd, text.data(), text.size());  // a short write shows as promtool's complaint
  ::close(fd);
  std::string cmd = std::string(promtool) + " check metrics < " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = ::pclose(p);
    r.ran = true;
    // -1 also stands for a command that did not exit normally; ran tells it from the default -1 of
    // a check that never started.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(path);
  return r;
}

}  // namespace ordanix::metric::testing
