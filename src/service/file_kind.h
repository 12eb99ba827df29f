// What a file holds, told by its name and its first bytes (magic numbers): text to read as it is,
// a document for the converter, gzip-compressed text, or an archive or other binary that is never
// read as text. Stateless; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quirevo {

enum class FileKind {
  kText,            // read as it is
  kDocument,        // converted to Markdown by the converter command
  kCompressedText,  // gzip holding text: read decompressed
  kArchive,         // zip, tar, 7z, rar, compressed data that is not text, ...
  kBinary,          // programs, libraries, databases, media, fonts, anything not text
  kEmpty,           // no bytes, and a name that says nothing about its kind
};

// How many bytes of a file the kind is told from.
inline constexpr size_t kSniffBytes = 4096;

// The kind of a file from its path and its first bytes (up to kSniffBytes; fewer when the file is
// shorter). For gzip data, inflated_head is the start of what it decompresses to ("" when it
// does not decompress). Pure.
FileKind KindOfContent(std::string_view path, std::string_view head,
                       std::string_view inflated_head = "");

// Reads the file's first bytes (without following a final link) and tells its kind. A file
// that cannot be read counts as text: reading it later fails with the reason.
FileKind KindOfFile(const std::string& path);

// "archive", "binary file", ...: the kind in a notice's words.
std::string_view KindNoun(FileKind kind);

// The notice of a file that is not read: "not a document Quirevo can read (an archive)".
std::string NotReadableReason(FileKind kind);

// Decompresses a gzip file (every member), refusing more than max_bytes of output ("too large
// to index: more than M bytes, limit M"). Fails with "not gzip data" or "corrupt gzip data".
Result<std::string> ReadGzipText(const std::string& path, int64_t max_bytes);

}  // namespace quirevo
