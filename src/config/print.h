// The record as one line of text, secrets masked: printed after each reload.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace ordanix::config {

inline constexpr const char* kSecretMask = "******";

// {Cron:{Enabled:true ...} Api:{...} ...}, every section and field in record order;
// passwords and key material replaced by kSecretMask.
std::string MaskedText(const Config& c);

// "section.key=value" for every key whose value differs between the two records,
// in record order; texts in double quotes, lists in brackets, secrets as kSecretMask.
std::vector<std::string> ChangedKeys(const Config& before, const Config& after);

}  // namespace ordanix::config
