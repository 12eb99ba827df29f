#include "service/source_texts.h"

#include "service/file_admission.h"
#include "service/file_listing.h"
#include "store/filestore.h"

namespace quirevo {

std::string GetSourcePath(const DataPaths& paths, const std::string& file_path) {
  return IsPlainTextFile(file_path) ? file_path : paths.GetFileSourcePath(file_path);
}

const Result<std::string>& SourceTexts::Get(const std::string& file_path) {
  auto it = texts_.find(file_path);
  if (it != texts_.end()) return it->second;
  std::string spare;  // the buffer of a dropped text, reused for this one
  while (order_.size() >= kMaxTexts && !order_.empty()) {
    auto old = texts_.find(order_.front());
    if (old->second) spare = std::move(*old->second);
    texts_.erase(old);
    order_.erase(order_.begin());
  }
  Result<std::string> text;
  std::string source = GetSourcePath(paths_, file_path);
  // An indexed file replaced since by a link into /proc must not carry the server's own
  // environment into a prompt.
  if (auto ok = CheckNotPseudoFile(source); !ok) {
    text = std::unexpected(ok.error());
  } else if (auto read = ReadWholeFileInto(source, spare); read) {
    text = std::move(spare);
  } else {
    text = std::unexpected(read.error());
  }
  order_.push_back(file_path);
  return texts_.emplace(file_path, std::move(text)).first->second;
}

}  // namespace quirevo
