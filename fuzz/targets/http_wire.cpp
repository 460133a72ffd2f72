// Fuzzes the reply reader of the plain-http RPC path and the URL test in front
// of it. The first input byte picks a body cap and a piece size; the rest is the
// reply. Fed whole or piece by piece, a reply reads the same (the reader keeps
// an incomplete line between reads); a body never passes its cap; a URL the
// plain path takes names a host and path inside the URL text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpcs/http_wire.h"

namespace {

using ordanix::rpcs::wire::ReplyReader;

struct Outcome {
  bool ok = true;
  bool done = false;
  bool headersDone = false;
  long status = 0;
  std::string body;
};

Outcome Read(std::string_view reply, size_t maxBody, size_t piece, bool close) {
  ReplyReader reader(maxBody);
  Outcome out;
  for (size_t at = 0; at < reply.size() && out.ok; at += piece) {
    out.ok = reader.Feed(reply.substr(at, piece), out.body).has_value();
    if (out.body.size() > maxBody) std::abort();
  }
  if (out.ok && close) out.ok = reader.Closed().has_value();
  out.done = reader.Done();
  out.headersDone = reader.HeadersDone();
  out.status = reader.StatusCode();
  if (out.done && !out.headersDone) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t knob = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t maxBody = (knob & 0x80) ? 64 : 64u << 10;
  const size_t piece = 1 + (knob & 0x1f);
  const bool close = (knob & 0x40) != 0;

  const Outcome whole = Read(rest, maxBody, rest.size() + 1, close);
  const Outcome pieces = Read(rest, maxBody, piece, close);
  if (whole.ok != pieces.ok) std::abort();
  if (whole.ok && (whole.done != pieces.done || whole.status != pieces.status || whole.body != pieces.body)) {
    std::abort();
  }

  // The same bytes as a URL.
  if (auto target = ordanix::rpcs::wire::PlainTargetOf(rest)) {
    const auto inside = [&](std::string_view part) {
      return part.data() >= rest.data() && part.data() + part.size() <= rest.data() + rest.size();
    };
    if (!inside(target->hostPort) || !inside(target->path) || !target->path.starts_with('/')) std::abort();
    std::string head;
    ordanix::rpcs::wire::AppendRequestHead(head, *target, rest.size());
    if (!head.starts_with("POST ")) std::abort();
  }
  return 0;
}
