/*
 * Serves a web page's files from a root directory and answers paths that open nothing with the
 * root index.html. Open turns a request path into a checked file system path with size and time;
 * ServeContent then settles the answer in order: 304, a compressed copy, 416 or 206 for a range,
 * else the whole file. Compressed copies sit in one mutex-guarded cache that lives as long as the
 * handler. getDistDir looks for a dist directory beside the executable, then in the working
 * directory.
 */
#include "server/static_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "util/path.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotFound = "404 page not found";

// A snapshot from stat, not an open file: the content is read later by path. Size and mtime also
// decide whether a cached compressed copy is still current.
struct OpenedEntry {
  std::string path;  // file system path
  bool is_dir = false;
  int64_t size = 0;
  time_t mtime = 0;
};

// Opens a slash-separated name inside root. Dot segments are resolved first, so the name
// cannot climb out; names with NUL bytes and links that lead outside the root fail to open.
std::optional<OpenedEntry> Open(const std::string& root, std::string_view name) {
  // The system calls take C strings and would stop at the NUL, opening a shorter name than the one
  // checked.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string clean = CleanPath("/" + std::string(name));
  std::string full = root + clean;
  std::error_code ec;
  // Follows all links and fails when the entry does not exist, so a missing file ends here.
  fs::path canonical = fs::canonical(full, ec);
  if (ec) return std::nullopt;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  std::string c = canonical.string();
  std::string r = canonical_root.string();
  // The added slash keeps a sibling out: for root "/srv/dist" the path "/srv/dist-old/x" has the
  // same beginning but not "/srv/dist/". The root "/" already ends in one. Equality lets the root
  // directory itself open.
  if (c != r && c.rfind(r == "/" ? r : r + "/", 0) != 0) return std::nullopt;
  struct stat st {};
  if (::stat(c.c_str(), &st) != 0) return std::nullopt;
  return OpenedEntry{c, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size), st.st_mtime};
}

// The day and month names follow the process locale; HTTP wants the English ones, which the "C"
// locale gives.
std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> ParseHttpDate(const std::string& text) {
  // The three date forms HTTP knows: the current one, the older one with full day name and
  // two-digit year, and that of asctime.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    // Text left over after the date makes the form fail. timegm reads the fields as UTC, where
    // mktime would shift them by the local zone.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Parses a single "bytes=a-b" range against the size. Returns nullopt for anything else
// (several ranges, other units), which serves the whole content.
struct ByteRange {
  int64_t start;
  int64_t length;
  // False for a well-formed range that covers no byte; ServeContent then answers 416 and ignores
  // start and length.
  bool satisfiable;
};
// For a size of 1000, "bytes=0-499" gives start 0 and length 500, "bytes=900-" gives 900 and 100,
// "bytes=-200" gives 800 and 200, and "bytes=1000-" is not satisfiable.
std::optional<ByteRange> ParseRange(const std::string& header, int64_t size) {
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string spec = header.substr(6);
  if (spec.find(',') != std::string::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a(TrimSpace(spec.substr(0, dash)));
  std::string b(TrimSpace(spec.substr(dash + 1)));
  auto number = [](const std::string& s) -> std::optional<int64_t> {
    // Eighteen digits fit in int64_t, so stoll cannot throw. A longer number counts as malformed,
    // which serves the whole content.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoll(s);
  };
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix) return std::nullopt;
    if (*suffix == 0) return ByteRange{0, 0, false};
    // A suffix longer than the file means all of it: "-500" of 100 bytes gives start 0 and length
    // 100. An empty file has no last bytes, hence the size > 0.
    int64_t len = std::min(*suffix, size);
    return ByteRange{size - len, len, size > 0};
  }
  auto start = number(a);
  if (!start) return std::nullopt;
  if (*start >= size) return ByteRange{0, 0, false};
  int64_t last = size - 1;
  if (!b.empty()) {
    auto end = number(b);
    if (!end || *end < *start) return std::nullopt;
    // An end beyond the file is cut back: "900-5000" of 1000 bytes ends at 999, so the length is
    // 100.
    last = std::min(*end, size - 1);
  }
  return ByteRange{*start, last - *start + 1, true};
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A content coding the page's assets are sent in, and the suffix of the build's file of it.
struct Coding {
  const char* name;
  const char* suffix;
};
// The order is the server's preference: br is tried before gzip whatever q values the client gave.
constexpr Coding kCodings[] = {{"br", ".br"}, {"gzip", ".gz"}};

// Whether Accept-Encoding names the coding without refusing it (q=0).
bool Accepts(std::string_view header, std::string_view coding) {
  for (std::string_view item : Split(header, ',')) {
    size_t semicolon = item.find(';');
    if (ToLower(TrimSpace(item.substr(0, semicolon))) != coding) continue;
    if (semicolon == std::string_view::npos) return true;
    // "gzip;q=0" is a refusal, "gzip;q=0.5" and a parameter without q count as accepted. The size
    // of q is not compared between codings.
    size_t q = item.find("q=", semicolon);
    return q == std::string_view::npos ||
           std::strtod(std::string(item.substr(q + 2)).c_str(), nullptr) > 0;
  }
  return false;
}

// Text is worth compressing; images and fonts already are.
bool Compressible(std::string_view type) {
  // The text types carry a charset and so are matched by prefix, the others exactly. An empty
  // type, from an unknown extension, is not compressed.
  return type.starts_with("text/") || type == "application/json" || type == "image/svg+xml" ||
         type == "application/manifest+json";
}

std::optional<std::string> Compress(const Coding& coding, const std::string& content) {
  std::unique_ptr<httplib::detail::compressor> compressor;
#ifdef CPPHTTPLIB_BROTLI_SUPPORT
  if (std::string_view(coding.name) == "br")
    compressor = std::make_unique<httplib::detail::brotli_compressor>();
#endif
#ifdef CPPHTTPLIB_ZLIB_SUPPORT
  if (std::string_view(coding.name) == "gzip")
    compressor = std::make_unique<httplib::detail::gzip_compressor>();
#endif
  // Null when the HTTP library was built without this coding; ServeCompressed then goes on to the
  // next one.
  if (!compressor) return std::nullopt;
  std::string out;
  // The true marks this as the last piece, so the compressor finishes its stream within the one
  // call.
  bool ok = compressor->compress(content.data(), content.size(), true,
                                 [&out](const char* data, size_t n) {
                                   out.append(data, n);
                                   return true;
                                 });
  if (!ok) return std::nullopt;
  return out;
}

// The page's assets in a content coding, made once per version of each file: the build's own
// compressed file beside it (app.js.br) when it is at least as new, else compressed here on
// first request. A file that changes (size or time) is compressed again. Safe on any thread;
// two first requests for a file may both compress it.
class CompressedAssets {
 public:
  std::shared_ptr<const std::string> Get(const std::string& root, std::string_view name,
                                         const OpenedEntry& entry, const Coding& coding) {
    // The suffix is part of the key, so the br and gzip copies of one file are kept apart.
    std::string key = entry.path + coding.suffix;
    {
      // The lock covers the lookup and is released before files are read and compressed, so slow
      // work on one asset does not hold up requests for others.
      MutexLock lock(mutex_);
      auto it = cache_.find(key);
      // Equality instead of "newer than" also catches a file replaced by one with an older time.
      if (it != cache_.end() && it->second.size == entry.size && it->second.mtime == entry.mtime)
        return it->second.bytes;
    }
    std::optional<std::string> bytes;
    // Goes through Open again, so the prebuilt file must lie inside the root as well.
    auto built = Open(root, std::string(name) + coding.suffix);
    if (built && !built->is_dir && built->mtime >= entry.mtime) bytes = ReadWhole(built->path);
    if (!bytes) {
      auto content = ReadWhole(entry.path);
      if (content) bytes = Compress(coding, *content);
    }
    // Failures are not cached; the next request tries again.
    if (!bytes) return nullptr;
    auto shared = std::make_shared<const std::string>(std::move(*bytes));
    MutexLock lock(mutex_);
    // Replaces an outdated entry. Answers still being sent keep the old bytes alive through their
    // own shared_ptr.
    cache_[key] = Cached{entry.size, entry.mtime, shared};
    return shared;
  }

 private:
  struct Cached {
    int64_t size = 0;
    time_t mtime = 0;
    std::shared_ptr<const std::string> bytes;
  };
  Mutex mutex_;
  std::map<std::string, Cached> cache_ GUARDED_BY(mutex_);
};

// Sends the asset compressed in the best coding the client takes; false when it takes none or
// the asset is not text. The length is known, so the HTTP library sends the bytes as they are.
bool ServeCompressed(const httplib::Request& req, httplib::Response& res, const std::string& root,
                     std::string_view name, const OpenedEntry& entry, const std::string& type,
                     CompressedAssets& assets) {
  // Range offsets count bytes of the uncompressed file, so a request with Range is left to
  // ServeContent.
  if (!Compressible(type) || req.has_header("Range") || entry.size == 0) return false;
  // Set before a coding is chosen, so the uncompressed answer carries it too and a shared cache
  // keeps the variants apart.
  res.set_header("Vary", "Accept-Encoding");
  std::string accepted = req.get_header_value("Accept-Encoding");
  for (const Coding& coding : kCodings) {
    if (!Accepts(accepted, coding.name)) continue;
    auto bytes = assets.Get(root, name, entry, coding);
    if (!bytes || bytes->empty()) continue;
    res.status = 200;
    res.set_header("Content-Encoding", coding.name);
    // The lambda holds its own shared_ptr, as the library calls it after this function has
    // returned and the cache entry may be replaced meanwhile.
    res.set_content_provider(bytes->size(), type,
                             [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(bytes->data() + offset, length);
                             });
    return true;
  }
  return false;
}

void ServeContent(const httplib::Request& req, httplib::Response& res, const OpenedEntry& entry,
                  std::string_view name, const std::string& root, CompressedAssets& assets) {
  res.set_header("Last-Modified", HttpDate(entry.mtime));
  res.set_header("Accept-Ranges", "bytes");
  if (req.has_header("If-Modified-Since") && entry.mtime > 0) {
    auto since = ParseHttpDate(req.get_header_value("If-Modified-Since"));
    // A date in the client's header later than the file's also gives 304. A date that does not
    // parse is ignored and the file is sent.
    if (since && entry.mtime <= *since) {
      res.status = 304;
      return;
    }
  }
  std::string type = ContentTypeByExtension(name);
  if (ServeCompressed(req, res, root, name, entry, type, assets)) return;
  auto read = ReadWhole(entry.path);
  if (!read) {
    PlainError(res, 404, kNotFound);
    return;
  }
  std::string content = std::move(*read);
  // Reached with an empty type when the extension is not in the table; the first 512 bytes then
  // decide.
  if (type.empty()) type = SniffContentType(std::string_view(content).substr(0, 512));
  if (req.has_header("Range")) {
    // Uses the size of the bytes just read and not entry.size, since the file may have changed
    // after stat and substr must stay within content.
    auto range = ParseRange(req.get_header_value("Range"), static_cast<int64_t>(content.size()));
    if (range && !range->satisfiable) {
      res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
      PlainError(res, 416, "invalid range: failed to overlap");
      return;
    }
    if (range) {
      res.status = 206;
      // The last position is inclusive: start 900 and length 100 of 1000 bytes give "bytes
      // 900-999/1000".
      res.set_header("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                          std::to_string(range->start + range->length - 1) + "/" +
                                          std::to_string(content.size()));
      res.set_content(
          content.substr(static_cast<size_t>(range->start), static_cast<size_t>(range->length)),
          type);
      return;
    }
  }
  res.status = 200;
  res.set_content(content, type);
}

void ServeRootPage(const httplib::Request& req, httplib::Response& res, const std::string& root,
                   CompressedAssets& assets) {
  // The name is fixed, so ServeContent types the answer as HTML and finds a prebuilt index.html.br
  // whatever path was asked for.
  auto index = Open(root, "/index.html");
  if (!index || index->is_dir) {
    PlainError(res, 404, kNotFound);
    return;
  }
  ServeContent(req, res, *index, "/index.html", root, assets);
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  std::string ext = ToLower(Extension(name));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  // Empty means unknown and tells ServeContent to look at the content.
  return "";
}

// HTML and XML may follow white space, so they are tested on the trimmed text; the binary
// signatures must stand at the very first byte. What matches nothing is binary if it holds certain
// control bytes, else plain text, as is empty input.
std::string SniffContentType(std::string_view head) {
  std::string_view trimmed = head;
  while (!trimmed.empty() &&
         (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\n' ||
          trimmed.front() == '\r' || trimmed.front() == '\f')) {
    trimmed.remove_prefix(1);
  }
  // Sixteen characters are enough: the longest tag, "<!doctype html", has 14 and needs one more
  // for the character after it.
  std::string lower = ToLower(trimmed.substr(0, 16));
  for (const char* tag :
       {"<!doctype html", "<html", "<head", "<script", "<body", "<iframe", "<h1", "<div", "<font",
        "<table", "<a", "<style", "<title", "<b", "<br", "<p", "<!--"}) {
    std::string_view t(tag);
    // The character after the tag must end it, so "<b" matches "<b>" but not "<bar>".
    if (lower.rfind(t, 0) == 0 && lower.size() > t.size() &&
        (lower[t.size()] == ' ' || lower[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";
  if (head.rfind("%PDF-", 0) == 0) return "application/pdf";
  if (head.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
  if (head.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  if (head.rfind("GIF87a", 0) == 0 || head.rfind("GIF89a", 0) == 0) return "image/gif";
  for (unsigned char c : head) {
    // Tab, line feed, form feed, carriage return and escape are let through, as are bytes from
    // 0x80 up, so UTF-8 text stays text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void SetPageSecurityHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", kPageContentSecurityPolicy);
  res.set_header("Referrer-Policy", "no-referrer");
  // Browsers then hold to the declared type and refuse a script or style sheet sent under a wrong
  // one, so the extension table has to be right.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
}

HttpHandler spaFileHandler(std::string root) {
  // The shared_ptr lets copies of the handler use one cache; the cache itself holds a mutex.
  auto assets = std::make_shared<CompressedAssets>();
  return [root = std::move(root), assets](const httplib::Request& req, httplib::Response& res) {
    // Comes first so that the 304, 404 and 416 answers carry the headers too.
    SetPageSecurityHeaders(res);
    const std::string& p = req.path;
    auto entry = Open(root, p);
    if (!entry) {
      ServeRootPage(req, res, root, *assets);
      return;
    }
    if (entry->is_dir) {
      std::string q = p;
      // Avoids a double slash: "/docs/" becomes "/docs/index.html", and "/" becomes "/index.html".
      if (!q.empty() && q.back() == '/') q.pop_back();
      q += "/index.html";
      auto index = Open(root, q);
      if (!index || index->is_dir) {
        // A directory without an index page gets the root page, not a listing.
        ServeRootPage(req, res, root, *assets);
        return;
      }
      ServeContent(req, res, *index, q, root, *assets);
      return;
    }
    ServeContent(req, res, *entry, p, root, *assets);
  };
}

}  // namespace quirevo

#include "util/process.h"

namespace quirevo {

std::string getDistDir() {
  std::string exe = ExecutablePath();
  if (exe.empty()) return "./dist";
  std::error_code ec;
  std::string a = JoinPath({std::filesystem::path(exe).parent_path().string(), "dist"});
  // symlink_status does not follow the link, so a dist that is a link counts as found even when
  // its target is missing.
  if (std::filesystem::exists(std::filesystem::symlink_status(a, ec))) return a;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    std::string b = JoinPath({cwd.string(), "dist"});
    if (std::filesystem::exists(std::filesystem::symlink_status(b, ec))) return b;
  }
  // The last resort is returned without a check that it exists.
  return "./dist";
}

}  // namespace quirevo
