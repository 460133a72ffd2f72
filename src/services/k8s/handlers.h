// The Kubernetes queries of the REST API: svcInfo, ingressInfo, nodeInfo and
// gvr (both routes), and getKubeConfig, which finds the kubeconfig of the
// request. Every request builds its own client and, when it reads the console's
// database, its own engines, and lets them go when it ends; only the ClientState
// (limits, TLS sessions, kubeconfigs read lately) is shared between requests.
//
//   deps.k8s = services::k8s::Handlers(std::make_shared<const services::k8s::ClientState>());
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "services/base.h"
#include "services/k8s/client.h"
#include "services/rest.h"

namespace ordanix::services::k8s {

// `clsConfig` (base64) when given, without touching the database; otherwise the
// stored kubeconfig of cluster `clsUUID` of the tenant `ccUUID`.
Result<std::string> getKubeConfig(std::string_view ccUUID, std::string_view clsUUID, std::string_view clsConfig);

// The indented success answer around the compact JSON `object`, byte for byte
// what the envelope's own writer gives, built without further copies of the
// object; an error when it would pass `bound` bytes.
Result<std::string> SuccessBody(std::string_view object, std::size_t bound);

void svcInfo(const std::shared_ptr<const ClientState>& state, rest::Request& req, rest::Response& res);
void ingressInfo(const std::shared_ptr<const ClientState>& state, rest::Request& req, rest::Response& res);
void nodeInfo(const std::shared_ptr<const ClientState>& state, rest::Request& req, rest::Response& res);
void gvr(const std::shared_ptr<const ClientState>& state, rest::Request& req, rest::Response& res);

// The four handlers for the API server's routes, their calls sharing `state`.
K8sHandlers Handlers(std::shared_ptr<const ClientState> state);

}  // namespace ordanix::services::k8s
