/*
 * Converts the stored records to and from JSON and computes the values in them. Writing goes
 * through the ToJson overloads; reading goes through ParseObject, which settles that the document
 * is an object or null, and then field by field, where the first value that doesn't fit fails the
 * whole document. A null document or record reads as empty. Chunk fingerprints come from the bytes
 * the caller passes in, so nothing here touches a file.
 */
#include "model/store_records.h"

#include <fmt/format.h>

#include "util/md5.h"

namespace quirevo {
namespace {

constexpr size_t kPrint = 30;

// Lets null through, so each caller must test is_null before looking for keys. Any other value
// that isn't an object, such as [] or 3, is an error here.
Result<Json> ParseObject(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return parsed;
  if (!parsed->is_object() && !parsed->is_null())
    return Fail("json: the document is not an object");
  return parsed;
}

}  // namespace

// substr stops at the end of the text, so shorter input is taken whole; 30 bytes give 60 hex
// digits.
std::string ComputeHead30(std::string_view bytes) { return HexEncode(bytes.substr(0, kPrint)); }

std::string ComputeTail30(std::string_view bytes) {
  // The size test comes first because the subtraction is unsigned: 10 - 30 would wrap to a huge
  // offset and substr would throw. For 45 bytes the tail starts at offset 15.
  return HexEncode(bytes.size() <= kPrint ? bytes : bytes.substr(bytes.size() - kPrint));
}

std::string ComputeChunkHash(std::string_view bytes) { return Md5Hex(bytes); }

// Three digits are the minimum, not the limit: 7 gives chunk_007 and 1000 gives chunk_1000.
std::string ChunkID(int64_t n) { return fmt::format("chunk_{:03d}", n); }

std::optional<int64_t> ChunkNumber(std::string_view id) {
  constexpr std::string_view kPrefix = "chunk_";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 18) return std::nullopt;  // 18 digits always fit
  int64_t n = 0;
  for (char c : digits) {
    // Signs and spaces are refused along with letters. For "012" n goes 0, 1, 12, so leading zeros
    // don't change the number.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

ChunkMeta MakeMeta(std::string id, int64_t start, int64_t end, std::string_view bytes,
                   std::string summary) {
  // Filled by position, so the order must follow ChunkMeta's fields; two swapped strings, such as
  // the head and the tail, would still compile.
  return ChunkMeta{std::move(id),
                   start,
                   end,
                   ComputeHead30(bytes),
                   ComputeTail30(bytes),
                   ComputeChunkHash(bytes),
                   std::move(summary)};
}

// The bytes are not checked against StartByte and EndByte, so the caller must pass exactly that
// range for the fingerprints to belong to it. FilePath is not carried over.
ChunkMeta Chunk::ToMeta(std::string_view bytes) const {
  return MakeMeta(ID, StartByte, EndByte, bytes, Summary);
}

Json ToJson(const ChunksFile& file) {
  Json chunks = Json::array();
  for (const ChunkMeta& m : file.Chunks) {
    Json c = Json::object();
    c["id"] = m.ID;
    c["start_byte"] = m.StartByte;
    c["end_byte"] = m.EndByte;
    c["head_30"] = m.Head30;
    c["tail_30"] = m.Tail30;
    c["hash"] = m.Hash;
    c["summary"] = m.Summary;
    chunks.push_back(std::move(c));
  }
  Json out = Json::object();
  out["file_path"] = file.FilePath;
  // An empty list is written as null, which ParseChunksFile reads back as no chunks.
  out["chunks"] = file.Chunks.empty() ? Json(nullptr) : std::move(chunks);
  return out;
}

namespace {

// One record of chunks.json; null is an empty record.
Result<ChunkMeta> ParseChunkMeta(const Json& c) {
  ChunkMeta m;
  if (c.is_null()) return m;
  if (!c.is_object()) return Fail("json: cannot unmarshal a chunk record");
  JsonFields r(c);
  QUIREVO_TRY(r.String("id", m.ID));
  QUIREVO_TRY(r.Int("start_byte", m.StartByte));
  QUIREVO_TRY(r.Int("end_byte", m.EndByte));
  QUIREVO_TRY(r.String("head_30", m.Head30));
  QUIREVO_TRY(r.String("tail_30", m.Tail30));
  QUIREVO_TRY(r.String("hash", m.Hash));
  QUIREVO_TRY(r.String("summary", m.Summary));
  return m;
}

}  // namespace

Result<ChunksFile> ParseChunksFile(std::string_view text) {
  auto root = QUIREVO_TRY(ParseObject(text));
  ChunksFile out;
  if (root.is_null()) return out;
  JsonFields r(root);
  QUIREVO_TRY(r.String("file_path", out.FilePath));
  const Json* chunks = FindKey(root, "chunks");
  if (chunks != nullptr && !chunks->is_null()) {
    if (!chunks->is_array()) return Fail("json: cannot unmarshal chunks into a list");
    for (const Json& c : *chunks) out.Chunks.push_back(QUIREVO_TRY(ParseChunkMeta(c)));
  }
  return out;
}

Json ToJson(const FileRegistry& registry) {
  Json files = Json::object();
  // The paths are unique already: appended as they come, without the lookup that adding a
  // member by key makes (over every member before it).
  auto& members = files.get_ref<Json::object_t&>();
  members.reserve(registry.Files.size());
  for (const auto& [path, e] : registry.Files) {  // std::map: ascending byte order
    Json entry = Json::object();
    entry["hash"] = e.Hash;
    entry["mod_time"] = e.ModTime;
    entry["size"] = e.Size;
    entry["processed_at"] = e.ProcessedAt;
    entry["chunk_count"] = e.ChunkCount;
    entry["summary"] = e.Summary;
    members.emplace_back(path, std::move(entry));
  }
  Json out = Json::object();
  out["files"] = std::move(files);
  return out;
}

namespace {

// One entry of files.json; null is an empty entry.
Result<FileEntry> ParseFileEntry(const Json& value) {
  FileEntry e;
  if (value.is_null()) return e;
  if (!value.is_object()) return Fail("json: cannot unmarshal a registry entry");
  JsonFields r(value);
  QUIREVO_TRY(r.String("hash", e.Hash));
  QUIREVO_TRY(r.String("mod_time", e.ModTime));
  QUIREVO_TRY(r.Int("size", e.Size));
  QUIREVO_TRY(r.String("processed_at", e.ProcessedAt));
  QUIREVO_TRY(r.Int("chunk_count", e.ChunkCount));
  QUIREVO_TRY(r.String("summary", e.Summary));
  return e;
}

}  // namespace

Result<FileRegistry> ParseFileRegistry(std::string_view text) {
  auto root = QUIREVO_TRY(ParseObject(text));
  FileRegistry out;
  if (root.is_null()) return out;
  const Json* files = FindKey(root, "files");
  if (files == nullptr || files->is_null()) return out;
  if (!files->is_object()) return Fail("json: cannot unmarshal files into a map");
  for (auto it = files->begin(); it != files->end(); ++it) {
    // One bad entry ends the parse with its error rather than giving a registry with that file
    // missing.
    out.Files[it.key()] = QUIREVO_TRY(ParseFileEntry(it.value()));
  }
  return out;
}

Json ToJson(const ChatFiles& chat) {
  auto list = [](const std::optional<std::vector<std::string>>& items) {
    // Keeps a list that was never given (null) apart from one that is empty ([]).
    if (!items) return Json(nullptr);
    Json out = Json::array();
    for (const auto& s : *items) out.push_back(s);
    return out;
  };
  Json out = Json::object();
  out["conversation_id"] = chat.ConversationID;
  out["files"] = list(chat.Files);
  out["folders"] = list(chat.Folders);
  out["updated_at"] = chat.UpdatedAt;
  // Absent and empty both leave the key out, so unlike the other two lists they can't be told
  // apart on reading.
  if (chat.Removed && !chat.Removed->empty()) out["removed"] = list(chat.Removed);
  return out;
}

Result<ChatFiles> ParseChatFiles(std::string_view text) {
  auto root = QUIREVO_TRY(ParseObject(text));
  ChatFiles out;
  if (root.is_null()) return out;
  JsonFields r(root);
  QUIREVO_TRY(r.String("conversation_id", out.ConversationID));
  QUIREVO_TRY(r.Strings("files", out.Files));
  QUIREVO_TRY(r.Strings("folders", out.Folders));
  QUIREVO_TRY(r.String("updated_at", out.UpdatedAt));
  QUIREVO_TRY(r.Strings("removed", out.Removed));
  return out;
}

}  // namespace quirevo
