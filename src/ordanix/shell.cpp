// Steps of start-up that belong to the service shell: the service and its logger,
// the argument echo, the actions, and the run of the service.
#include "ordanix/shell.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "config/flags.h"
#include "log/logger.h"
#include "ordanix/program.h"
#include "ordanix/service.h"
#include "ordanix/service_logger.h"

namespace ordanix::shell {

void Exit(int status) {
  std::fflush(nullptr);
  log::L().Sync();
  std::_Exit(status);
}

std::string FormatArgs(int argc, char** argv) {
  std::string line = "[";
  for (int i = 0; i < argc; ++i) {
    if (i) line += ' ';
    line += argv[i];
  }
  line += ']';
  return line;
}

namespace {

// An argument as a POSIX shell reads it back.
std::string shellWord(std::string_view arg) {
  const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string MisplacedActionLine(int argc, char** argv) {
  if (argc < 2 || IsControlAction(argv[1])) return "";
  auto flags = config::ParseFlags(argc, argv);
  if (!flags) return "";
  for (const auto& word : flags->positional) {
    if (!IsControlAction(word)) continue;
    // The same arguments with this word first.
    std::string rewritten = shellWord(argv[0]) + " " + word;
    bool moved = false;
    for (int i = 1; i < argc; ++i) {
      if (!moved && argv[i] == word) {
        moved = true;
        continue;
      }
      rewritten += " " + shellWord(argv[i]);
    }
    return fmt::format("\"{}\" is not taken as an action: only the first argument names one, so the daemon runs. "
                       "To {} the service, put the action first: {}",
                       word, word, rewritten);
  }
  return "";
}

void Main(int argc, char** argv) {
  PlainLogger plain;
  // Threads are the kernel's to place: every processor of the machine may run
  // tasks without a setting of ours.

  static program prg(Interactive());

  auto svc = Service::New(prg, OrdanixService());
  if (!svc) {
    plain.Print(svc.error().Text());
    Exit(1);
  }

  auto errs = std::make_shared<ErrorQueue>(kErrorQueueCapacity);
  auto serviceLogger = (*svc)->Logger(errs);
  if (!serviceLogger) {
    plain.Print(serviceLogger.error().Text());
    Exit(1);
  }
  prg.UseLogger(std::move(*serviceLogger));

  // Lives until the process ends (by _Exit, without joining, as the other tasks).
  static ErrorPrinter printer(errs);
  if (auto ok = printer.Start(); !ok) {
    plain.Print(ok.error().Text());
    Exit(1);
  }

  if (argc > 1) {
    plain.Print(FormatArgs(argc, argv));
    if (auto hint = MisplacedActionLine(argc, argv); !hint.empty()) plain.Print(hint);
    if (IsControlAction(argv[1])) {
      if (auto ok = Control(**svc, argv[1]); !ok) {
        plain.Print(ValidActionsLine());
        plain.Print(ok.error().Text());
        Exit(1);
      }
      Exit(0);
    }
  }

  if (auto ok = (*svc)->Run(); !ok) {
    // Nowhere else to report a failure to reach the system log.
    (void)prg.Logger().Error(ok.error().Text());
  }
  // The other tasks are not waited for, but an error met while logging the stop
  // should still reach standard error. The wait ends as soon as the printer is
  // done; the bound only matters on a loaded host, where 200 ms proved too short.
  errs->WaitHandled(std::chrono::seconds(1));
  Exit(0);
}

}  // namespace ordanix::shell
