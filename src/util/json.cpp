#include "util/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/text.h"

namespace quirevo {
namespace {

// Printable ASCII that a JSON string holds as it stands.
constexpr std::array<bool, 128> kPlainASCII = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

// Length of the run at i that is copied as it stands: printable ASCII without the escaped
// characters, and valid UTF-8 sequences other than U+2028 and U+2029.
size_t PlainRun(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = i;
  while (run < n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they are plain ASCII: none below 0x20 or from 0x80 on (both
    // compare below 0x20 as signed bytes) and none of the five escaped characters.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i less = _mm_set1_epi8('<'), greater = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
    while (run + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + run));
      __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, less)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, amp))));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask != 0) {
        run += static_cast<size_t>(__builtin_ctz(mask));
        break;
      }
      run += 16;
    }
    if (run >= n) break;
#endif
    unsigned char c = p[run];
    if (c < 0x80) {
      if (!kPlainASCII[c]) break;
      ++run;
      continue;
    }
    // Three-byte sequences (most of CJK text) are checked here; the rest by DecodeRune.
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && c != 0xE2 && run + 2 < n &&
        (p[run + 1] & 0xC0) == 0x80 && (p[run + 2] & 0xC0) == 0x80) {
      run += 3;
      continue;
    }
    Rune r = DecodeRune(s, run);
    if ((r.cp == 0xFFFD && r.len == 1) || r.cp == 0x2028 || r.cp == 0x2029) break;
    run += static_cast<size_t>(r.len);
  }
  return run - i;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    if (size_t run = PlainRun(s, i); run > 0) {
      out.append(s.data() + i, run);
      i += run;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:  // the other control characters and "<", ">", "&"
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += "\\ufffd";  // an invalid byte
    }
    i += static_cast<size_t>(r.len);
  }
  out += '"';
}

namespace {

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" becomes "1e-7", as JSON writers commonly print exponents.
    size_t e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
  }
  out += text;
}

void Append(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d) * static_cast<size_t>(indent), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: AppendFloat(out, v.get<double>()); break;
    case Json::value_t::string: AppendJSONString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::binary: out += "null"; break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Append(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJSONString(out, it.key());
        out += indent < 0 ? ":" : ": ";
        Append(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string WriteJSON(const Json& value) {
  std::string out;
  Append(out, value, -1, 0);
  return out;
}

std::string WriteJSONIndent(const Json& value) {
  std::string out;
  Append(out, value, 2, 0);
  return out;
}

std::string JSONString(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at i, or -1 when there is none.
int32_t EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// A copy of a text with some spans replaced, made only once the first span is.
class Repair {
 public:
  explicit Repair(std::string_view text) : text_(text) {}

  void Replace(size_t from, size_t to, std::string_view with) {
    if (!repaired_) out_.reserve(text_.size() + 16);
    repaired_ = true;
    out_.append(text_.substr(flushed_, from - flushed_)).append(with);
    flushed_ = to;
  }

  std::optional<std::string> Finish() {
    if (!repaired_) return std::nullopt;
    out_.append(text_.substr(flushed_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  size_t flushed_ = 0;
  bool repaired_ = false;
};

// The length of the escape at i inside a string; a "\\u" escape of a lone surrogate half is
// replaced (a pair is kept whole, and what follows a lone half is read as its own escape).
size_t EscapeLength(std::string_view text, size_t i, Repair& repair) {
  int32_t unit = EscapedUnit(text, i);
  bool high = unit >= 0xD800 && unit <= 0xDBFF;
  if (high) {
    int32_t low = EscapedUnit(text, i + 6);
    if (low >= 0xDC00 && low <= 0xDFFF) return 12;
  }
  if (high || (unit >= 0xDC00 && unit <= 0xDFFF)) {
    repair.Replace(i, i + 6, "\\ufffd");
    return 6;
  }
  return 2;  // the escaped character never ends the string
}

}  // namespace

std::optional<std::string> RepairJSONText(std::string_view text) {
  Repair repair(text);
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      Rune r = DecodeRune(text, i);
      if (r.cp == 0xFFFD && r.len == 1) repair.Replace(i, i + 1, "\xEF\xBF\xBD");
      i += static_cast<size_t>(r.len);
    } else if (in_string && c == '\\') {
      i += EscapeLength(text, i, repair);
    } else {
      if (c == '"') in_string = !in_string;
      ++i;
    }
  }
  return repair.Finish();
}

namespace {

// Builds the document as the library's own reader does, but adds each member of an object in
// constant time: the ordered map of Json looks every key up before adding it, which makes an
// object of n members cost n² key comparisons (a registry of 10,000 files: 50 million). A key
// that appears twice keeps its first place and its last value, as the library's reader does.
class DocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool v) { return Add(v); }
  bool number_integer(number_integer_t v) { return Add(v); }
  bool number_unsigned(number_unsigned_t v) { return Add(v); }
  bool number_float(number_float_t v, const string_t&) { return Add(v); }
  bool string(string_t& v) { return Add(std::move(v)); }
  bool binary(binary_t& v) { return Add(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (open_.size() >= kMaxJSONDepth) return TooDeep();
    open_.push_back(Place(Json::object()));
    return true;
  }
  bool key(string_t& k) {
    auto& members = static_cast<Members&>(*open_.back()->get_ptr<Json::object_t*>());
    members.emplace_back(std::move(k), nullptr);
    pending_ = &members.back().second;
    return true;
  }
  bool end_object() {
    KeepLastOfEachKey(*open_.back()->get_ptr<Json::object_t*>());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (open_.size() >= kMaxJSONDepth) return TooDeep();
    open_.push_back(Place(Json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

  // Whether parsing stopped at a level beyond kMaxJSONDepth.
  bool too_deep() const { return too_deep_; }

 private:
  using Members = std::vector<std::pair<const std::string, Json>>;

  // Where the next value goes: the root, the member whose key was just read, or an array's end.
  Json* Place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (open_.back()->is_array()) {
      auto& items = *open_.back()->get_ptr<Json::array_t*>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }
  bool Add(Json&& value) {
    Place(std::move(value));
    return true;
  }
  // Stops the reader at once: the part built so far is never deeper than the limit.
  bool TooDeep() {
    too_deep_ = true;
    return false;
  }

  static void KeepLastOfEachKey(Json::object_t& object) {
    auto& members = static_cast<Members&>(object);
    if (members.size() < 2) return;
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(members.size());
    bool repeated = false;
    for (size_t i = 0; i < members.size() && !repeated; ++i) {
      repeated = !first.emplace(members[i].first, i).second;
    }
    if (!repeated) return;
    first.clear();
    Json::object_t kept;
    auto& out = static_cast<Members&>(kept);
    for (auto& [k, v] : members) {
      auto [at, added] = first.emplace(k, out.size());
      if (added) {
        out.emplace_back(k, std::move(v));
      } else {
        out[at->second].second = std::move(v);
      }
    }
    object = std::move(kept);
  }

  Json& root_;
  std::vector<Json*> open_;  // the objects and arrays not yet closed, innermost last
  Json* pending_ = nullptr;  // the member whose key was read last
  bool too_deep_ = false;
};

// Reads the document in a repaired copy of the text when it needs one; strict: nothing but
// white space may follow the value.
Result<Json> ParseDocument(std::string_view text, bool strict) {
  std::optional<std::string> repaired = RepairJSONText(text);
  if (repaired) text = *repaired;
  Json value;
  DocumentBuilder builder(value);
  try {
    Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return Fail(e.what(), ErrorKind::kInvalidInput);
  }
  if (builder.too_deep()) {
    Error deep{std::string(kTooDeepMessage), ErrorKind::kInvalidInput};
    deep.over_limit = true;
    return std::unexpected(std::move(deep));
  }
  return value;
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return ParseDocument(text, true); }

bool IsJSONObject(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '{') return false;
  return Json::accept(text);
}

Result<Json> ParseFirstJSON(std::string_view text) {
  // Not strict: whatever follows the first value is left unread.
  return ParseDocument(text, false);
}

const Json* FindKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &exact.value();
  const Json* found = nullptr;
  std::string folded = ToLower(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ToLower(it.key()) == folded) found = &it.value();
  }
  return found;
}

namespace {

std::unexpected<Error> WrongType(std::string_view key, std::string_view type) {
  return Failf(ErrorKind::kInvalidInput, "json: cannot unmarshal into field {} of type {}", key,
               type);
}

}  // namespace

Status JsonFields::String(std::string_view key, std::string& out) const {
  const Json* v = FindKey(object_, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return WrongType(key, "string");
  out = v->get<std::string>();
  return Ok();
}

Status JsonFields::String(std::string_view key, std::optional<std::string>& out) const {
  const Json* v = FindKey(object_, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return WrongType(key, "string");
  out = v->get<std::string>();
  return Ok();
}

Status JsonFields::Int(std::string_view key, int64_t& out) const {
  std::optional<int64_t> value;
  QUIREVO_TRY(Int(key, value));
  if (value) out = *value;
  return Ok();
}

Status JsonFields::Int(std::string_view key, std::optional<int64_t>& out) const {
  const Json* v = FindKey(object_, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_number_unsigned()) {
    // A number above the signed range would wrap into a negative one.
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return WrongType(key, "int");
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  if (!v->is_number_integer()) return WrongType(key, "int");
  out = v->get<int64_t>();
  return Ok();
}

Status JsonFields::Float(std::string_view key, std::optional<double>& out) const {
  const Json* v = FindKey(object_, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number()) return WrongType(key, "float64");
  out = v->get<double>();
  return Ok();
}

Status JsonFields::Strings(std::string_view key,
                           std::optional<std::vector<std::string>>& out) const {
  const Json* v = FindKey(object_, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return WrongType(key, "[]string");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return WrongType(key, "[]string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return Ok();
}

}  // namespace quirevo
