/*
 * Indexes, searches, reads and lists files by passing paths and questions through the store, the
 * indexer and the passage chooser. Indexing and search check that the store is ready, take a
 * registry snapshot, then let the indexer process the references; search goes on to build an
 * outline, choose chunks and pair them with text and citations. The two reads index nothing: they
 * turn the caller's path into a registry key, refuse a path the registry lacks, then cut the text
 * by byte offsets. Nothing is kept between calls.
 */
#include "service/library_access.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "service/context.h"
#include "service/indexing.h"
#include "service/path_extractor.h"
#include "service/source_texts.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/path.h"

namespace quirevo {
namespace {

// The registry as stored; an unreadable one counts as empty, so every file is indexed anew.
std::shared_ptr<const FileRegistry> StoredRegistry(const Store& store) {
  // The error is only logged here, while IndexedPath and ListLibrary return it: there an empty
  // registry would pass for a missing file or an empty library.
  auto read = store.Registry();
  if (!read) Logf("read registry: {}", read.error().message);
  return read ? std::move(*read) : std::make_shared<const FileRegistry>();
}

// The library's name for a path a caller gave: the resolved file (links followed) when it
// exists, else the path made absolute.
std::string LibraryKey(const std::string& path) {
  ResolvedPath resolved = ResolvePath(path);
  if (!resolved.path.empty()) return resolved.path;
  auto absolute = AbsolutePath(path);
  // Even a path that neither resolves nor can be made absolute yields a key, so the caller's
  // lookup decides whether the file is known.
  return absolute ? *absolute : CleanPath(path);
}

// The registry entry of an indexed file. Fails (not found) with "not in the library: {}".
Result<std::string> IndexedPath(const Store& store, const std::string& path) {
  std::string key = LibraryKey(path);
  auto registry = store.Registry();
  if (!registry) return Wrap("read registry", registry.error());
  if (!(*registry)->Files.contains(key)) {
    return Failf(ErrorKind::kNotFound, "not in the library: {}", key);
  }
  return key;
}

// Byte offset where line n (1-based) begins; text.size() when the text has fewer lines.
size_t LineStart(std::string_view text, int64_t n) {
  size_t at = 0;
  for (int64_t line = 1; line < n; ++line) {
    size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) return text.size();
    at = feed + 1;
  }
  return at;
}

// A final line feed closes the last line and opens no new one: "a\nb" and "a\nb\n" both count 2,
// and "\n" counts 1.
int64_t LineCount(std::string_view text) {
  if (text.empty()) return 0;
  auto feeds = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

}  // namespace

Result<IndexReport> IndexPaths(const Indexer& indexer, const RequestContext& call,
                               const std::vector<std::string>& refs) {
  const Store& store = indexer.store();
  if (auto ready = store.Ready(); !ready) return Wrap("init data dir", ready.error());
  std::shared_ptr<const FileRegistry> registry = StoredRegistry(store);
  Result<ChatFiles> scope = ChatFiles{};
  IndexTally tally;
  IndexReport report;
  report.notices = indexer.IndexReferencedFiles(call, refs, false, registry, scope, {}, &tally);
  // Checked before the report is filled, so a cancelled run returns the error and no partial list.
  if (call.stop.stop_requested()) return RequestCancelled();
  for (const std::string& f : tally.indexed) report.files.push_back({f, "indexed", ""});
  for (const std::string& f : tally.unchanged) report.files.push_back({f, "unchanged", ""});
  // A folder's notice (files skipped in it, none to index) is no file's failure.
  for (const Notice& n : report.notices) {
    // The error_code form does not throw, and a path that does not exist is no directory, so it is
    // reported as failed.
    std::error_code error;
    if (!std::filesystem::is_directory(n.path, error)) {
      report.files.push_back({n.path, "failed", n.reason});
    }
  }
  return report;
}

Result<PassageSearch> SearchPassages(const Indexer& indexer, const RequestContext& call,
                                     const PassageQuestion& question) {
  const Store& store = indexer.store();
  if (auto ready = store.Ready(); !ready) return Wrap("init data dir", ready.error());
  std::shared_ptr<const FileRegistry> registry = StoredRegistry(store);
  // The call's own scope: only what it names, never a conversation's earlier files.
  Result<ChatFiles> scope = ChatFiles{};
  PassageSearch out;
  out.notices =
      indexer.IndexReferencedFiles(call, question.refs, question.has_all, registry, scope);
  if (call.stop.stop_requested()) return RequestCancelled();
  Outline outline = QUIREVO_TRY(OutlineInScope(store, *registry, scope, question, {}, out.notices));
  // Nothing to choose from is a success: the notices still reach the caller, and ChooseChunks is
  // not run.
  if (outline.Chunks.empty()) return out;
  call.Report(Progress{"retrieving"});
  std::vector<Chunk> chosen =
      QUIREVO_TRY(ChooseChunks(indexer.client(), indexer.settings(), store, *registry, outline,
                               question, call.stop, out.notices));
  // Texts and citations match chosen by index. Both must be computed before the loop below, which
  // moves the chunks out.
  std::vector<std::string> texts = PassageTexts(store, chosen);
  std::vector<std::optional<Citation>> citations = CiteChunks(store, chosen);
  for (size_t i = 0; i < chosen.size(); ++i) {
    // A passage whose file changed since it was indexed has no text to give.
    if (texts[i].empty()) continue;
    out.passages.push_back({std::move(chosen[i]), citations[i], std::move(texts[i])});
  }
  return out;
}

Result<PassageRead> ReadChunkPassage(const Store& store, const std::string& path,
                                     const std::string& chunk_id) {
  std::string key = QUIREVO_TRY(IndexedPath(store, path));
  auto records = store.Records(key);
  if (!records) return Wrap("read chunk records", records.error());
  const auto& chunks = (*records)->Chunks;
  // Searches from the back, so among records that share an ID the last one wins.
  auto found = std::find_if(chunks.rbegin(), chunks.rend(),
                            [&](const ChunkMeta& m) { return m.ID == chunk_id; });
  if (found == chunks.rend())
    return Failf(ErrorKind::kNotFound, "no chunk {} in {}", chunk_id, key);
  SourceTexts texts(store);
  const Result<std::string>& text = texts.Get(key);
  if (!text) return Wrap("read " + key, text.error());
  // The window starts at byte 0 and spans the whole text, so the record's byte offsets apply to it
  // unshifted.
  TextWindow window{0, static_cast<int64_t>(text->size()), *text};
  std::string content = QUIREVO_TRY(ReadChunkContent(window, *found));
  // A record without a hash skips this comparison.
  if (!found->Hash.empty() && ComputeChunkHash(content) != found->Hash) {
    return Fail("the file changed since it was indexed; index it again", ErrorKind::kInvalidInput);
  }
  return PassageRead{key, chunk_id, CiteRange(*text, found->StartByte, found->EndByte),
                     std::move(content)};
}

Result<PassageRead> ReadLines(const Store& store, const std::string& path, int64_t first,
                              int64_t last) {
  if (first < 1 || last < first) {
    return Fail("lines start at 1 and end at or after the first", ErrorKind::kInvalidInput);
  }
  // A longer request is shortened, not refused: 10 to 5000 becomes 10 to 2009, which is 2000
  // lines.
  last = std::min(last, first + kMaxLinesRead - 1);
  std::string key = QUIREVO_TRY(IndexedPath(store, path));
  SourceTexts texts(store);
  const Result<std::string>& text = texts.Get(key);
  if (!text) return Wrap("read " + key, text.error());
  const int64_t lines = LineCount(*text);
  if (first > lines) {
    return Failf(ErrorKind::kInvalidInput, "line {} is past the end ({} lines)", first, lines);
  }
  last = std::min(last, lines);
  size_t from = LineStart(*text, first);
  size_t to = LineStart(*text, last + 1);
  PassageRead read{key, "", CiteRange(*text, static_cast<int64_t>(from), static_cast<int64_t>(to)),
                   text->substr(from, to - from)};
  // The citation names the lines really returned, after both cuts to last.
  read.citation.lines = Span{first, last};
  return read;
}

Result<std::vector<LibraryFile>> ListLibrary(const Store& store, const std::string& folder) {
  auto registry = store.Registry();
  if (!registry) return Wrap("read registry", registry.error());
  std::string prefix;
  if (!folder.empty()) {
    prefix = LibraryKey(folder);
    // Without the closing separator, a folder "/a/doc" would also match files under "/a/docs".
    if (!prefix.ends_with(Separator())) prefix += Separator();
  }
  std::vector<LibraryFile> out;
  // Keys that share a prefix lie side by side in sorted order, so the scan can stop at the first
  // mismatch. An empty prefix matches every key.
  for (auto it = (*registry)->Files.lower_bound(prefix);
       it != (*registry)->Files.end() && it->first.starts_with(prefix); ++it) {
    out.push_back({it->first, it->second});
  }
  return out;
}

}  // namespace quirevo
