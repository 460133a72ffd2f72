// The check of a Kubernetes answer, without a tree of it (services/k8s/client.h
// hands answers on this way).
#pragma once

#include <string>

namespace ordanix::services::k8s {

// Nesting of arrays and objects an answer may have.
inline constexpr int kMaxAnswerDepth = 512;

// Whether `body` is one JSON object (nesting at most kMaxAnswerDepth levels),
// checked without a tree of it; on success the blanks between its tokens are
// taken out in place, the rest kept byte for byte.
bool CompactJsonObject(std::string& body);

}  // namespace ordanix::services::k8s
