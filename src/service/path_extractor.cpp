#include "service/path_extractor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <re2/re2.h>

#include "util/path.h"
#include "util/text.h"

namespace quirevo {
namespace {

// Matched on bytes: a reference runs on until one of the five ASCII blanks that \s names, so
// byte-wise matching gives the same references as code-point matching and never fails on text
// that is not valid UTF-8.
const RE2& ReferencePattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(R"(@((?:[A-Za-z]:[\\/]|[.]{0,2}[\\/])\S+|\S+[\\/]\S+))", options);
  }();
  return pattern;
}

std::string RemoveMarkers(std::string_view content) {
  std::string text = ReplaceAll(content, "@全部", "");
  text = ReplaceAll(text, "@all ", " ");
  return ReplaceAll(text, "@all", "");
}

}  // namespace

void CompileReferencePatterns() { (void)ReferencePattern(); }

ExtractedPaths ExtractPaths(std::string_view content) {
  ExtractedPaths out;
  std::string_view trimmed = TrimSpace(content);
  out.has_all = content.find("@全部") != std::string_view::npos ||
                content.find("@all ") != std::string_view::npos || trimmed.ends_with("@all");
  std::string text = RemoveMarkers(content);
  re2::StringPiece input(text);
  std::string ref;
  // Repeats are found through a set: a message of many short references stays linear.
  std::unordered_set<std::string> seen;
  while (RE2::FindAndConsume(&input, ReferencePattern(), &ref)) {
    if (seen.insert(ref).second) out.refs.push_back(ref);
  }
  return out;
}

std::string CleanPaths(std::string_view content) {
  std::string text = RemoveMarkers(content);
  RE2::GlobalReplace(&text, ReferencePattern(), "");
  return text;
}

ResolvedPath ResolvePath(std::string_view reference) {
  auto abs = AbsolutePath(reference);
  if (!abs) return {"", false, "not found"};
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {"", false, "not found"};
    return {"", false, std::string("not readable: ") + std::strerror(err)};
  }
  ResolvedPath out{*abs, S_ISDIR(st.st_mode), ""};
  if (::access(abs->c_str(), out.is_dir ? (R_OK | X_OK) : R_OK) != 0) {
    out.problem = std::string("not readable: ") + std::strerror(errno);
  }
  return out;
}

}  // namespace quirevo
