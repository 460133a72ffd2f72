// The Kubernetes queries of the REST API: svcInfo, ingressInfo, nodeInfo and
// gvr (both routes), and getKubeConfig, which finds the kubeconfig of the
// request. Every request builds its own client and, when it reads the console's
// database, its own engines, and lets them go when it ends; nothing is shared
// between requests.
//
//   services::k8s::Register();   // before the API server starts
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "services/rest.h"

namespace ordanix::services::k8s {

// `clsConfig` (base64) when given, without touching the database; otherwise the
// stored kubeconfig of cluster `clsUUID` of the tenant `ccUUID`.
Result<std::string> getKubeConfig(std::string_view ccUUID, std::string_view clsUUID, std::string_view clsConfig);

// The indented success answer around the compact JSON `object`, byte for byte
// what the envelope's own writer gives, built without further copies of the
// object; an error when it would pass `bound` bytes.
Result<std::string> SuccessBody(std::string_view object, std::size_t bound);

void svcInfo(rest::Request& req, rest::Response& res);
void ingressInfo(rest::Request& req, rest::Response& res);
void nodeInfo(rest::Request& req, rest::Response& res);
void gvr(rest::Request& req, rest::Response& res);

// Puts the four handlers behind their routes (services::SetK8sHandlers).
void Register();

}  // namespace ordanix::services::k8s
