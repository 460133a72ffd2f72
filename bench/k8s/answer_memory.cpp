// Resident memory of turning one Kubernetes answer into the REST answer, against
// the answer's size, each case in a child process of its own: the way it is
// done (checked without a tree, blanks taken out in place, indented straight
// into the envelope) beside the reference measured in the same run (a tree of
// the answer, written again, put in the envelope and indented, as before).
//
//   k8s_bench_answer_memory [MiB ...]     (default 1 16 60)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/errcode.h"
#include "services/k8s/client.h"
#include "services/k8s/handlers.h"

namespace {

long long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::string(key).size());
  }
  return -1;
}

// A list of tiny objects as an API server writes it (with blanks).
std::string list(size_t bytes) {
  std::string body;
  body.reserve(bytes + 256);
  body += "{\"kind\": \"PodList\", \"apiVersion\": \"v1\", \"metadata\": {\"resourceVersion\": \"1\"}, \"items\": [";
  while (body.size() < bytes) body += "{\"metadata\": {\"name\": \"p\"}}, ";
  body += "{}]}";
  return body;
}

long long inChild(const std::function<size_t(long long& before)>& work, size_t& answerBytes) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long long before = 0;
    const size_t n = work(before);
    const std::string line = std::to_string(statusKb("VmHWM:") - before) + " " + std::to_string(n);
    (void)!write(fds[1], line.data(), line.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  answerBytes = std::strtoull(got.c_str() + got.find(' ') + 1, nullptr, 10);
  return std::atoll(got.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ordanix;
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atoll(argv[i])) << 20);
  if (sizes.empty()) sizes = {1u << 20, 16u << 20, 60u << 20};
  std::printf("%-5s %12s %12s %8s %14s %8s\n", "MiB", "answer kB", "now kB", "x size", "reference kB", "x size");
  for (size_t bytes : sizes) {
    size_t now = 0, ref = 0;
    const long long fresh = inChild(
        [&](long long& before) -> size_t {
          std::string body = list(bytes);
          before = statusKb("VmRSS:");
          if (!services::k8s::CompactJsonObject(body)) return 0;
          auto answer = services::k8s::SuccessBody(body, 3 * bytes);
          std::string().swap(body);
          return answer ? answer->size() : 0;
        },
        now);
    const long long old = inChild(
        [&](long long& before) -> size_t {
          std::string body = list(bytes);
          before = statusKb("VmRSS:");
          auto j = nlohmann::ordered_json::parse(body, nullptr, false);
          std::string compact = j.dump();
          auto text = errcode::SuccessWithContext(nullptr, errcode::Payload::Raw(std::move(compact))).Json();
          return text ? errcode::IndentJson(*text).size() : 0;
        },
        ref);
    const double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("%-5.0f %12zu %12lld %8.2f %14lld %8.2f\n", mib, now >> 10, fresh, static_cast<double>(fresh) / (mib * 1024),
                old, static_cast<double>(old) / (mib * 1024));
  }
  return 0;
}
