// Internal to the config module: the links between the published record
// (config.cpp) and loading (loader.cpp).
#pragma once

namespace ordanix::config::detail {

// The first access: decodes the loaded settings, decrypts the passwords and
// publishes the record, once, under the reload lock.
void firstAccess();

// True once a record has been published.
bool Published();

}  // namespace ordanix::config::detail
