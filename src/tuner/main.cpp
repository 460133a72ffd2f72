// dbknob: recommends PostgreSQL settings and writes them into postgresql.conf.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <variant>

#include "tuner/cli.h"
#include "tuner/engine.h"

// Parses the command line and hands over to the engine. An int from the parser is the exit status
// and ends the program at once; a version request prints its line before any tuning starts.
int main(int argc, char** argv) {
  namespace tuner = ordanix::tuner;
  auto parsed = tuner::ParseCommandLine(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& cl = std::get<tuner::CommandLine>(parsed);
  if (cl.version) {
    std::cout << tuner::VersionLine() << "\n";
    return 0;
  }
  tuner::Terminal terminal{::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1};
  return tuner::Run(cl.options, std::cin, std::cout, std::cerr, terminal);
}
