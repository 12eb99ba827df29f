#include "store/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "store/filelock.h"
#include "store/filestore.h"
#include "util/md5.h"
#include "util/path.h"
#include "util/time_text.h"

namespace quirevo {

namespace {

// The registry as last read, with the identity of the files.json it was read from. Every
// question reads the registry; in a library of thousands of files parsing it costs tens of
// milliseconds, a status read and a copy far less. This process's own writes forget it.
class RegistryCache {
 public:
  std::shared_ptr<const FileRegistry> Find(const std::string& location, const FileIdentity& id) {
    std::lock_guard lock(mutex_);
    if (location != location_ || !(id == id_)) return nullptr;
    return registry_;
  }
  void Store(const std::string& location, const FileIdentity& id,
             std::shared_ptr<const FileRegistry> registry) {
    std::lock_guard lock(mutex_);
    location_ = location;
    id_ = id;
    registry_ = std::move(registry);
  }
  void Forget() {
    std::lock_guard lock(mutex_);
    location_.clear();
    registry_.reset();
  }

 private:
  std::mutex mutex_;
  std::string location_;
  FileIdentity id_;
  std::shared_ptr<const FileRegistry> registry_;
};

RegistryCache& LastRegistry() {
  static RegistryCache cache;
  return cache;
}

}  // namespace

Result<std::shared_ptr<const FileRegistry>> ReadSharedFileRegistry(const DataPaths& paths) {
  std::string location = paths.GetRegistryPath();
  std::optional<FileIdentity> id = IdentityOfFile(location);
  if (id) {
    if (auto cached = LastRegistry().Find(location, *id)) return cached;
  }
  // Should the file be replaced while it is read, the copy kept carries the older identity and
  // the next call reads the file again.
  auto text = ReadWholeFile(location);
  if (!text) {
    if (text.error().kind == ErrorKind::kNotFound) return std::make_shared<const FileRegistry>();
    return Wrap("read files.json", text.error());
  }
  auto registry = ParseFileRegistry(*text);
  if (!registry) return Wrap("parse files.json", registry.error());
  auto shared = std::make_shared<const FileRegistry>(std::move(*registry));
  if (id) LastRegistry().Store(location, *id, shared);
  return shared;
}

Result<FileRegistry> ReadFileRegistry(const DataPaths& paths) {
  auto shared = QUIREVO_TRY(ReadSharedFileRegistry(paths));
  return *shared;
}

Status WriteFileRegistry(const DataPaths& paths, const FileRegistry& registry) {
  Status written = WriteFile(paths.GetRegistryPath(), WriteJSONIndent(ToJson(registry)));
  LastRegistry().Forget();
  return written;
}

Result<FileRegistry> UpdateFileRegistry(const DataPaths& paths,
                                        const std::function<void(FileRegistry&)>& change) {
  auto lock = QUIREVO_TRY(ExclusiveLock::Acquire(JoinPath({paths.LocksDir(), "files.json.lock"})));
  FileRegistry registry = ReadFileRegistry(paths).value_or(FileRegistry{});
  change(registry);
  QUIREVO_TRY(WriteFileRegistry(paths, registry));
  return registry;
}

Result<std::string> ComputeFileHash(const std::string& path) { return Md5File(path); }

namespace {

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FailErrno("stat " + path, errno);
  return st;
}

}  // namespace

Result<std::string> GetFileModTime(const std::string& path) {
  auto st = QUIREVO_TRY(Stat(path));
  return Rfc3339LocalSeconds(st.st_mtime);
}

Result<int64_t> GetFileSize(const std::string& path) {
  auto st = QUIREVO_TRY(Stat(path));
  return static_cast<int64_t>(st.st_size);
}

namespace {

int64_t ModTimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

Result<FileSnapshot> SnapshotFile(const std::string& path) {
  auto st = QUIREVO_TRY(Stat(path));
  // A pipe or device could block the digest forever; indexing refuses them on its own.
  if (!S_ISREG(st.st_mode)) return Failf("stat {}: not a regular file", path);
  auto hash = QUIREVO_TRY(ComputeFileHash(path));
  FileSnapshot snap;
  snap.hash = std::move(hash);
  snap.mod_time = Rfc3339LocalSeconds(st.st_mtime);
  snap.size = static_cast<int64_t>(st.st_size);
  snap.mtime_ns = ModTimeNanos(st);
  snap.inode = static_cast<uint64_t>(st.st_ino);
  return snap;
}

bool ChangedSince(const std::string& path, const FileSnapshot& snapshot) {
  auto st = Stat(path);
  return !st || static_cast<int64_t>(st->st_size) != snapshot.size ||
         ModTimeNanos(*st) != snapshot.mtime_ns ||
         static_cast<uint64_t>(st->st_ino) != snapshot.inode;
}

bool IsFileChanged(const std::string& path, const FileEntry& entry) {
  auto st = Stat(path);
  if (!st) return true;
  if (static_cast<int64_t>(st->st_size) != entry.Size) return true;
  if (Rfc3339LocalSeconds(st->st_mtime) == entry.ModTime) return false;
  auto hash = ComputeFileHash(path);
  return !hash || *hash != entry.Hash;
}

}  // namespace quirevo
