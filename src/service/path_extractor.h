// File references in chat messages: "@path" references and the whole-library markers "@all" and
// "@全部". Functions of their input, except that ResolvePath, and the extraction of a reference
// that holds full-width punctuation, read the file system; the patterns are compiled once and
// shared read-only, so every function is safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/chat.h"

namespace quirevo {

struct ExtractedPaths {
  std::vector<std::string> refs;  // references as written, first appearance order, no repeats
  bool has_all = false;           // the message carries "@all" or "@全部" as a marker
};

// Finds the references and the whole-library marker of one message, in time linear in its
// length. "@all" is a marker only where it stands alone: "x@allmail.com" and "foo@allbar" are
// text. A reference that does not exist as written but ends in ASCII sentence punctuation
// ("@/docs/a.pdf?", "(@/docs/x.pdf).") or holds full-width punctuation ("@docs/a.md，请总结")
// ends right before the punctuation after its longest existing prefix; the rest stays text of
// the message. References that exist as written are never cut. "@\"My Report.docx\"" and
// "@'...'" name a path with spaces (or without a separator); "~/" is the home folder.
ExtractedPaths ExtractPaths(std::string_view content);

// Removes every marker and puts each reference's file or folder name ("notes.md") where the
// reference (with its at-sign and quotes) stood, cut as ExtractPaths cuts it; nothing is trimmed.
std::string CleanPaths(std::string_view content);

// The message as it goes upstream: role and other keys unchanged, references replaced by their
// names (as CleanPaths does) in its text and in the text parts of its list of parts (other parts
// pass unchanged).
ChatMessage CleanMessage(const Message& message);

struct ResolvedPath {
  std::string path;  // absolute and cleaned; empty when nothing is there
  bool is_dir = false;
  std::string problem;  // why the path is empty, or why its content cannot be read; "" if fine
};

// "~" and "~/..." name the home folder ($HOME); everything else is returned as written.
std::string ExpandHome(std::string_view reference);

// Makes a reference absolute against the working directory ("~/" against $HOME) and tells files
// from folders, following symbolic links; a file named through a link is given by its target's
// real path. Returns an empty path when the entry cannot be examined ("not found", "not
// readable: ..."); an entry that exists but cannot be read keeps its path and says so in problem.
ResolvedPath ResolvePath(std::string_view reference);

// Compiles the patterns of this unit; called once at start so the first request pays nothing.
void CompileReferencePatterns();

}  // namespace quirevo
