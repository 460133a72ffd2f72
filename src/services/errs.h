// The daemon's code table: ten-digit codes 103333 <group> <number>, groups 01
// request errors, 03 Kubernetes queries, 04 host control. Only badRequest has a
// text in the locale files; the others translate to "" and carry their cause.
#pragma once

#include "api/errcode.h"

namespace ordanix::errs {

using errcode::CodeMsg;

inline constexpr CodeMsg badRequest{1033330102, "badRequest"};

namespace k8s {
inline constexpr CodeMsg getKubeConfigFailed{1033330301, "k8s.getKubeConfigFailed"};
inline constexpr CodeMsg newClientFailed{1033330302, "k8s.newClientFailed"};
inline constexpr CodeMsg getSvcInfoFailed{1033330303, "k8s.getSvcInfoFailed"};
inline constexpr CodeMsg getIngressFailed{1033330304, "k8s.getIngressFailed"};
inline constexpr CodeMsg getK8SNodeError{1033330305, "k8s.getK8SNodeError"};
inline constexpr CodeMsg getGVRInfoFailed{1033330306, "k8s.getGVRInfoFailed"};
}  // namespace k8s

namespace sysInfo {
inline constexpr CodeMsg processOpFailed{1033330401, "sysInfo.processOpFailed"};
inline constexpr CodeMsg serviceOpFailed{1033330402, "sysInfo.serviceOpFailed"};
}  // namespace sysInfo

}  // namespace ordanix::errs
