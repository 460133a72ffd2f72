// The configuration record of ordanix and the accessor every module reads it through.
//
// One Config exists per process. It is loaded from vokt.toml at start (Load), the
// .env overrides are applied, and a watch reloads it when the file changes. Readers
// call Cfg() at each use and never keep the record: a reload publishes a new,
// complete record and the next Cfg() call sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ordanix::config {

struct cronConfig {
  bool Enabled = true;
  bool StateTaskEnabled = true;
  int64_t StateTaskInterval = 9;
  bool StateSkipOffline = true;
  std::string Path;
  std::string WebRootDir = "/usr/quovantix/halvane/wwwroot";
  std::string EndpointDir;
  std::string CronMode = "standalone";
  int64_t MaxPoolSize = 1500;
  int64_t MaxStartUpTime = 30000;
  int64_t CronIndexInterval = 10000;
  std::string LockType = "redlock";
  std::string TaksType = "cmd";
  std::string Protocol = "http";
  std::string TaskServer = "127.0.0.1";
  int64_t TaskPort = 58088;
  int64_t TaskTimeout = 8;
  std::string RpcProtocol = "http";
  bool operator==(const cronConfig&) const = default;
};

struct apiConfig {
  std::string Protocol = "https";
  std::string Server = "127.0.0.1";
  int64_t Port = 58086;
  int64_t Timeout = 15;
  std::string FpmStatusEndpoint = "/fpm_status?json";
  std::string RestyStatusEndpoint = "/resty_status";
  bool operator==(const apiConfig&) const = default;
};

struct systemdConfig {
  std::string WsServiceName = "zqws.service";
  std::string ProcServiceName = "zqproc.service";
  bool operator==(const systemdConfig&) const = default;
};

struct cfsConfig {
  std::string WatchMode = "polling";
  std::string DBDriver = "mysql";
  bool DBTLS = false;
  std::vector<std::string> WatchTables = {"cnas_nfs_trsf"};
  int64_t ScanInterval = 1;
  int64_t WaitInterval = 1000;
  bool operator==(const cfsConfig&) const = default;
};

struct logConfig {
  int8_t Level = 1;
  std::string Path;        // default: EXE/../logs
  std::string ArchiveDir;  // default: EXE/../archivedir
  int64_t MaxSize = 128;
  bool LogStdout = false;
  int64_t MaxArchiveNum = 512;
  bool operator==(const logConfig&) const = default;
};

struct proxyConfig {
  int8_t AliveInterval = 0;
  int16_t MaxClientNum = 0;
  bool operator==(const proxyConfig&) const = default;
};

struct serversConfig {
  std::vector<std::string> Hosts;
  int64_t Port = 0;
  bool operator==(const serversConfig&) const = default;
};

struct redisConf {
  std::string Type = "node";
  bool Tls = false;
  std::string Host = "127.0.0.1";
  std::vector<std::string> Hosts;
  int64_t Port = 58090;
  std::string User = "zelmar";
  std::string Password;
  int64_t MinIdleConns = 6;
  int64_t MaxRetries = 3;
  int64_t PingTimeout = 2;
  int64_t ReadWriteTimeout = 3;
  bool operator==(const redisConf&) const = default;
};

struct DBConfig {
  std::string Driver = "postgres";
  std::string Host;
  int64_t Port = 0;
  bool PlainPwd = true;
  bool SSL = true;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Schema = "public";
  int64_t MaxIdle = 2;
  int64_t MaxConn = 15;
  bool ShowSQL = false;
  int64_t LogLevel = 1;
  std::string OdbcDriver = "DM8 ODBC DRIVER";  // ODBC driver name for "dm"
  bool operator==(const DBConfig&) const = default;
};

struct pprofConfig {
  bool Enabled = false;
  std::string IP = "127.0.0.1";
  int64_t Port = 58091;
  bool operator==(const pprofConfig&) const = default;
};

struct serviceConfig {
  std::string IP = "127.0.0.1";
  int64_t Port = 58089;
  int64_t ReadTimeout = 15;
  int64_t WriteTimeout = 30;
  int64_t LongWriteTimeout = 120;
  int64_t DialerTimeout = 1;
  int64_t MaxRoutineNum = 500;
  // Origins whose pages may call the API from a browser; "self" is this host.
  std::vector<std::string> AllowedOrigins = {"self"};
  bool operator==(const serviceConfig&) const = default;
};

struct iaproxyConfig {
  std::string IP = "127.0.0.1";
  int64_t Port = 58084;
  bool operator==(const iaproxyConfig&) const = default;
};

struct PushConfig {
  bool Enabled = false;
  std::string JobName = "CDC";
  std::string IdName = "id";
  std::string MetricName = "available";
  std::vector<std::string> Urls;
  int64_t Interval = 10;
  bool operator==(const PushConfig&) const = default;
};

struct MaterialConfig {
  std::string Material0;  // s_0
  std::string Material;   // s
  int64_t Klength = 32;
  int64_t Kiterations = 10000;
  std::string KdigestMethod = "sha256";
  std::string Mask;  // 32 printable characters; no built-in value
  bool operator==(const MaterialConfig&) const = default;
};

struct CryptoConfig {
  std::string AesDek;
  std::string AesKek;
  std::string AesMode = "OFB";
  std::string AesMethod = "sha256";
  bool operator==(const CryptoConfig&) const = default;
};

struct Config {
  cronConfig Cron;
  apiConfig Api;
  systemdConfig Systemd;
  cfsConfig Cfs;
  logConfig Log;
  proxyConfig Proxy;
  serversConfig Servers;
  redisConf Redis;
  DBConfig DB;
  pprofConfig Pprof;
  serviceConfig Service;
  iaproxyConfig Iaproxy;
  PushConfig Push;
  MaterialConfig Material;
  CryptoConfig Crypt;
  bool operator==(const Config&) const = default;
};

using ConfigPtr = std::shared_ptr<const Config>;

// The current record. Never waits for a reload; cheap enough to call at every use.
// The returned pointer keeps its record alive, so a caller may hold it for one
// operation; call Cfg() again for the next one to see reloads.
ConfigPtr Cfg();

// Makes `next` the current record. Used by loading and reloading; tests use it to
// run a module against a record of their own.
void Publish(Config next);

}  // namespace ordanix::config
