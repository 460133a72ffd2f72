// Steps of start-up that belong to the service shell: the service and its logger,
// the argument echo, the actions, and the run of the service.
#include "ordanix/shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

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
