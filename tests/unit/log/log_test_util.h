// Helpers for the logger tests: reading plain and gzip files, listing a
// directory, capturing standard output.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ordanix::log::testutil {

std::vector<std::string> SplitLines(const std::string& text);  // without the "\n"s
std::string ReadPlain(const std::string& path);
std::string ReadGzip(const std::string& path);  // "" and a test failure when unreadable
std::vector<std::string> ListNames(const std::string& dir);  // sorted

// Parses one line as JSON keeping member order; a test failure and null when invalid.
nlohmann::ordered_json ParseLine(const std::string& line);
std::vector<std::string> Keys(const nlohmann::ordered_json& object);

// Redirects file descriptor 1 to a temporary file while it lives.
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  std::string Text();  // what was written so far

 private:
  int saved_ = -1;
  std::string path_;
};

}  // namespace ordanix::log::testutil
