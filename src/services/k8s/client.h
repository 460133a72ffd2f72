// A small Kubernetes API client: the read calls the console needs, one HTTPS (or
// HTTP) GET each over libcurl, with the credentials of a kubeconfig taken from
// memory only.
//
//   auto state = std::make_shared<const k8s::ClientState>();  // one per API server
//   auto c = k8s::NewClient(state, kubeconfigText);  // typed calls
//   if (!c) ...;                                   // parse, safe-form or URL errors
//   auto svc = c->GetService("default", "web");    // the object's compact JSON
//   auto d = k8s::NewDynamicClient(state, kubeconfigText);
//   auto pods = d->List({"", "v1", "pods"}, "default");
//
// Bounds of every call (no call has a deadline of its own otherwise): the
// connection within 10 s, the whole call within 30 s, an answer body of at most
// 64 MiB (large lists fit). An answer is checked as JSON without building a
// tree of it and handed on as its own bytes without blanks; an answer past
// kLargeAnswerBytes holds one of kLargeAnswersAtOnce places (waiting for one
// within the call's 30 s) until the caller lets it go, so that large answers
// arriving together are built one or two at a time. Only http and https are spoken, redirects are not
// followed, a proxy-url may be http, https or socks. Path segments are
// percent-encoded one by one; "", ".", ".." and anything with "/" are refused,
// so that a name cannot step to another resource. An error answer of the API
// server becomes the message of its Status object. TLS sessions are resumed
// between calls with exactly the same credentials (see client.cpp); no
// connection outlives its call.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "services/k8s/answer.h"
#include "services/k8s/kubeconfig.h"

namespace ordanix::services::k8s {

struct CallLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
  std::size_t maxBody = 64u << 20;
};

struct GroupVersionResource {
  std::string Group;  // "" is the core group
  std::string Version;
  std::string Resource;
};

class Transport;
struct AnswerPlaces;

inline constexpr std::size_t kLargeAnswerBytes = 1u << 20;
inline constexpr int kLargeAnswersAtOnce = 2;

// A place among the large answers in flight of one ClientState; given back when it goes.
class AnswerHold {
 public:
  AnswerHold() = default;  // of no state: never acquires
  explicit AnswerHold(std::shared_ptr<AnswerPlaces> places) : places_(std::move(places)) {}
  AnswerHold(AnswerHold&& o) noexcept : places_(std::move(o.places_)), held_(std::exchange(o.held_, false)) {}
  AnswerHold& operator=(AnswerHold&& o) noexcept {
    if (this != &o) {
      Release();
      places_ = std::move(o.places_);
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~AnswerHold() { Release(); }
  // Waits until `deadline` for a place; false when none came.
  bool Acquire(std::chrono::steady_clock::time_point deadline);
  void Release();
  bool Held() const { return held_; }

 private:
  std::shared_ptr<AnswerPlaces> places_;
  bool held_ = false;
};

// What the calls of one API server share: their limits, the places of large
// answers, the TLS session caches and the kubeconfigs read lately. The program
// makes one with the API server's handlers; every client made from it uses it.
class ClientState {
 public:
  explicit ClientState(CallLimits limits = {});
  ~ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  const CallLimits& Limits() const { return limits_; }
  // A hold on this state's places, not yet acquired.
  AnswerHold NewHold() const { return AnswerHold(places_); }
  // Large answers holding a place now.
  int LargeAnswersInFlight() const;
  // LoadKubeConfigFromBytes of `kubeconfig`, a successful read kept a few minutes.
  Result<std::shared_ptr<const RestConfig>> ReadKubeConfig(std::string_view kubeconfig) const;

  struct Caches;  // client.cpp

 private:
  friend class Transport;
  CallLimits limits_;
  std::shared_ptr<AnswerPlaces> places_;
  std::unique_ptr<Caches> caches_;
};

// An answer object: its JSON text (compact) and, for a large one, its place.
struct Answer {
  std::string json;
  AnswerHold hold;
};

// Typed calls (core v1, networking.k8s.io/v1). Each returns the object as the
// API server sent it, as compact JSON.
class Client {
 public:
  Result<Answer> GetService(std::string_view ns, std::string_view name) const;
  Result<Answer> GetIngress(std::string_view ns, std::string_view name) const;
  Result<Answer> GetNode(std::string_view name) const;
  Result<Answer> ListNodes() const;
  // The current context's namespace, "default" when it names none.
  const std::string& Namespace() const;

 private:
  friend Result<Client> NewClient(std::shared_ptr<const ClientState> state, std::string_view kubeconfig);
  explicit Client(std::shared_ptr<const Transport> t) : t_(std::move(t)) {}
  std::shared_ptr<const Transport> t_;
};

// The list call of any group/version/resource.
class DynamicClient {
 public:
  // The list in `ns`; an empty `ns` lists across namespaces.
  Result<Answer> List(const GroupVersionResource& gvr, std::string_view ns) const;
  const std::string& Namespace() const;

 private:
  friend Result<DynamicClient> NewDynamicClient(std::shared_ptr<const ClientState> state,
                                                std::string_view kubeconfig);
  explicit DynamicClient(std::shared_ptr<const Transport> t) : t_(std::move(t)) {}
  std::shared_ptr<const Transport> t_;
};

// Both read the kubeconfig with LoadKubeConfigFromBytes (a successful read is
// kept in `state` a few minutes under the SHA-256 of the exact text) and check
// the server and proxy URLs; nothing is contacted. The client's calls use `state`.
Result<Client> NewClient(std::shared_ptr<const ClientState> state, std::string_view kubeconfig);
Result<DynamicClient> NewDynamicClient(std::shared_ptr<const ClientState> state, std::string_view kubeconfig);

// One path segment percent-encoded; an error for "", ".", ".." or a text with "/".
Result<std::string> PathSegment(std::string_view what, std::string_view segment);

}  // namespace ordanix::services::k8s
