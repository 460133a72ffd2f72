// The common request envelope (clock, then nonce) and the endpoint text.
#include "rpcs/helper.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <span>

#include "base/random.h"
#include "runtime/net.h"

namespace ordanix::rpcs {
namespace {

// The OS random bytes of the nonces, read a page at a time: one read per call
// was a syscall of every call. The page is wiped in a forked child, so a child
// reads afresh rather than repeat its parent's nonces; where it cannot be
// marked so, every nonce is read on its own.
class RandomPage {
 public:
  RandomPage() {
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    if (::madvise(p, kSize, MADV_WIPEONFORK) != 0) {
      ::munmap(p, kSize);
      return;
    }
    page_ = static_cast<Page*>(p);
  }
  ~RandomPage() {
    if (page_) ::munmap(page_, kSize);
  }
  RandomPage(const RandomPage&) = delete;
  RandomPage& operator=(const RandomPage&) = delete;

  bool Read(std::span<unsigned char> out) {
    if (!page_ || out.size() > sizeof page_->bytes) return ReadOs(out);
    if (page_->left < out.size()) {
      if (!ReadOs(page_->bytes)) return false;
      page_->left = sizeof page_->bytes;
    }
    unsigned char* from = page_->bytes + (sizeof page_->bytes - page_->left);
    std::memcpy(out.data(), from, out.size());
    std::memset(from, 0, out.size());  // handed out once
    page_->left -= out.size();
    return true;
  }

 private:
  static constexpr size_t kSize = 4096;
  struct Page {
    size_t left;  // 0 in a fresh or wiped page
    unsigned char bytes[kSize - sizeof(size_t)];
  };

  static bool ReadOs(std::span<unsigned char> out) {
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t r = ::getrandom(out.data() + done, out.size() - done, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(r);
    }
    return true;
  }

  Page* page_ = nullptr;
};

void AppendNumber(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string Nonce() {
  thread_local RandomPage page;
  return base::RandIdFrom([](std::span<unsigned char> out) { return page.Read(out); });
}

}  // namespace

CommonReq GenCommonReq(std::string_view ccUUID) {
  const auto now = std::chrono::system_clock::now();
  CommonParams params;
  params.Nonce = Nonce();
  params.Timestamp = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return CommonReq{std::string(ccUUID), std::move(params)};
}

// The text json::Write gives for GenCommonReq(ccUUID), written straight: the
// generic writer's copies and growth cost more than the rest of the envelope.
std::string genCommonReqStr(std::string_view ccUUID) {
  const auto now = std::chrono::system_clock::now();
  const std::string nonce = Nonce();  // the clock first, then the nonce, as GenCommonReq
  std::string out;
  out.reserve(128 + 2 * ccUUID.size());  // room for the whole text: escapes are rare
  out += R"({"cc_uuid":)";
  json::WriteTo(out, ccUUID);
  out += R"(,"rpc_common_params":{"signature":"","timestamp":)";
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  AppendNumber(out, seconds);
  out += R"(,"nonce":")";
  out += nonce;  // hexadecimal: nothing to escape
  out += "\"}}";
  return out;
}

std::string Endpoint(std::string_view protocol, std::string_view address, int64_t port) {
  std::string out;
  out.reserve(protocol.size() + address.size() + 32);
  out.append(protocol).append("://").append(net::UrlAuthority(address, port)).append("/RPC2");
  return out;
}

}  // namespace ordanix::rpcs
