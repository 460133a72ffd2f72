/*
 * Reads back what the logger wrote, so that tests can check it line by line. File contents come in
 * whole, plain or through zlib, are split into lines and then parsed into JSON objects that keep
 * their member order. Malformed input is recorded as a test failure and a usable value is still
 * returned, so the calling test goes on. Standard output is captured by swapping file descriptor
 * 1, which also catches writes that bypass stdio.
 */
#include "log_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace ordanix::log::testutil {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    // An entry must end with a line break, so a cut-off last line is a failure, but it is still
    // returned for the caller to look at.
    if (nl == std::string::npos) {
      ADD_FAILURE() << "text ends without a line ending: " << text.substr(start);
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A file that cannot be opened gives an empty string and no failure; tests use this to show that
// nothing was written.
std::string ReadPlain(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadGzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return "";
  }
  std::string out;
  char buf[8192];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // gzread returns 0 at the end and a negative number on damaged data.
  EXPECT_GE(n, 0) << "gzip read error in " << path;
  gzclose(gz);
  return out;
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

nlohmann::ordered_json ParseLine(const std::string& line) {
  auto j = nlohmann::ordered_json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << line;
    return nullptr;
  }
  return j;
}

std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  // Covers the null that ParseLine returns for a bad line.
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

CaptureStdout::CaptureStdout() {
  char tmpl[] = "/tmp/log-stdout-XXXXXX";
  const int fd = mkstemp(tmpl);
  path_ = tmpl;
  // Text still in the stdio buffer belongs to the old output and has to leave before the switch.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

CaptureStdout::~CaptureStdout() {
  // The reverse: what was printed during the capture must go to the temporary file, not to the
  // restored output.
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  unlink(path_.c_str());
}

std::string CaptureStdout::Text() {
  std::fflush(stdout);
  return ReadPlain(path_);
}

}  // namespace ordanix::log::testutil
