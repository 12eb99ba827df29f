// File references in chat messages: "@path" references and the whole-library markers "@all" and
// "@全部". Pure functions of their input (ResolvePath also reads the file system); the patterns
// are compiled once and shared read-only, so every function is safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/chat.h"

namespace quirevo {

struct ExtractedPaths {
  std::vector<std::string> refs;  // references as written, first appearance order, no repeats
  bool has_all = false;           // the message carries "@all" or "@全部"
};

// Finds the references and the whole-library marker of one message.
ExtractedPaths ExtractPaths(std::string_view content);

// Removes every marker and every reference (with its at-sign); nothing is trimmed.
std::string CleanPaths(std::string_view content);

// The message as it goes upstream: role and other keys unchanged, references removed from its
// text and from the text parts of its list of parts (other parts pass unchanged).
ChatMessage CleanMessage(const Message& message);

struct ResolvedPath {
  std::string path;  // absolute and cleaned; empty when nothing is there
  bool is_dir = false;
};

// Makes a reference absolute against the working directory and tells files from folders,
// following symbolic links. Returns an empty path when the entry cannot be examined.
ResolvedPath ResolvePath(std::string_view reference);

// Compiles the patterns of this unit; called once at start so the first request pays nothing.
void CompileReferencePatterns();

}  // namespace quirevo
