// The state runners: at the end of each state job the console is told whether
// the resource answers, by its update-state command (cmdRunner) or its
// update-state URL (httpRunner). Neither reports back; outcomes are logged.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "cronctl/shared_state.h"
#include "models/records.h"

namespace ordanix::cronctl {

// The update-state URL for `objUUID` under the record's cron.protocol,
// cron.task_server and cron.task_port.
std::string StateURL(const config::Config& cfg, const std::string& objUUID, bool online, const std::string& ccUUID);

// The arguments after php: the entry script and the update-state command.
std::vector<std::string> StateArguments(const std::string& endpointDir, const std::string& objUUID, bool online,
                                        const std::string& ccUUID);

// Starts php (looked up on the child environment's search path) with the
// update-state command, without a shell, and waits for it with no time limit;
// only `ctx`'s stop request (the scheduler's shutdown) kills it.
void cmdRunner(const models::Res& res, bool online, const std::string& ccUUID, const ChildEnv& env, const Ctx& ctx);

// One GET of the update-state URL on a client of its own, bounded by
// cron.task_timeout. The transfer ends once the headers are in: the body is
// never read.
void httpRunner(const models::Res& res, bool online, const std::string& ccUUID);

}  // namespace ordanix::cronctl
