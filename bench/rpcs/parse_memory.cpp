// Resident memory of parsing one XML-RPC reply, against its size: each case runs
// in a child process of its own, which builds the reply, notes its resident
// memory, parses and reports the high-water mark above that. Beside it, in the
// same run, the reference: pugixml's document of the same reply with no bound
// (what a parse cost before the bounds).
//
//   bench_rpcs_parse_memory [MiB ...]     (default 1 16 60)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "rpcs/xmlrpc.h"

#include "../common/child_memory.h"

namespace {

std::string reply(const std::string& shape, size_t bytes) {
  std::string body;
  body.reserve(bytes + 4096);
  body += "<?xml version=\"1.0\"?>\n<methodResponse><params><param><value>";
  if (shape == "text") {
    body += "<string>";
    body.append(bytes, 'x');
    body += "</string>";
  } else if (shape == "ints") {
    body += "<array><data>";
    while (body.size() < bytes) body += "<value><i4>1</i4></value>";
    body += "</data></array>";
  } else {  // rule states: structs of texts and integers
    body += "<array><data>";
    for (int i = 0; body.size() < bytes; ++i) {
      body += "<value><struct><member><name>task_uuid</name><value><string>2b9f6c1e-0d7a-4e55-9a6b-";
      body += std::to_string(i);
      body += "</string></value></member><member><name>time</name><value><int>1700000000</int></value></member>"
              "</struct></value>";
    }
    body += "</data></array>";
  }
  body += "</value></param></params></methodResponse>";
  return body;
}

// Runs `work` in a child; its resident high-water mark above `before`, in kB.
long long inChild(const std::function<std::string(long long& before)>& work, std::string& outcome) {
  auto [kb, what] = ordanix::bench::PeakKbInChild(work);
  outcome = std::move(what);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atoll(argv[i])) << 20);
  if (sizes.empty()) sizes = {1u << 20, 16u << 20, 60u << 20};
  std::printf("%-6s %-10s %-7s %12s %8s %14s %8s  %s\n", "shape", "wanted", "MiB", "parse kB", "x size",
              "pugixml kB", "x size", "outcome");
  for (const std::string shape : {"text", "ints", "rules"}) {
    for (const bool scalar : {true, false}) {
      if (shape == "text" && !scalar) continue;
      for (size_t bytes : sizes) {
        std::string outcome, ref;
        const long long parse = inChild(
            [&](long long& before) {
              std::string body = reply(shape, bytes);
              before = ordanix::bench::StatusKb("VmRSS:");
              ordanix::rpcs::xmlrpc::Value v;
              auto st = ordanix::rpcs::xmlrpc::ParseResponseInPlace(body, v, scalar);
              return st ? std::string("parsed") : "refused: " + st.error().Text();
            },
            outcome);
        const long long pugi = inChild(
            [&](long long& before) {
              const std::string body = reply(shape, bytes);
              before = ordanix::bench::StatusKb("VmRSS:");
              pugi::xml_document doc;
              return doc.load_buffer(body.data(), body.size()) ? std::string("parsed") : std::string("failed");
            },
            ref);
        const double mib = static_cast<double>(bytes) / (1 << 20);
        std::printf("%-6s %-10s %-7.0f %12lld %8.2f %14lld %8.2f  %s\n", shape.c_str(), scalar ? "scalar" : "any", mib,
                    parse, static_cast<double>(parse) / (mib * 1024), pugi, static_cast<double>(pugi) / (mib * 1024),
                    outcome.c_str());
      }
    }
  }
  return 0;
}
