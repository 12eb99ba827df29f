/*
 * Reads a file's text from the file itself or from the store's converted copy, as IsPlainTextFile
 * decides from the path. The three free functions make that same choice for a range, an identity
 * and a whole text, so they refer to the same bytes. SourceTexts::Get builds on the whole-text
 * read and keeps the latest results.
 */
#include "service/source_texts.h"

#include "service/file_admission.h"
#include "service/file_listing.h"
#include "store/filestore.h"

namespace quirevo {

Result<FileRange> ReadSourceRange(const Store& store, const std::string& file_path, int64_t start,
                                  int64_t end) {
  if (IsPlainTextFile(file_path)) return ReadFileRange(file_path, start, end);
  return store.ReadTextCopyRange(file_path, start, end);
}

std::optional<FileIdentity> SourceIdentity(const Store& store, const std::string& file_path) {
  if (IsPlainTextFile(file_path)) return IdentityOfFile(file_path);
  return store.TextCopyIdentity(file_path);
}

Status ReadSourceInto(const Store& store, const std::string& file_path, std::string& out) {
  if (!IsPlainTextFile(file_path)) return store.ReadTextCopyInto(file_path, out);
  QUIREVO_TRY(CheckNotPseudoFile(file_path));
  return ReadWholeFileInto(file_path, out);
}

const Result<std::string>& SourceTexts::Get(const std::string& file_path) {
  auto it = texts_.find(file_path);
  if (it != texts_.end()) return it->second;
  std::string spare;  // the buffer of a dropped text, reused for this one
  // Texts leave in the order they were first read, and a hit does not renew its place: with a and
  // b held, asking for c drops a.
  while (order_.size() >= kMaxTexts && !order_.empty()) {
    auto old = texts_.find(order_.front());
    // An entry that holds an error has no buffer to take over.
    if (old->second) spare = std::move(*old->second);
    texts_.erase(old);
    order_.erase(order_.begin());
  }
  Result<std::string> text;
  if (auto read = ReadSourceInto(store_, file_path, spare); read) {
    text = std::move(spare);
  } else {
    text = std::unexpected(read.error());
  }
  // A failed read is kept like a text, so asking again returns the same error until the entry is
  // dropped.
  order_.push_back(file_path);
  return texts_.emplace(file_path, std::move(text)).first->second;
}

}  // namespace quirevo
