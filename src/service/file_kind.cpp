#include "service/file_kind.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "service/file_admission.h"
#include "service/file_listing.h"
#include "util/path.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace quirevo {
namespace {

bool StartsWith(std::string_view head, std::string_view magic, size_t at = 0) {
  return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
}

using namespace std::string_view_literals;

// Containers of files and compressed data. ZIP is told apart from the documents built on it by
// the name.
bool IsArchiveMagic(std::string_view h) {
  return StartsWith(h, "PK\x03\x04"sv) || StartsWith(h, "PK\x05\x06"sv) ||
         StartsWith(h, "PK\x07\x08"sv) || StartsWith(h, "7z\xBC\xAF\x27\x1C"sv) ||
         StartsWith(h, "Rar!\x1A\x07"sv) ||
         StartsWith(h,
                    "\xFD"
                    "7zXZ\x00"sv) ||
         StartsWith(h, "1AY&SY"sv, 4) /* bzip2 */ || StartsWith(h, "\x28\xB5\x2F\xFD"sv) ||
         StartsWith(h, "!<arch>\n"sv) || StartsWith(h, "ustar"sv, 257) || StartsWith(h, "MSCF"sv) ||
         StartsWith(h, "LZIP"sv) || StartsWith(h, "\xED\xAB\xEE\xDB"sv) ||
         StartsWith(h, "\x1F\x8B"sv);
}

// Programs, libraries, databases, fonts and media: binary whatever their name.
bool IsBinaryMagic(std::string_view h) {
  // Formats whose first bytes hold no NUL: the rest fail the text test by their NUL bytes.
  constexpr std::array<std::string_view, 10> kMagic = {
      "\x7F"
      "ELF"sv,
      "\xCA\xFE\xBA\xBE"sv,
      "\xCF\xFA\xED\xFE"sv,
      "\xCE\xFA\xED\xFE"sv,
      "SQLite format 3\x00"sv,
      "wOFF"sv,
      "wOF2"sv,
      "OggS"sv,
      "fLaC"sv,
      "GIF8"sv};
  return std::ranges::any_of(kMagic, [&](std::string_view m) { return StartsWith(h, m); }) ||
         StartsWith(h, "ftyp"sv, 4) || (StartsWith(h, "ID3"sv) && h.size() > 3 && h[3] < 8) ||
         (StartsWith(h, "RIFF"sv) && !StartsWith(h, "WEBP"sv, 8));
}

// The formats the converter reads, by the first bytes their names promise.
bool MatchesDocument(std::string_view ext, std::string_view h) {
  static constexpr std::array<std::string_view, 7> kZipBased = {".docx", ".xlsx", ".pptx", ".odt",
                                                                ".ods",  ".odp",  ".epub"};
  if (std::ranges::find(kZipBased, ext) != kZipBased.end() && StartsWith(h, "PK\x03\x04"sv)) {
    return true;
  }
  // Anything else is left to the converter, which says what is wrong with a damaged document.
  return !IsArchiveMagic(h) && !IsBinaryMagic(h);
}

// Text: no NUL byte and well-formed UTF-8, but for a character cut at the end of the head.
bool LooksLikeText(std::string_view head, bool cut) {
  if (head.find('\0') != std::string_view::npos) return false;
  if (IsWellFormedUTF8(head)) return true;
  if (!cut) return false;
  for (size_t drop = 1; drop <= 3 && drop < head.size(); ++drop) {
    if (IsWellFormedUTF8(head.substr(0, head.size() - drop))) return true;
  }
  return false;
}

// The start of what gzip data decompresses to, up to kSniffBytes; "" when it does not inflate.
std::string InflateHead(std::string_view head) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out(kSniffBytes, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
  z.avail_in = static_cast<uInt>(head.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR ? out : "";
}

}  // namespace

FileKind KindOfContent(std::string_view path, std::string_view head,
                       std::string_view inflated_head) {
  std::string ext = ToLower(Extension(path));
  if (IsDocumentFile(path)) {
    if (MatchesDocument(ext, head)) return FileKind::kDocument;
    return IsArchiveMagic(head) ? FileKind::kArchive : FileKind::kBinary;
  }
  if (StartsWith(head, "\x1F\x8B"sv)) {
    bool cut = inflated_head.size() >= kSniffBytes;
    bool tar = StartsWith(inflated_head, "ustar"sv, 257);
    if (!inflated_head.empty() && !tar && LooksLikeText(inflated_head, cut)) {
      return FileKind::kCompressedText;
    }
    return FileKind::kArchive;
  }
  if (IsArchiveMagic(head)) return FileKind::kArchive;
  if (IsBinaryMagic(head)) return FileKind::kBinary;
  if (IsPlainTextFile(path)) {
    // A known text name is trusted with any 8-bit text; only NUL bytes make it binary.
    return head.find('\0') == std::string_view::npos ? FileKind::kText : FileKind::kBinary;
  }
  if (head.empty()) return FileKind::kEmpty;
  return LooksLikeText(head, head.size() >= kSniffBytes) ? FileKind::kText : FileKind::kBinary;
}

FileKind KindOfFile(const std::string& path) {
  // The kernel's pseudo-files are never opened, not even to look at: reading them fails later
  // with its own reason.
  if (!CheckNotPseudoFile(path)) return FileKind::kText;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return FileKind::kText;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileKind::kText;
  std::string head(kSniffBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  std::string inflated = StartsWith(head, "\x1F\x8B"sv) ? InflateHead(head) : "";
  return KindOfContent(path, head, inflated);
}

Result<std::string> ReadGzipText(const std::string& path, int64_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return FailErrno("open", errno);
  int own = ::dup(fd.get());
  gzFile gz = own < 0 ? nullptr : gzdopen(own, "rb");
  if (gz == nullptr) {
    if (own >= 0) ::close(own);
    return Fail("not gzip data");
  }
  std::string text;
  std::string block(size_t{1} << 16, '\0');
  int n = 0;
  while ((n = gzread(gz, block.data(), static_cast<unsigned>(block.size()))) > 0) {
    if (static_cast<int64_t>(text.size()) + n > max_bytes) {
      gzclose(gz);
      return Failf("too large to index: more than {} bytes, limit {}", max_bytes, max_bytes);
    }
    text.append(block, 0, static_cast<size_t>(n));
  }
  // zlib reads data that is not gzip as it is; such a file is not what it was taken for.
  bool direct = gzdirect(gz) != 0;
  bool failed = n < 0;
  gzclose(gz);
  if (direct) return Fail("not gzip data");
  if (failed) return Fail("corrupt gzip data");
  return text;
}

std::string NotReadableReason(FileKind kind) {
  std::string_view noun = KindNoun(kind);
  return fmt::format("not a document Quirevo can read ({} {})",
                     noun.starts_with('a') || noun.starts_with('e') ? "an" : "a", noun);
}

std::string_view KindNoun(FileKind kind) {
  switch (kind) {
    case FileKind::kArchive: return "archive";
    case FileKind::kBinary: return "binary file";
    case FileKind::kEmpty: return "empty file";
    default: return "file";
  }
}

}  // namespace quirevo
