#include "service/path_extractor.h"

#include <algorithm>
#include <filesystem>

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
  while (RE2::FindAndConsume(&input, ReferencePattern(), &ref)) {
    if (std::find(out.refs.begin(), out.refs.end(), ref) == out.refs.end()) out.refs.push_back(ref);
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
  if (!abs) return {};
  std::error_code ec;
  auto status = std::filesystem::status(*abs, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  return {*abs, std::filesystem::is_directory(status)};
}

ChatMessage CleanMessage(const Message& message) {
  ChatMessage out{message.Role, CleanPaths(message.Content), message.RawContent, message.Extra};
  if (out.RawContent && out.RawContent->is_array()) {
    for (Json& part : *out.RawContent) {
      if (!part.is_object() || part.value("type", "") != "text") continue;
      auto text = part.find("text");
      if (text != part.end() && text->is_string()) {
        *text = CleanPaths(text->get_ref<const std::string&>());
      }
    }
  }
  return out;
}

}  // namespace quirevo
