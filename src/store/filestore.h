// Whole-file reads and crash-safe whole-file writes of the data directory. Safe on any thread;
// two writers of one file leave one of the two contents, never a mix.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quirevo {

// Writes the content as the whole file: missing parent folders are created (755), the bytes go
// to a temporary file in the same folder that is flushed and renamed over the destination (644).
// A crash leaves either the old or the new content. Errors are the file system's messages.
Status WriteFile(const std::string& path, std::string_view content);

// Writes the content as a new file under the first of the names candidate(1), candidate(2), …
// candidate(tries) that nobody has taken, all in one existing folder: through a flushed
// temporary file that is linked to the name, so the file appears whole or not at all and never
// replaces another. Returns the name taken; fails when all are taken ("... more names are
// taken") or with the file system's message.
Result<std::string> WriteNewFile(std::string_view content,
                                 const std::function<std::string(int)>& candidate, int tries);

// True when the name is one of WriteFile's temporary files: "<name>.tmp-<pid>-<n>".
bool IsTemporaryFileName(std::string_view path);

// What tells one version of a store file from another without reading it. Every write
// replaces the file by a rename, so a rewrite shows as another inode or other times; file
// times are coarse and a freed inode may be reused at once, so a cache of this process's own
// writes also forgets them when it writes.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file's identity, or nothing when it cannot be examined (missing, unreadable folder).
std::optional<FileIdentity> IdentityOfFile(const std::string& path);

// The reason every read below gives for a path whose last component is a symbolic link: those
// reads never follow one, so a file replaced by a link is not read through it.
inline constexpr const char* kSymbolicLinkRefusal = "a symbolic link, not followed";

// Reads a whole file. Fails with the file system's message, or "open {}: " kSymbolicLinkRefusal.
Result<std::string> ReadWholeFile(const std::string& path);

// Reads a whole file into out, reusing its capacity. On failure out is left empty.
Status ReadWholeFileInto(const std::string& path, std::string& out);

// Bytes [start, end) of a file, cut at its end, and the file's size and identity as opened.
// Only those bytes are read.
struct FileRange {
  std::string text;
  int64_t start = 0;  // the start, at most the file's size
  int64_t file_size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};
// Fails with the file system's message ("not a regular file" for anything else, the refusal of
// a final link as ReadWholeFile).
Result<FileRange> ReadFileRange(const std::string& path, int64_t start, int64_t end);

// True when the path names an existing entry (any kind).
bool PathExists(const std::string& path);

}  // namespace quirevo
