// Internal to the config module (and its tests). One list of every configuration
// key: section, key, field name and the field itself, in record order. Decoding,
// the printed record and the masking of parse errors all walk it, so a new key is
// added in one place.
#pragma once

#include <cstdint>

#include "config/config.h"

namespace ordanix::config {

// `visitor` gets section(name, key) before the fields of each section, then
// field(key, name, value&) per field. C is Config or const Config.
template <class C, class V>
void visitFields(C& c, V&& v) {
  v.section("Cron", "cron");
  v.field("enabled", "Enabled", c.Cron.Enabled);
  v.field("state_task", "StateTaskEnabled", c.Cron.StateTaskEnabled);
  v.field("state_task_interval", "StateTaskInterval", c.Cron.StateTaskInterval);
  v.field("state_skip_offline", "StateSkipOffline", c.Cron.StateSkipOffline);
  v.field("php_path", "Path", c.Cron.Path);
  v.field("web_root_dir", "WebRootDir", c.Cron.WebRootDir);
  v.field("endpoint_dir", "EndpointDir", c.Cron.EndpointDir);
  v.field("cron_mode", "CronMode", c.Cron.CronMode);
  v.field("max_pool_size", "MaxPoolSize", c.Cron.MaxPoolSize);
  v.field("max_start_up_time", "MaxStartUpTime", c.Cron.MaxStartUpTime);
  v.field("cron_index_interval", "CronIndexInterval", c.Cron.CronIndexInterval);
  v.field("distributed_lock", "LockType", c.Cron.LockType);
  v.field("task_type", "TaksType", c.Cron.TaksType);
  v.field("protocol", "Protocol", c.Cron.Protocol);
  v.field("task_server", "TaskServer", c.Cron.TaskServer);
  v.field("task_port", "TaskPort", c.Cron.TaskPort);
  v.field("task_timeout", "TaskTimeout", c.Cron.TaskTimeout);
  v.field("rpc_protocol", "RpcProtocol", c.Cron.RpcProtocol);

  v.section("Api", "api");
  v.field("protocol", "Protocol", c.Api.Protocol);
  v.field("server", "Server", c.Api.Server);
  v.field("port", "Port", c.Api.Port);
  v.field("timeout", "Timeout", c.Api.Timeout);
  v.field("fpm_status_endpoint", "FpmStatusEndpoint", c.Api.FpmStatusEndpoint);
  v.field("resty_status_endpoint", "RestyStatusEndpoint", c.Api.RestyStatusEndpoint);

  v.section("Systemd", "systemd");
  v.field("ws_name", "WsServiceName", c.Systemd.WsServiceName);
  v.field("proc_name", "ProcServiceName", c.Systemd.ProcServiceName);

  v.section("Cfs", "cfs");
  v.field("mode", "WatchMode", c.Cfs.WatchMode);
  v.field("driver", "DBDriver", c.Cfs.DBDriver);
  v.field("tls", "DBTLS", c.Cfs.DBTLS);
  v.field("tables", "WatchTables", c.Cfs.WatchTables);
  v.field("scan_interval", "ScanInterval", c.Cfs.ScanInterval);
  v.field("wait_interval", "WaitInterval", c.Cfs.WaitInterval);

  v.section("Log", "log");
  v.field("level", "Level", c.Log.Level);
  v.field("path", "Path", c.Log.Path);
  v.field("archive_dir", "ArchiveDir", c.Log.ArchiveDir);
  v.field("max_size", "MaxSize", c.Log.MaxSize);
  v.field("log_stdout", "LogStdout", c.Log.LogStdout);
  v.field("max_archive_num", "MaxArchiveNum", c.Log.MaxArchiveNum);

  v.section("Proxy", "proxy");
  v.field("alive_interval", "AliveInterval", c.Proxy.AliveInterval);
  v.field("max_client_num", "MaxClientNum", c.Proxy.MaxClientNum);

  v.section("Servers", "servers");
  v.field("hosts", "Hosts", c.Servers.Hosts);
  v.field("port", "Port", c.Servers.Port);

  v.section("Redis", "redis");
  v.field("type", "Type", c.Redis.Type);
  v.field("tls", "Tls", c.Redis.Tls);
  v.field("host", "Host", c.Redis.Host);
  v.field("hosts", "Hosts", c.Redis.Hosts);
  v.field("port", "Port", c.Redis.Port);
  v.field("user", "User", c.Redis.User);
  v.secret("password", "Password", c.Redis.Password);
  v.field("idle_conn", "MinIdleConns", c.Redis.MinIdleConns);
  v.field("max_retries", "MaxRetries", c.Redis.MaxRetries);
  v.field("ping_timeout", "PingTimeout", c.Redis.PingTimeout);
  v.field("read_write_timeout", "ReadWriteTimeout", c.Redis.ReadWriteTimeout);

  v.section("DB", "db");
  v.field("driver", "Driver", c.DB.Driver);
  v.field("host", "Host", c.DB.Host);
  v.field("port", "Port", c.DB.Port);
  v.field("plain", "PlainPwd", c.DB.PlainPwd);
  v.field("ssl", "SSL", c.DB.SSL);
  v.field("user", "User", c.DB.User);
  v.secret("password", "Password", c.DB.Password);
  v.field("db_name", "DBName", c.DB.DBName);
  v.field("schema", "Schema", c.DB.Schema);
  v.field("max_idle", "MaxIdle", c.DB.MaxIdle);
  v.field("max_conn", "MaxConn", c.DB.MaxConn);
  v.field("show_sql", "ShowSQL", c.DB.ShowSQL);
  v.field("log_level", "LogLevel", c.DB.LogLevel);
  v.field("odbc_driver", "OdbcDriver", c.DB.OdbcDriver);

  v.section("Pprof", "perfprof");
  v.field("enabled", "Enabled", c.Pprof.Enabled);
  v.field("ip", "IP", c.Pprof.IP);
  v.field("port", "Port", c.Pprof.Port);

  v.section("Service", "service");
  v.field("ip", "IP", c.Service.IP);
  v.field("port", "Port", c.Service.Port);
  v.field("read_timeout", "ReadTimeout", c.Service.ReadTimeout);
  v.field("write_timeout", "WriteTimeout", c.Service.WriteTimeout);
  v.field("long_write_timeout", "LongWriteTimeout", c.Service.LongWriteTimeout);
  v.field("dialer_timeout", "DialerTimeout", c.Service.DialerTimeout);
  v.field("max_routine_num", "MaxRoutineNum", c.Service.MaxRoutineNum);
  v.field("allowed_origins", "AllowedOrigins", c.Service.AllowedOrigins);

  v.section("Iaproxy", "iaproxy");
  v.field("ip", "IP", c.Iaproxy.IP);
  v.field("port", "Port", c.Iaproxy.Port);

  v.section("Push", "push");
  v.field("enabled", "Enabled", c.Push.Enabled);
  v.field("job_name", "JobName", c.Push.JobName);
  v.field("id_name", "IdName", c.Push.IdName);
  v.field("metric_name", "MetricName", c.Push.MetricName);
  v.field("urls", "Urls", c.Push.Urls);
  v.field("interval", "Interval", c.Push.Interval);

  v.section("Material", "material");
  v.secret("s_0", "Material0", c.Material.Material0);
  v.secret("s", "Material", c.Material.Material);
  v.field("sr_length", "Klength", c.Material.Klength);
  v.field("sr_iterations", "Kiterations", c.Material.Kiterations);
  v.field("sr_digest_method", "KdigestMethod", c.Material.KdigestMethod);
  v.secret("mask", "Mask", c.Material.Mask);

  v.section("Crypt", "crypt");
  v.secret("dek", "AesDek", c.Crypt.AesDek);
  v.secret("kek", "AesKek", c.Crypt.AesKek);
  v.field("aes_mode", "AesMode", c.Crypt.AesMode);
  v.field("aes_method", "AesMethod", c.Crypt.AesMethod);
}

// The meaningful values of integer keys that have a bound, by "section.key". A
// value outside is still used as given (there is no fallback to take); loading
// warns about it. `what` names what the value should be.
struct KeyRange {
  const char* key;
  int64_t min;
  int64_t max;
  const char* what;
};
inline constexpr KeyRange kKeyRanges[] = {
    {"cron.task_port", 1, 65535, "a port"},
    {"api.port", 1, 65535, "a port"},
    {"redis.port", 1, 65535, "a port"},
    {"db.port", 1, 65535, "a port"},
    {"perfprof.port", 1, 65535, "a port"},
    {"service.port", 1, 65535, "a port"},
    {"iaproxy.port", 1, 65535, "a port"},
    {"log.level", 0, 6, "a log level"},
    {"db.log_level", 0, 4, "an SQL log level"},
};

}  // namespace ordanix::config
