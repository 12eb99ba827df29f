/*
 * Keeps the registry in files.json and compares files on disk with what was noted about them.
 * Reads share one parsed registry while the identity of files.json matches the cached one; an
 * update copies it under a lock, changes the copy, writes it whole and drops the cached one. For
 * indexed files, a stat result is taken first and a digest joins it for a snapshot, or when size
 * and time alone leave the answer open.
 */
#include "store/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "store/filelock.h"
#include "store/filestore.h"
#include "store/store_caches.h"
#include "util/md5.h"
#include "util/path.h"
#include "util/time_text.h"

namespace quirevo {

Result<std::shared_ptr<const FileRegistry>> ReadSharedFileRegistry(const DataPaths& paths,
                                                                   RegistryCache* cache) {
  std::string location = paths.GetRegistryPath();
  // Without an identity the cache is neither asked nor filled, so the file is simply read and
  // parsed.
  std::optional<FileIdentity> id = IdentityOfFile(location);
  if (id && cache) {
    if (auto cached = cache->Find(location, *id)) return cached;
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
  if (id && cache) cache->Keep(location, *id, shared);
  return shared;
}

Result<FileRegistry> ReadFileRegistry(const DataPaths& paths) {
  auto shared = QUIREVO_TRY(ReadSharedFileRegistry(paths));
  return *shared;
}

Status WriteFileRegistry(const DataPaths& paths, const FileRegistry& registry,
                         RegistryCache* cache) {
  Status written = WriteFile(paths.GetRegistryPath(), WriteJSONIndent(ToJson(registry)));
  // The cache is dropped even after a failed write, so the next read with it goes back to the
  // disk.
  if (cache) cache->Forget();
  return written;
}

Result<FileRegistry> UpdateFileRegistry(const DataPaths& paths,
                                        const std::function<void(FileRegistry&)>& change,
                                        RegistryCache* cache) {
  auto lock = QUIREVO_TRY(ExclusiveLock::Acquire(JoinPath({paths.LocksDir(), "files.json.lock"})));
  // Reading must happen with the lock held: two updates that read the same state would each write
  // it back without the other's entry.
  auto read = ReadSharedFileRegistry(paths, cache);
  // The shared registry is const and may be in use by other readers, so the change is applied to a
  // copy.
  FileRegistry registry = read ? **read : FileRegistry{};
  change(registry);
  QUIREVO_TRY(WriteFileRegistry(paths, registry, cache));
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
  // The status is taken before the digest, so a write during hashing leaves a size or time that
  // ChangedSince finds different.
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
  // At equal size, an equal time in whole seconds ends the test without reading the content. A
  // file merely touched gets past this line, but its digest still matches and it counts as
  // unchanged.
  if (Rfc3339LocalSeconds(st->st_mtime) == entry.ModTime) return false;
  auto hash = ComputeFileHash(path);
  return !hash || *hash != entry.Hash;
}

}  // namespace quirevo
