// The library as tools see it, apart from any conversation: index files and folders now, find the
// passages that answer a question, read one passage or a file's lines, list the indexed files.
// Built on the chat pipeline's own steps (indexing, retrieval, context, citation). Stateless;
// safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/notice.h"
#include "model/store_records.h"
#include "service/citation.h"
#include "service/indexing.h"
#include "service/passage_choice.h"
#include "service/pipeline_types.h"
#include "util/error.h"

namespace quirevo {

// What one indexing run did with one file: "indexed", "unchanged" or "failed" (with the reason).
struct FileReport {
  std::string path;
  std::string outcome;
  std::string reason;
};

struct IndexReport {
  // Indexed, then unchanged, then failed: files whose indexing failed and references that
  // name nothing usable.
  std::vector<FileReport> files;
  std::vector<Notice> notices;  // every notice, folders' too (files skipped in them)
};

// Indexes the files and folders of refs now (new and changed files only) with the indexer,
// reporting to the call's progress. Fails with "init data dir: {cause}", or with "request
// cancelled" once the call's stop is requested (the indexer's client is bound to it).
Result<IndexReport> IndexPaths(const Indexer& indexer, const RequestContext& call,
                               const std::vector<std::string>& refs);

// One passage the retrieval chose, as the chat endpoint would have sent it.
struct Passage {
  Chunk chunk;
  std::optional<Citation> citation;
  std::string text;
};

struct PassageSearch {
  std::vector<Passage> passages;  // most relevant first
  std::vector<Notice> notices;
};

// Indexes what is new or changed among the question's references (every registered file stays
// as it is for has_all), then chooses the passages that answer it through the indexer's client,
// settings and store. Fails with "init data dir: {cause}", "build global outline: {cause}" or
// "request cancelled".
Result<PassageSearch> SearchPassages(const Indexer& indexer, const RequestContext& call,
                                     const PassageQuestion& question);

// A stretch of an indexed file's text.
struct PassageRead {
  std::string path;
  std::string chunk_id;  // "" for a range of lines
  Citation citation;
  std::string text;
};

// The most lines one read returns.
inline constexpr int64_t kMaxLinesRead = 2000;

// Reads a chunk of an indexed file by its id. Fails (kind not found) with "not in the library:
// {}" or "no chunk {} in {}", with "the file changed since it was indexed" when its text no
// longer matches the chunk, or with the read's error.
Result<PassageRead> ReadChunkPassage(const Store& store, const std::string& path,
                                     const std::string& chunk_id);

// Reads lines first..last (1-based, inclusive; at most kMaxLinesRead) of an indexed file's
// text. Fails with "not in the library: {}", "lines start at 1 and end at or after the first",
// "line {} is past the end ({} lines)" or the read's error.
Result<PassageRead> ReadLines(const Store& store, const std::string& path, int64_t first,
                              int64_t last);

// One indexed file.
struct LibraryFile {
  std::string path;
  FileEntry entry;
};

// The indexed files, in path order; only those below folder when it is not empty. Fails with
// "read registry: {cause}".
Result<std::vector<LibraryFile>> ListLibrary(const Store& store, const std::string& folder);

}  // namespace quirevo
