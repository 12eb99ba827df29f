// The outline and summary files of the store: each indexed file's "outline" (one "id|summary"
// line per chunk) and "summary.xml", their readers and writers, and the library-wide outline and
// summary built from them. Stateless; safe on any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/store_records.h"
#include "store/storage_paths.h"

namespace quirevo {

struct StoreCaches;  // store/store_caches.h

struct Outline {
  std::vector<Chunk> Chunks;
};

// Reads "id|summary" lines; lines without "|" or blank lines are skipped.
Outline ParseOutline(std::string_view text);

// A missing file is an empty outline; an unreadable one gives "read outline: {cause}".
Result<Outline> ReadOutline(const std::string& path);
Result<Outline> ReadPerFileOutline(const DataPaths& paths, const std::string& file_path);

// Writes one "id|summary\n" line per chunk to the outline of the first chunk's file. An empty
// list writes nothing.
Status WritePerFileOutline(const DataPaths& paths, const std::vector<Chunk>& chunks);

// The text WritePerFileOutline writes.
std::string FormatOutline(const std::vector<Chunk>& chunks);

// The outline chunks of every registered file (ascending path order) with FilePath set and
// zero offsets. Files whose outline cannot be read are left out. Never fails.
Result<Outline> BuildGlobalOutline(const DataPaths& paths, const FileRegistry& registry);

// The outline chunks of the registered files among `files`, with their byte ranges, from each
// file's records (only those files' records are read, through the Store's caches). Order of
// `files`; never fails.
Outline BuildOutlineOf(const DataPaths& paths, StoreCaches& caches, const FileRegistry& registry,
                       const std::set<std::string>& files);

// Writes "<file_summary path=\"...\">...</file_summary>\n" with both parts escaped.
Status WritePerFileSummary(const DataPaths& paths, const std::string& file_path,
                           const std::string& summary);

// The text WritePerFileSummary writes.
std::string FormatFileSummary(const std::string& file_path, const std::string& summary);

// The content of a file's summary.xml, or "" when it cannot be read.
std::string ReadPerFileSummary(const DataPaths& paths, const std::string& file_path);

// "<files>\n", every non-empty summary.xml, "</files>".
std::string BuildGlobalSummary(const DataPaths& paths, const FileRegistry& registry);

// Escapes &, <, > and the double quote, in that order.
std::string escapeXML(std::string_view text);

}  // namespace quirevo
