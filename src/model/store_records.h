// Records kept in the data directory and their JSON forms: chunk records with fingerprints
// (chunks.json), the file registry (files.json) and a conversation's files (chat-files.json).
// Plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace quirevo {

// The stored record of one chunk: a half-open byte range of the file's text, its fingerprints
// and its summary.
struct ChunkMeta {
  std::string ID;
  int64_t StartByte = 0;
  int64_t EndByte = 0;
  std::string Head30;  // hex of the first min(30, n) bytes
  std::string Tail30;  // hex of the last min(30, n) bytes
  std::string Hash;    // MD5 hex of all n bytes
  std::string Summary;
  bool operator==(const ChunkMeta&) const = default;
};

// A chunk as outlines and retrieval pass it around.
struct Chunk {
  std::string ID;
  std::string FilePath;
  std::string Summary;
  int64_t StartByte = 0;
  int64_t EndByte = 0;
  bool operator==(const Chunk&) const = default;

  // Makes the stored record from the bytes of the chunk's range.
  ChunkMeta ToMeta(std::string_view bytes) const;
};

// The chunks.json document of one indexed file.
struct ChunksFile {
  std::string FilePath;
  std::vector<ChunkMeta> Chunks;
};

// "chunk_%03d" of n: the id of a file's n-th chunk.
std::string ChunkID(int64_t n);

// The number of an id of the form "chunk_" and 1 to 18 decimal digits, so "chunk_2" (as models
// cite it) and "chunk_002" are both 2; nullopt for any other text. The one reader of chunk ids.
std::optional<int64_t> ChunkNumber(std::string_view id);

std::string ComputeHead30(std::string_view bytes);
std::string ComputeTail30(std::string_view bytes);
std::string ComputeChunkHash(std::string_view bytes);

// Builds a record for the bytes with the given id, range and summary.
ChunkMeta MakeMeta(std::string id, int64_t start, int64_t end, std::string_view bytes,
                   std::string summary);

Json ToJson(const ChunksFile& file);
// Parses a chunks.json document; a malformed one gives the reader's error.
Result<ChunksFile> ParseChunksFile(std::string_view text);

// The registry entry of one indexed file.
struct FileEntry {
  std::string Hash;
  std::string ModTime;
  int64_t Size = 0;
  std::string ProcessedAt;
  int64_t ChunkCount = 0;
  std::string Summary;
  bool operator==(const FileEntry&) const = default;
};

// files.json: the indexed files by path, kept in ascending byte order of the paths.
struct FileRegistry {
  std::map<std::string, FileEntry> Files;
};

Json ToJson(const FileRegistry& registry);
Result<FileRegistry> ParseFileRegistry(std::string_view text);

// chat-files.json: one conversation's remembered files and folders. An absent list is one that
// was never given (written as null).
struct ChatFiles {
  std::string ConversationID;
  std::optional<std::vector<std::string>> Files;
  std::optional<std::vector<std::string>> Folders;
  std::string UpdatedAt;
  // Files and folders the user removed from the conversation: earlier messages that name them
  // no longer bring them back. Written ("removed") only when there are any.
  std::optional<std::vector<std::string>> Removed;
};

Json ToJson(const ChatFiles& chat);
Result<ChatFiles> ParseChatFiles(std::string_view text);

}  // namespace quirevo
