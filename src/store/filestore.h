// Whole-file reads and crash-safe whole-file writes of the data directory. Safe on any thread;
// two writers of one file leave one of the two contents, never a mix.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quirevo {

// Writes the content as the whole file: missing parent folders are created (755), the bytes go
// to a temporary file in the same folder that is flushed and renamed over the destination (644).
// A crash leaves either the old or the new content. Errors are the file system's messages.
Status WriteFile(const std::string& path, std::string_view content);

// True when the name is one of WriteFile's temporary files: "<name>.tmp-<pid>-<n>".
bool IsTemporaryFileName(std::string_view path);

// Reads a whole file. Fails with the file system's message.
Result<std::string> ReadWholeFile(const std::string& path);

// Reads a whole file into out, reusing its capacity. On failure out is left empty.
Status ReadWholeFileInto(const std::string& path, std::string& out);

// True when the path names an existing entry (any kind).
bool PathExists(const std::string& path);

}  // namespace quirevo
