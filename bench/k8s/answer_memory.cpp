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

#include "api/errcode.h"
#include "services/k8s/client.h"
#include "services/k8s/handlers.h"

#include "../common/child_memory.h"

namespace {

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
  auto [kb, what] = ordanix::bench::PeakKbInChild([&](long long& before) { return std::to_string(work(before)); });
  answerBytes = std::strtoull(what.c_str(), nullptr, 10);
  return kb;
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
          before = ordanix::bench::StatusKb("VmRSS:");
          if (!services::k8s::CompactJsonObject(body)) return 0;
          auto answer = services::k8s::SuccessBody(body, 3 * bytes);
          std::string().swap(body);
          return answer ? answer->size() : 0;
        },
        now);
    const long long old = inChild(
        [&](long long& before) -> size_t {
          std::string body = list(bytes);
          before = ordanix::bench::StatusKb("VmRSS:");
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
