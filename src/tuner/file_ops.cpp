// Reads, atomic writes and backups of configuration files.
#include "tuner/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/unique_fd.h"

namespace ordanix::tuner {
namespace {

// Reads configuration files, replaces them atomically and keeps timestamped backups. ReadConfFile
// returns bytes with a FileInfo snapshot, which later supplies the owner and mode for a new file
// and the state WriteAtomically expects to find. WriteAtomically and MakeBackup both create a
// file, have FillNewFile complete and sync it, and then sync the directory; the first renames a
// temporary file over the target, the second keeps the dated name it claimed. ListBackups parses
// those names back. CheckWritable tests beforehand what a replacement needs.
std::string Errno() { return std::strerror(errno); }

using Fd = ordanix::base::UniqueFd;

// Holds off the usual terminating signals while a file is being replaced, so
// that an interrupt cannot leave a temporary file behind; they are delivered
// when the write is over.
class SignalHold {
 public:
  SignalHold() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    // The earlier mask is saved so that the destructor restores exactly that, signals the caller
    // had already blocked included. If the call fails, held_ stays false and the destructor
    // changes nothing.
    held_ = ::sigprocmask(SIG_BLOCK, &set, &previous_) == 0;
  }
  // A copy would restore the mask a second time, possibly while the original still needs the
  // signals blocked.
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  ~SignalHold() {
    if (held_) ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
  bool held_ = false;
};

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// "a.conf" gives ".", "/a.conf" gives "/", and "/srv/pg/a.conf" gives "/srv/pg", so the result can
// be opened as a directory in each case.
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  // The mask keeps the permission, set-ID and sticky bits and drops the file type, so the value
  // can go straight to fchmod.
  info.mode = st.st_mode & 07777;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.size = st.st_size;
  info.mtime = st.st_mtim;
  return info;
}

// write may take less than it is offered, so the view advances by what was accepted: if 60 of 100
// bytes go out, the next round offers 40. An interrupted call is simply repeated.
Status WriteAll(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("cannot write {}: {}", what, Errno());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int FsyncRetry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Syncing a file does not make its directory entry durable; after a creation or a rename the
// directory needs its own sync.
Status SyncDir(const std::string& dir) {
  Fd fd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail("cannot open directory {} to sync it: {}", dir, Errno());
  if (FsyncRetry(fd.Get()) != 0) return Fail("cannot sync directory {}: {}", dir, Errno());
  return {};
}

// Gives a freshly made file its owner and mode. Changing the owner needs
// privilege; without it the file can only keep ours, which is fine when it
// already is ours and refused otherwise: a configuration file that changes
// owner may no longer be readable by the server.
Status ApplyOwner(int fd, const FileInfo& owner, const std::string& what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail("cannot stat {}: {}", what, Errno());
  if (st.st_uid != owner.uid || st.st_gid != owner.gid) {
    if (::fchown(fd, owner.uid, owner.gid) != 0) {
      return Fail("cannot give {} the owner {}:{} of the original: {}", what, owner.uid, owner.gid, Errno());
    }
  }
  // Set after the owner, because changing the owner can clear the set-user-ID and set-group-ID
  // bits.
  if (::fchmod(fd, owner.mode) != 0) return Fail("cannot set the mode of {}: {}", what, Errno());
  return {};
}

// Fills a file just created at `path`: owner and mode, the bytes, synced and
// closed. On failure the file is removed.
Status FillNewFile(Fd& fd, const std::string& path, std::string_view bytes, const FileInfo& owner) {
  // The message is built before this runs, so closing and unlinking cannot disturb the errno it
  // reports.
  auto fail = [&](std::string message) -> Status {
    fd.Close();
    ::unlink(path.c_str());
    return std::unexpected(std::move(message));
  };
  // Owner and mode are settled while the file is still empty, so the contents are not exposed
  // under other permissions.
  if (auto s = ApplyOwner(fd.Get(), owner, path); !s) return fail(s.error());
  if (auto s = WriteAll(fd.Get(), bytes, path); !s) return fail(s.error());
  // Must come before the caller's rename; otherwise a crash could leave the final name on
  // incomplete data.
  if (FsyncRetry(fd.Get()) != 0) return fail(fmt::format("cannot sync {}: {}", path, Errno()));
  // Closing can report a late write error, so its result decides too.
  if (fd.Close() != 0) return fail(fmt::format("cannot close {}: {}", path, Errno()));
  return {};
}

// Writes a new file that must not exist yet (O_EXCL), complete and synced;
// false when the name is taken.
Result<bool> WriteNewFile(const std::string& path, std::string_view bytes, const FileInfo& owner) {
  // Mode 0600 keeps the file private until FillNewFile applies the final owner and mode.
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0 && errno == EEXIST) return false;
  if (fd.Get() < 0) return Fail("cannot create {}: {}", path, Errno());
  if (auto s = FillNewFile(fd, path, bytes, owner); !s) return std::unexpected(s.error());
  return true;
}

// Sixteen characters in UTC, largest unit first and zero-padded, so comparing two stamps as text
// orders them by time.
std::string Stamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseStamp(const std::string& stamp) {
  std::tm tm{};
  const char* end = strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, the inverse of gmtime_r in Stamp; mktime would shift them by
  // the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

constexpr std::string_view kBackupMark = ".dbknob-";
constexpr std::string_view kBackupSuffix = ".bak";

}  // namespace

// Follows symbolic links, so a later rename replaces the file behind a link and leaves the link in
// place. A missing file is fine if its directory exists: with /etc/pg linked to /srv/pg,
// /etc/pg/new.conf becomes /srv/pg/new.conf.
Result<std::string> ResolveWriteTarget(const std::string& path) {
  if (path.empty()) return Fail("empty path");
  struct stat st;
  // lstat looks at the link itself, so a dangling link reaches realpath and fails there instead of
  // passing for a missing file.
  if (::lstat(path.c_str(), &st) == 0) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return Fail("cannot resolve {}: {}", path, Errno());
    return std::string(real.get());
  }
  if (errno != ENOENT) return Fail("cannot look at {}: {}", path, Errno());
  std::string dir = DirName(path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return Fail("cannot use directory {} of {}: {}", dir, path, Errno());
  std::string resolved(real.get());
  // The root directory is dropped before joining, giving /a.conf and not //a.conf.
  return (resolved == "/" ? "" : resolved) + "/" + BaseName(path);
}

Result<FileContent> ReadConfFile(const std::string& path) {
  auto resolved = ResolveWriteTarget(path);
  if (!resolved) return std::unexpected(resolved.error());
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one; the type checks below then refuse both.
  Fd fd(OpenRetry(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) return Fail("cannot read {}: {}", path, Errno());
  struct stat st;
  // Describes the opened file even if the path is replaced meanwhile. Being taken before the read,
  // the snapshot lets a later comparison notice writes made since.
  if (::fstat(fd.Get(), &st) != 0) return Fail("cannot stat {}: {}", path, Errno());
  if (S_ISDIR(st.st_mode)) return Fail("{} is a directory, not a configuration file", path);
  if (!S_ISREG(st.st_mode)) return Fail("{} is not a regular file", path);
  // The resolved path is stored, not the one given; WriteTarget compares it to recognise the
  // source file.
  FileContent content{*resolved, {}, InfoOf(st)};
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("cannot read {}: {}", path, Errno());
    if (n == 0) break;
    content.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

// The effective group is tested first because getgroups need not list it. The first getgroups call
// asks for the count, the second fills the array.
bool InGroup(gid_t gid) {
  if (gid == ::getegid()) return true;
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  n = ::getgroups(n, groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

Status CheckWritable(const std::string& path) {
  // A rename needs permission on the directory, not on the file, so this test is what turns a
  // read-only file into a refusal. AT_EACCESS checks the effective user.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return Fail("{} is not writable: {}", path, Errno());
  }
  // The replacement is a new file: without privilege it can only be ours.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail("cannot stat {}: {}", path, Errno());
  // An ordinary owner may give a file to a group they belong to, but not to another user. Testing
  // this now avoids a failure in ApplyOwner after the questions.
  if (::geteuid() != 0 && (st.st_uid != ::geteuid() || !InGroup(st.st_gid))) {
    return Fail("{} belongs to user {} and group {}; running as user {}, dbknob cannot give a replacement that owner "
                "(run it as root or as the file's owner)",
                path, st.st_uid, st.st_gid, ::geteuid());
  }
  std::string dir = DirName(path);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Fail("cannot create files in {} (needed to replace {} atomically): {}", dir, path, Errno());
  }
  return {};
}

// Completes a temporary file beside the target and renames it into place, so a reader sees the old
// file or the new one, not a mixture. It shares the directory because rename cannot cross file
// systems.
Status WriteAtomically(const std::string& path, std::string_view bytes, const FileInfo& owner,
                       const std::optional<FileInfo>& expect) {
  // Declared first and so destroyed last: signals arrive after the descriptor is closed and the
  // temporary file has been renamed or removed.
  SignalHold hold;
  std::string dir = DirName(path);
  // For postgresql.conf this is .postgresql.conf.dbknob-XXXXXX. The leading dot keeps a leftover
  // from matching the prefix ListBackups looks for.
  std::string tmpl = dir + "/." + BaseName(path) + ".dbknob-XXXXXX";
  // mkostemp overwrites the X characters in place, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.Get() < 0) return Fail("cannot create a temporary file in {}: {}", dir, Errno());
  std::string tmp(name.data());
  if (auto s = FillNewFile(fd, tmp, bytes, owner); !s) return s;
  auto fail = [&](std::string message) -> Status {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(message));
  };
  if (expect) {
    // Someone else (an editor, a deployment) may have written the file while
    // we were asking questions: never overwrite what we did not read.
    struct stat st;
    // Device and inode reveal a file swapped in by rename; size and modification time reveal an
    // edit in place. The test comes after the slow writing and syncing, right before the rename.
    bool same = ::stat(path.c_str(), &st) == 0 && st.st_dev == expect->dev && st.st_ino == expect->ino &&
                st.st_size == expect->size && st.st_mtim.tv_sec == expect->mtime.tv_sec &&
                st.st_mtim.tv_nsec == expect->mtime.tv_nsec;
    if (!same) return fail(fmt::format("{} changed while dbknob was running; nothing was written", path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(fmt::format("cannot replace {}: {}", path, Errno()));
  return SyncDir(dir);
}

// MakeBackup and ListBackups both ask here, so a restore finds the backups when the variable has
// the value it had when they were made.
std::string BackupDirFor(const std::string& path) {
  const char* dir = std::getenv("DBKNOB_BACKUP_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return DirName(path);
}

Result<Backup> MakeBackup(const std::string& path, std::string_view bytes, const FileInfo& owner,
                          std::chrono::system_clock::time_point now) {
  SignalHold hold;
  std::string dir = BackupDirFor(path);
  // An existing directory is the normal case and is left as it is. mkdir makes one level, so a
  // missing parent is an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("cannot create the backup directory {}: {}", dir, Errno());
  }
  std::string stamp = Stamp(now);
  std::string prefix = dir + "/" + BaseName(path) + std::string(kBackupMark) + stamp + "-";
  // Two runs within one second get different counters; O_EXCL makes the
  // choice race-free.
  for (unsigned counter = 1; counter < 100000; ++counter) {
    // The first backup of postgresql.conf in a given second is named
    // postgresql.conf.dbknob-<stamp>-1.bak; ListBackups depends on this exact layout.
    std::string candidate = prefix + std::to_string(counter) + std::string(kBackupSuffix);
    auto written = WriteNewFile(candidate, bytes, owner);
    if (!written) return Fail("cannot back up {}: {}", path, written.error());
    if (!*written) continue;
    if (auto s = SyncDir(dir); !s) return std::unexpected(s.error());
    // Cut to whole seconds, matching what ListBackups recovers from the name.
    auto at = std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(now));
    return Backup{candidate, stamp, counter, at};
  }
  return Fail("cannot back up {}: too many backups in {} this second", path, dir);
}

Result<std::vector<Backup>> ListBackups(const std::string& path) {
  std::string dir = BackupDirFor(path);
  std::string prefix = BaseName(path) + std::string(kBackupMark);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  std::vector<Backup> backups;
  // A directory that does not exist means no backups yet, so the list is empty rather than an
  // error.
  if (!d && errno == ENOENT) return backups;
  if (!d) return Fail("cannot read the backup directory {}: {}", dir, Errno());
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    // The name must be longer than prefix and suffix together, which leaves at least one character
    // for the middle and keeps the substr length below from wrapping around.
    if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + kBackupSuffix.size() ||
        name.compare(name.size() - kBackupSuffix.size(), kBackupSuffix.size(), kBackupSuffix) != 0) {
      continue;
    }
    // "<stamp>-<counter>"
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - kBackupSuffix.size());
    auto dash = middle.find('-');
    if (dash == std::string::npos) continue;
    std::string stamp = middle.substr(0, dash);
    std::string count = middle.substr(dash + 1);
    // At most nine digits are accepted, so the largest counter, 999999999, fits an unsigned int
    // and stoul cannot throw.
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos || count.size() > 9) continue;
    auto time = ParseStamp(stamp);
    if (!time) continue;
    backups.push_back({dir + "/" + name, stamp, static_cast<unsigned>(std::stoul(count)), *time});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    // Compared as numbers, so within one second counter 10 comes before 9; as text, "9" would come
    // first.
    return a.counter > b.counter;
  });
  return backups;
}

}  // namespace ordanix::tuner
