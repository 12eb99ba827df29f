// Which of the user's files the server may read, and how much of them: never the kernel's
// pseudo-file systems (/proc, /sys, /dev and links into them, whose "files" hold process
// secrets such as the environment and streams without end), and never more text than the
// indexing limit. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace quirevo {

// The default limit of a file's text for indexing (after conversion): 256 MiB.
inline constexpr int64_t kDefaultMaxFileBytes = int64_t{256} << 20;

// Fails with "pseudo-file system, never read: {}" (the real path) when the path, after every
// link is followed, lies below /proc, /sys or /dev or on a file system of the kernel's own.
// A path that cannot be resolved passes; reading it will fail on its own.
Status CheckNotPseudoFile(const std::string& path);

// "too large to index: N bytes, limit M".
Error TooLargeError(int64_t bytes, int64_t limit);

// Reads a regular file of at most max_bytes bytes; a last component that is a symbolic link is
// not followed (fails with "a symbolic link, not followed"). Fails with "not a regular file", with
// CheckNotPseudoFile's error (checked on the opened file, so a link swapped in between is
// caught), with TooLargeError before anything is read, or with the file system's message.
// A file that grows past the limit while it is read fails the same way.
Result<std::string> ReadAdmittedFile(const std::string& path, int64_t max_bytes);

}  // namespace quirevo
