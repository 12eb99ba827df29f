// Folder listing for folder references: a walk in byte order of names that does not follow
// links, the ignore rules of "ignore_path.txt" in the working directory, and the extension tests
// that tell plain text from documents. Stateless; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quirevo {

// Every listable file below the folder (any depth), in walk order. Never fails.
std::vector<std::string> ListFiles(const std::string& folder);

// The patterns of an ignore file in file order; none when it cannot be opened.
std::vector<std::string> loadIgnorePatterns(const std::string& file_name);

// True when an entry below the listed folder is to be skipped.
bool isIgnored(const std::string& entry_path, const std::string& folder,
               const std::vector<std::string>& patterns);

// Extension tests (the extension is lower-cased first).
bool IsPlainTextFile(std::string_view path);
bool IsDocumentFile(std::string_view path);

}  // namespace quirevo
