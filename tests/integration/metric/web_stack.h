// nginx (stub status at /resty_status) in front of php-fpm (its status page at
// /fpm_status) on free loopback ports, with configurations made in a temporary
// directory; run as root (nginx "user root", php-fpm -R with a nobody pool).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/server_process.h"

namespace ordanix::testing {

constexpr const char* kNginx = "/usr/sbin/nginx";
// The version is part of the path, so another php-fpm version counts as not installed.
constexpr const char* kFpm = "/usr/sbin/php-fpm8.2";

// The temporary stream is closed at the end of the statement, so the text is written out before a
// server is started on it.
inline void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A file that does not exist gives an empty string, which lets Start join logs that a server may
// not have created yet.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nginx at /resty_status (stub status) and /fpm_status (php-fpm's page) on free ports.
class WebStack {
 public:
  // Names the first binary that cannot be executed; nullopt means that both can.
  static std::optional<std::string> Missing() {
    for (const char* bin : {kNginx, kFpm}) {
      if (::access(bin, X_OK) != 0) return std::string(bin) + " is not installed";
    }
    return std::nullopt;
  }

  // Ports are picked first because the php-fpm port goes into both configurations. php-fpm starts
  // before nginx, and if it fails nginx is not tried, so the nginx part of `error` may be empty.
  bool Start(std::string& error) {
    fpmPort_ = testsupport::FreePort();
    nginxPort_ = testsupport::FreePort();
    const std::string d = dir_.path();
    ::mkdir((d + "/tmp").c_str(), 0700);
    // Staying in the foreground keeps the started process the one that fpm_ holds and stops; nginx
    // gets "daemon off" for the same reason.
    WriteText(d + "/fpm.conf", "[global]\npid = " + d + "/fpm.pid\nerror_log = " + d +
                                   "/fpm.log\ndaemonize = no\n[www]\nuser = nobody\ngroup = nogroup\nlisten = 127.0.0.1:" +
                                   std::to_string(fpmPort_) +
                                   "\npm = static\npm.max_children = 2\npm.status_path = /fpm_status\n");
    // The temporary paths and logs all lie under the stack's directory, so nothing is written to
    // the system's own nginx directories. The log format is what Access returns line by line.
    WriteText(d + "/nginx.conf",
              "daemon off;\nuser root;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                  "/nginx-error.log;\nevents { worker_connections 512; }\nhttp {\n"
                  "  log_format ua '$request_uri|$http_user_agent';\n  access_log " + d + "/access.log ua;\n"
                  "  client_body_temp_path " + d + "/tmp/body; proxy_temp_path " + d + "/tmp/proxy;\n"
                  "  fastcgi_temp_path " + d + "/tmp/fcgi; uwsgi_temp_path " + d + "/tmp/uwsgi; scgi_temp_path " +
                  d + "/tmp/scgi;\n"
                  "  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort_) + ";\n"
                  "    location = /resty_status { stub_status; }\n"
                  "    location = /fpm_status {\n      include /etc/nginx/fastcgi_params;\n"
                  "      fastcgi_param SCRIPT_NAME /fpm_status;\n      fastcgi_param SCRIPT_FILENAME /fpm_status;\n"
                  "      fastcgi_pass 127.0.0.1:" + std::to_string(fpmPort_) + ";\n    }\n  }\n}\n");
    if (!StartFpm() || !StartNginx()) {
      error = "fpm: " + ReadText(d + "/fpm.out") + ReadText(d + "/fpm.log") + "\nnginx: " + ReadText(d + "/nginx.out") +
              ReadText(d + "/nginx-error.log");
      return false;
    }
    return true;
  }
  // Needs the configuration that Start wrote. True means that the port was reached within 20 s,
  // not merely that the process was launched.
  bool StartFpm() {
    return fpm_.Start({kFpm, "-R", "-F", "-y", dir_.path() + "/fpm.conf"}, dir_.path() + "/fpm.out") &&
           testsupport::WaitForPort(fpmPort_, std::chrono::seconds(20));
  }
  bool StartNginx() {
    // The error log is given on the command line too, because nginx opens one before it has read
    // its configuration.
    return nginx_.Start({kNginx, "-p", dir_.path(), "-c", dir_.path() + "/nginx.conf", "-e",
                         dir_.path() + "/nginx-error.log"},
                        dir_.path() + "/nginx.out") &&
           testsupport::WaitForPort(nginxPort_, std::chrono::seconds(20));
  }
  void StopFpm() { fpm_.Stop(); }
  void StopNginx() { nginx_.Stop(); }
  int Port() const { return nginxPort_; }
  // "uri|user agent" per request nginx served.
  std::vector<std::string> Access() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(dir_.path() + "/access.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  // Declared before the two processes and so destroyed after them: their configurations and logs
  // outlive both objects.
  testsupport::TempDir dir_{"ordanix-webstack"};
  int fpmPort_ = 0;
  int nginxPort_ = 0;
  testsupport::BackgroundProcess fpm_;
  testsupport::BackgroundProcess nginx_;
};

}  // namespace ordanix::testing
