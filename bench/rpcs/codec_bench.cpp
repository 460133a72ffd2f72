// XML-RPC reply parsing (XML to value, no JSON) on a 64 KiB struct reply beside
// pugixml's parse alone, and the request side for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <pugixml.hpp>

#include "base/json.h"
#include "rpcs/schedule_server.h"
#include "rpcs/xmlrpc.h"

namespace {

// A struct reply of about 64 KiB: members of every scalar kind and small arrays.
std::string StructReply() {
  std::string body = "<?xml version=\"1.0\"?>\n<methodResponse><params><param><value><struct>\n";
  for (int i = 0; body.size() < 64 * 1024 - 200; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        body += "<member><name>task_uuid_" + n + "</name><value><string>6f1c2a90-3b7d-4e8f-9a1b-" + n +
                "</string></value></member>\n";
        break;
      case 1:
        body += "<member><name>rc_time_" + n + "</name><value><i8>1700000" + n + "</i8></value></member>\n";
        break;
      case 2:
        body += "<member><name>ok_" + n + "</name><value><boolean>1</boolean></value></member>\n";
        break;
      default:
        body += "<member><name>list_" + n + "</name><value><array><data><value><int>" + n +
                "</int></value><value>text</value><value><double>0.25</double></value></data></array></value>"
                "</member>\n";
    }
  }
  body += "</struct></value></param></params></methodResponse>\n";
  return body;
}

void BM_ParseStructReply(benchmark::State& state) {
  const std::string body = StructReply();
  for (auto _ : state) {
    auto v = ordanix::rpcs::xmlrpc::ParseResponse(body);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["reply_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseStructReply);

// Reference on the same bytes: pugixml's own parse, with the options the reply
// parser uses, and nothing else. "Default memory": pugixml as it comes (malloc
// and free; the goal is measured against this one); "kept pages": with the
// per-thread page cache the reply parser installs, which speeds pugixml up too.
void PugiLoad(benchmark::State& state) {
  const std::string body = StructReply();
  for (auto _ : state) {
    pugi::xml_document doc;
    auto r = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                             pugi::encoding_utf8);
    if (!r) state.SkipWithError(r.description());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_PugiLoadBufferOnly(benchmark::State& state) {
  const auto allocate = pugi::get_memory_allocation_function();
  const auto deallocate = pugi::get_memory_deallocation_function();
  pugi::set_memory_management_functions(std::malloc, std::free);
  PugiLoad(state);
  pugi::set_memory_management_functions(allocate, deallocate);  // no document outlives the loop
}
BENCHMARK(BM_PugiLoadBufferOnly);

void BM_PugiLoadBufferKeptPages(benchmark::State& state) {
  (void)ordanix::rpcs::xmlrpc::ParseResponse("<methodResponse/>");  // installs the page cache; the reply is refused
  PugiLoad(state);
}
BENCHMARK(BM_PugiLoadBufferKeptPages);

// Reference on the same bytes: the UTF-8 check alone, the floor of any parse.
void BM_Utf8CheckOnly(benchmark::State& state) {
  const std::string body = StructReply();
  for (auto _ : state) benchmark::DoNotOptimize(ordanix::json::IsValidUtf8(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Utf8CheckOnly);

void BM_EncodeRuleInfoCall(benchmark::State& state) {
  ordanix::rpcs::RuleInfoReq req;
  req.Common = ordanix::rpcs::GenCommonReq("cc");
  for (int i = 0; i < 50; ++i) req.Rules.push_back({"task-" + std::to_string(i), "g", {{"wk-1"}, {"wk-2"}}});
  req.Auth.Token = "token";
  for (auto _ : state) {
    auto body = ordanix::rpcs::xmlrpc::EncodeCall("schedule.backup_rule_info", ordanix::json::Write(req));
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeRuleInfoCall);

}  // namespace

BENCHMARK_MAIN();
