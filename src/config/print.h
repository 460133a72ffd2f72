// The record as one line of text, secrets masked: printed after each reload.
#pragma once

#include <string>

#include "config/config.h"

namespace ordanix::config {

inline constexpr const char* kSecretMask = "******";

// {Cron:{Enabled:true ...} Api:{...} ...}, every section and field in record order;
// passwords and key material replaced by kSecretMask.
std::string MaskedText(const Config& c);

}  // namespace ordanix::config
