// Folder listing for folder references: a walk in byte order of names that does not follow
// links, the ignore rules of "ignore_path.txt" in the working directory, and the extension tests
// that tell plain text from documents. Stateless; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quirevo {

class StoreExclusion;

// Every listable file below the folder (any depth), in walk order. The folder itself may be a
// link to a folder; links inside it are not followed. With an exclusion, the data directory is
// left out wherever it lies below the folder. Never fails.
std::vector<std::string> ListFiles(const std::string& folder,
                                   const StoreExclusion* exclude = nullptr);

// The patterns of an ignore file in file order; none when it cannot be opened.
std::vector<std::string> loadIgnorePatterns(const std::string& file_name);

// True when an entry below the listed folder is to be skipped.
bool isIgnored(const std::string& entry_path, const std::string& folder,
               const std::vector<std::string>& patterns);

// Extension tests (the extension is lower-cased first).
bool IsPlainTextFile(std::string_view path);
bool IsDocumentFile(std::string_view path);

}  // namespace quirevo
