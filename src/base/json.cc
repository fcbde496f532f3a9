#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/text.h"

namespace base::json {

// ---- Writing ---------------------------------------------------------------

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    const char32_t r = d.rune;
    if (!d.valid) {
      appendRune(out, kReplacementChar);
    } else if (r == '"') {
      out += "\\\"";
    } else if (r == '\\') {
      out += "\\\\";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == '<' || r == '>' || r == '&') {
      out += "\\u00";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::integer(std::int64_t i) {
  separate();
  out_ += std::to_string(i);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

void writeJson(Writer& w, std::string_view s) { w.string(s); }
void writeJson(Writer& w, const std::string& s) { w.string(s); }
void writeJson(Writer& w, const char* s) { w.string(s); }
void writeJson(Writer& w, bool b) { w.boolean(b); }
void writeJson(Writer& w, std::int64_t i) { w.integer(i); }
void writeJson(Writer& w, int i) { w.integer(i); }
void writeJson(Writer& w, const RawValue& raw) {
  if (raw.empty()) {
    w.null();
  } else {
    w.raw(raw.text);
  }
}

namespace {

template <class J>
void writeGeneric(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, const J*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.beginObject();
      for (const auto& [k, member] : members) {
        w.key(k);
        writeGeneric(w, *member);
      }
      w.endObject();
      break;
    }
    case nlohmann::json::value_t::array:
      w.beginArray();
      for (const auto& item : v) writeGeneric(w, item);
      w.endArray();
      break;
    case nlohmann::json::value_t::string:
      w.string(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.boolean(v.template get<bool>());
      break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.null();
      break;
    default:  // numbers
      w.raw(v.dump());
      break;
  }
}

}  // namespace

void writeJson(Writer& w, const nlohmann::json& v) { writeGeneric(w, v); }
void writeJson(Writer& w, const Value& v) { writeGeneric(w, v); }

// ---- Reading ---------------------------------------------------------------

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Line and column (both from 1) of the byte at offset, counted as nlohmann
// counts them, so that every parse error gives its position the same way.
std::string position(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return sprintf("line %d, column %d", line, column);
}

// The text of a syntax error without what was read. nlohmann's message is
// "[json.exception.parse_error.101] parse error at line 1, column 4: syntax
// error while parsing value - invalid literal; last read: 'pw-se'": the part
// after "last read" is the input itself and may be part of a password, and
// so is the character that a "control character U+0009 (HT)" message names.
std::string syntaxErrorText(std::string_view what, std::string_view lastRead) {
  std::string text(what);
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  const std::string quotedRead = "; last read: '" + std::string(lastRead) + "'";
  if (auto at = text.find(quotedRead); at != std::string::npos) text.erase(at, quotedRead.size());
  constexpr std::string_view kControl = "control character U+";
  if (auto at = text.find(kControl); at != std::string::npos) {
    const std::size_t end = std::min(text.find("; ", at), text.size());
    text.replace(at, end - at, "control character must be escaped");
  }
  return "json: " + text;
}

// Builds the document from the reader's events. The reader loops without
// recursion, so the depth of the input costs no stack; only the built value
// could, when it is later copied or written recursively.
class Builder {
 public:
  bool keepsString(bool) const { return true; }
  void scalar(Value v, std::string_view) { put(std::move(v)); }
  void string(std::string& s, std::string_view) { put(Value(std::move(s))); }
  void key(std::string& k, std::string_view) { key_ = std::move(k); }
  void startObject(std::string_view) { open(Value::object()); }
  void startArray(std::string_view) { open(Value::array()); }
  void endObject(std::string_view) { open_.pop_back(); }
  void endArray(std::string_view) { open_.pop_back(); }

  Value take() { return std::move(root_); }

 private:
  // Places v where the reader stands: the root, the next array element or
  // the member named by the last key. A repeated key keeps its first place
  // and takes the later value, as nlohmann's own parser does.
  Value* put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(v));
      return &container.back();
    }
    Value& slot = container[key_];
    slot = std::move(v);
    return &slot;
  }

  void open(Value empty) {
    // Only the innermost open container ever grows, so the pointers to the
    // outer ones stay valid.
    open_.push_back(put(std::move(empty)));
  }

  Value root_;
  std::vector<Value*> open_;
  std::string key_;
};

// The checks that come before the reader: nlohmann's parser, which names
// the faults, would skip a leading byte-order mark, which the rules refuse,
// and takes a NUL byte for the end of the input, so that it would accept
// "1\0garbage" as 1. No JSON text holds a NUL: outside strings it is not a
// token, inside them it must be escaped.
Error checkBytes(std::string_view text) {
  if (text.starts_with(kBOM)) {
    return newError("json: invalid character 'ï' looking for beginning of value (byte-order mark)");
  }
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return newError(sprintf("json: parse error at %s: invalid character NUL", position(text, nul)));
  }
  return Error();
}

// Bytes that are not valid UTF-8 can only stand inside strings (the rest of
// JSON is ASCII); they read as U+FFFD instead of failing the document. The
// text is copied only when it needs repair.
std::string_view validText(std::string_view text, std::string& repaired) {
  if (invalidUTF8At(text) == text.size()) return text;
  repaired = toValidUTF8(text);
  return repaired;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that stand for themselves inside a string literal.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> plain{};
  for (std::size_t c = 0x20; c < plain.size(); ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Whether a number that lies outside a double's range is too close to zero
// rather than too large: whether its first significant digit stands behind
// the point once the exponent is applied. The number is well-formed and not
// zero.
bool belowRange(std::string_view number) {
  std::size_t i = number.front() == '-' ? 1 : 0;
  const std::size_t integer = i;
  while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i;
  // The power of ten of the first significant digit, before the exponent.
  // JSON writes no leading zeros, so an integer part other than "0" starts
  // with it.
  std::int64_t scale = static_cast<std::int64_t>(i - integer) - 1;
  if (number[integer] == '0' && i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && number[i] == '0'; ++i) --scale;
    --scale;
  }
  while (i < number.size() && number[i] != 'e' && number[i] != 'E') ++i;
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < number.size()) {
    ++i;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    // Beyond this the answer cannot change; the text may hold any number of
    // digits.
    constexpr std::int64_t kFar = std::int64_t{1} << 40;
    for (; i < number.size() && exponent < kFar; ++i) exponent = exponent * 10 + (number[i] - '0');
  }
  return scale + (negative ? -exponent : exponent) < 0;
}

// Why the one-pass reader stopped.
enum class Stop {
  end,      // the text was one value, and the handler has taken all of it
  fault,    // the text is not JSON by the rules
  tooDeep,  // a container would have nested deeper than kMaxDepth
};

// Reads a text in one pass and hands each value to a handler as it is read.
// Each event carries the token's text, a view into the text read: the whole
// literal of a string or key (quotes and escapes as written), the whole of
// any other scalar, and the bracket of a container's start and end, so that
// a value's span runs from its first token to its last. A string is
// unescaped only where the handler keeps it, straight into the string it
// keeps, so no long string costs more than one copy.
//
// It takes valid UTF-8 without NUL bytes (see checkBytes and validText) and
// accepts exactly what nlohmann's strict parser accepts, with the same
// values; it stops at the first fault and at a container that would nest
// deeper than kMaxDepth, before anything of that container is handed on.
//
// Handler events: keepsString(bool key) is asked before each string;
// scalar(Value, token) for null, booleans and numbers; string(s, literal)
// and key(s, literal), with s empty unless kept; startObject, startArray,
// endObject and endArray with their bracket.
template <class Handler>
class OnePass {
 public:
  OnePass(std::string_view text, Handler& handler) : text_(text), handler_(handler) {}

  Stop read() {
    std::vector<bool> objects;  // per open container: an object, not an array
    for (;;) {
      skipBlanks();
      if (at('{') || at('[')) {
        if (objects.size() >= kMaxDepth) return Stop::tooDeep;
        const bool object = at('{');
        const std::string_view open = text_.substr(i_++, 1);
        object ? handler_.startObject(open) : handler_.startArray(open);
        skipBlanks();
        if (!at(object ? '}' : ']')) {
          objects.push_back(object);
          if (object && !key()) return Stop::fault;
          continue;
        }
        const std::string_view close = text_.substr(i_++, 1);
        object ? handler_.endObject(close) : handler_.endArray(close);
      } else if (!scalar()) {
        return Stop::fault;
      }
      // After a value: the next one, the end of containers, or of the text.
      for (;;) {
        skipBlanks();
        if (objects.empty()) return i_ == text_.size() ? Stop::end : Stop::fault;
        const bool object = objects.back();
        if (at(',')) {
          ++i_;
          if (object && !key()) return Stop::fault;
          break;
        }
        if (!at(object ? '}' : ']')) return Stop::fault;
        const std::string_view close = text_.substr(i_++, 1);
        object ? handler_.endObject(close) : handler_.endArray(close);
        objects.pop_back();
      }
    }
  }

  // Where the reader stopped: the end of the text, the byte at which it
  // found the fault, or the bracket that would have nested too deep.
  std::size_t offset() const { return i_; }

 private:
  bool at(char c) const { return i_ < text_.size() && text_[i_] == c; }

  void skipBlanks() {
    while (i_ < text_.size() && isBlank(text_[i_])) ++i_;
  }

  // A member name and its colon; the value follows.
  bool key() {
    skipBlanks();
    if (!at('"')) return false;
    const std::size_t start = i_;
    std::string name;
    if (!literal(name, handler_.keepsString(true))) return false;
    handler_.key(name, text_.substr(start, i_ - start));
    skipBlanks();
    if (!at(':')) return false;
    ++i_;
    return true;
  }

  bool scalar() {
    if (i_ >= text_.size()) return false;
    const std::size_t start = i_;
    switch (text_[i_]) {
      case '"': {
        std::string s;
        if (!literal(s, handler_.keepsString(false))) return false;
        handler_.string(s, text_.substr(start, i_ - start));
        return true;
      }
      case 't': return word("true", Value(true));
      case 'f': return word("false", Value(false));
      case 'n': return word("null", Value(nullptr));
      default: return number();
    }
  }

  bool word(std::string_view w, Value v) {
    if (text_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    handler_.scalar(std::move(v), w);
    return true;
  }

  // The string literal whose opening quote is at i_, unescaped into out when
  // keep is set.
  bool literal(std::string& out, bool keep) {
    ++i_;  // past the opening quote
    for (;;) {
      const std::size_t run = i_;
      while (i_ < text_.size() && kPlainInString[static_cast<unsigned char>(text_[i_])]) ++i_;
      if (keep) out.append(text_.data() + run, i_ - run);
      if (i_ >= text_.size()) return false;
      if (text_[i_] == '"') {
        ++i_;
        return true;
      }
      if (text_[i_] != '\\' || ++i_ >= text_.size()) return false;  // a control character, or the end
      char32_t rune = 0;
      switch (text_[i_++]) {
        case '"': rune = '"'; break;
        case '\\': rune = '\\'; break;
        case '/': rune = '/'; break;
        case 'b': rune = '\b'; break;
        case 'f': rune = '\f'; break;
        case 'n': rune = '\n'; break;
        case 'r': rune = '\r'; break;
        case 't': rune = '\t'; break;
        case 'u':
          if (!codePoint(rune)) return false;
          break;
        default: return false;
      }
      if (keep) appendRune(out, rune);
    }
  }

  // The code point of a \u escape whose four digits start at i_, with the
  // second half of a surrogate pair; a lone half is refused.
  bool codePoint(char32_t& rune) {
    if (!hex4(rune)) return false;
    if (rune >= 0xDC00 && rune <= 0xDFFF) return false;
    if (rune < 0xD800 || rune > 0xDBFF) return true;
    char32_t low = 0;
    if (text_.substr(i_, 2) != "\\u") return false;
    i_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
    return true;
  }

  bool hex4(char32_t& value) {
    if (text_.size() - i_ < 4) return false;
    value = 0;
    for (int n = 0; n < 4; ++n) {
      const char c = text_[i_++];
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }

  bool digit() const { return i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9'; }

  bool digits() {
    if (!digit()) return false;
    while (digit()) ++i_;
    return true;
  }

  // A number as nlohmann reads it: an integer that fits 64 bits as a signed
  // (with a minus) or unsigned one, anything else as a double. A double too
  // large is refused; one too close to zero reads as a zero of its sign.
  bool number() {
    const std::size_t start = i_;
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (at('.')) {
      ++i_;
      if (!digits()) return false;
      integral = false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
      integral = false;
    }
    const std::string_view token = text_.substr(start, i_ - start);
    const char* first = token.data();
    const char* last = first + token.size();
    if (integral) {
      if (*first == '-') {
        std::int64_t value = 0;
        if (const auto r = std::from_chars(first, last, value); r.ec == std::errc() && r.ptr == last) {
          handler_.scalar(Value(value), token);
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (const auto r = std::from_chars(first, last, value); r.ec == std::errc() && r.ptr == last) {
          handler_.scalar(Value(value), token);
          return true;
        }
      }
    }
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    if (r.ptr != last) return false;
    if (r.ec == std::errc::result_out_of_range) {
      if (!belowRange(token)) return false;
      value = *first == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(value)) {
      return false;
    }
    handler_.scalar(Value(value), token);
    return true;
  }

  std::string_view text_;
  Handler& handler_;
  std::size_t i_ = 0;
};

// Takes nlohmann's parser through a text that the one-pass reader refused,
// for the words of the fault: it builds nothing and has no nesting limit,
// since the reader stopped before any container too deep.
class FaultText {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Value::number_integer_t) { return true; }
  bool number_unsigned(Value::number_unsigned_t) { return true; }
  bool number_float(Value::number_float_t, const Value::string_t&) { return true; }
  bool string(Value::string_t&) { return true; }
  bool binary(Value::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool start_array(std::size_t) { return true; }
  bool key(Value::string_t&) { return true; }
  bool end_object() { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string& lastRead, const Value::exception& e) {
    text_ = syntaxErrorText(e.what(), lastRead);
    return false;
  }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The error for a fault that the reader found at offset.
Error faultError(std::string_view valid, std::size_t offset) {
  FaultText fault;
  try {
    Value::sax_parse(valid.begin(), valid.end(), &fault);
  } catch (const std::exception& e) {
    return newError(syntaxErrorText(e.what(), ""));
  }
  // nlohmann finds every fault the reader finds; should it ever differ, the
  // position is still the reader's.
  if (fault.text().empty()) return newError(sprintf("json: parse error at %s", position(valid, offset)));
  return newError(fault.text());
}

// Reads a text by the rules with one of the handlers above: the checks of
// its bytes, invalid UTF-8 read as U+FFFD, then the one-pass reader, whose
// stops become the error texts of the rules.
template <class Handler>
Error readText(std::string_view text, Handler& handler) {
  if (Error err = checkBytes(text)) return err;
  std::string repaired;
  const std::string_view valid = validText(text, repaired);
  OnePass<Handler> reader(valid, handler);
  const Stop stop = reader.read();
  if (stop == Stop::end) return Error();
  if (stop == Stop::tooDeep) {
    return newError(sprintf("json: parse error at %s: nesting deeper than %d levels", position(valid, reader.offset()),
                            kMaxDepth));
  }
  return faultError(valid, reader.offset());
}

// The name of a value's JSON type in the error texts.
std::string_view typeWord(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

std::string wrongTypeText(std::string_view type, std::string_view where, std::string_view want) {
  std::string text = "json: cannot unmarshal " + std::string(type);
  if (where.empty()) {
    text += " into " + std::string(want);
  } else {
    text += " into field " + std::string(where) + " of type " + std::string(want);
  }
  return text;
}

Error wrongType(const Value& v, std::string_view where, std::string_view want) {
  return newError(wrongTypeText(typeName(v), where, want));
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Builder builder;
  if (Error err = readText(text, builder)) return err;
  return builder.take();
}

std::string typeName(const Value& v) { return std::string(typeWord(v)); }

Error readJson(const Value& v, std::string& out, std::string_view where) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return wrongType(v, where, "string");
  out = v.get<std::string>();
  return Error();
}

Error readJson(const Value& v, bool& out, std::string_view where) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return wrongType(v, where, "bool");
  out = v.get<bool>();
  return Error();
}

Error readJson(const Value& v, std::int64_t& out, std::string_view where) {
  if (v.is_null()) return Error();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return newError(sprintf("json: cannot unmarshal number %s into field %s of type int64", v.dump(), where));
    }
    out = static_cast<std::int64_t>(u);
    return Error();
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return Error();
  }
  if (v.is_number_float()) {
    return newError(sprintf("json: cannot unmarshal number %s into field %s of type int64", v.dump(), where));
  }
  return wrongType(v, where, "int64");
}

Error readJson(const Value& v, RawValue& out, std::string_view) {
  out.text = encode(v);
  return Error();
}

Error readJson(const Value& v, std::optional<Value>& out, std::string_view) {
  out = v;
  return Error();
}

Error readObject(const Value& v, std::string_view what, std::initializer_list<Field> fields) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return wrongType(v, "", what);
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& name = it.key();
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == name) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (equalFoldASCII(f.name, name)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (Error err = match->read(it.value())) return err;
  }
  return Error();
}

// ---- Raw values ------------------------------------------------------------

namespace {

// Appends a string literal of a checked text as it was written, escapes
// included, with only the characters that the writing rules always escape
// replaced. Runs of other bytes are copied whole; a literal may be megabytes.
void appendLiteral(std::string& out, std::string_view literal) {
  std::size_t run = 0;
  for (std::size_t k = 0; k < literal.size(); ++k) {
    const char b = literal[k];
    if (b != '<' && b != '>' && b != '&' && b != '\xE2') continue;
    const char* escaped = nullptr;
    std::size_t width = 1;
    if (b == '<') {
      escaped = "\\u003c";
    } else if (b == '>') {
      escaped = "\\u003e";
    } else if (b == '&') {
      escaped = "\\u0026";
    } else if (k + 2 < literal.size() && literal[k + 1] == '\x80' &&
               (literal[k + 2] == '\xA8' || literal[k + 2] == '\xA9')) {
      escaped = literal[k + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      width = 3;
    }
    if (escaped == nullptr) continue;
    out.append(literal.substr(run, k - run));
    out += escaped;
    k += width - 1;
    run = k + 1;
  }
  out.append(literal.substr(run));
}

// Writes the compact form of the values the reader hands it: the tokens
// without the blanks between them, string literals as appendLiteral writes
// them, numbers exactly as they stood.
class Compactor {
 public:
  explicit Compactor(std::string& out) : out_(out) {}

  bool keepsString(bool) const { return false; }
  void scalar(const Value&, std::string_view token) { value(token); }
  void string(std::string&, std::string_view literal) {
    separate();
    appendLiteral(out_, literal);
    afterValue_ = true;
  }
  void key(std::string&, std::string_view literal) {
    separate();
    appendLiteral(out_, literal);
    out_.push_back(':');
    afterValue_ = false;
  }
  void startObject(std::string_view bracket) { open(bracket); }
  void startArray(std::string_view bracket) { open(bracket); }
  void endObject(std::string_view bracket) { close(bracket); }
  void endArray(std::string_view bracket) { close(bracket); }

 private:
  // A comma stands between a complete value and the value or member that
  // follows it.
  void separate() {
    if (afterValue_) out_.push_back(',');
  }
  void value(std::string_view token) {
    separate();
    out_.append(token);
    afterValue_ = true;
  }
  void open(std::string_view bracket) {
    separate();
    out_.append(bracket);
    afterValue_ = false;
  }
  void close(std::string_view bracket) {
    out_.append(bracket);
    afterValue_ = true;
  }

  std::string& out_;
  bool afterValue_ = false;
};

// What splitting and string decoding need to know of a text's top value,
// gathered in the pass that reads the whole text: its type, its text when it
// is a string, and when it is an object that is to be split, its members,
// each value compacted as soon as it has been read. Nothing deeper is kept.
class TopValue {
 public:
  explicit TopValue(RawObject* split = nullptr) : split_(split) {}

  bool keepsString(bool key) const { return key ? depth_ == 1 && split_ != nullptr : depth_ == 0; }
  void scalar(const Value& v, std::string_view token) {
    if (depth_ == 0) type_ = typeWord(v);
    if (std::string* raw = memberValue(token)) Compactor(*raw).scalar(v, token);
  }
  void string(std::string& s, std::string_view literal) {
    if (depth_ == 0) {
      type_ = "string";
      string_ = std::move(s);
    }
    if (std::string* raw = memberValue(literal)) Compactor(*raw).string(s, literal);
  }
  void key(std::string& name, std::string_view) {
    if (depth_ == 1 && split_ != nullptr) split_->members.emplace_back(std::move(name), std::string());
  }
  void startObject(std::string_view bracket) { open("object", bracket); }
  void startArray(std::string_view bracket) { open("array", bracket); }
  void endObject(std::string_view bracket) { close(bracket); }
  void endArray(std::string_view bracket) { close(bracket); }

  // The type of the top value, in the words of the error texts.
  std::string_view type() const { return type_; }
  std::string& string() { return string_; }

 private:
  void open(std::string_view type, std::string_view bracket) {
    if (depth_ == 0) type_ = type;
    if (depth_ == 1) start_ = bracket.data();
    ++depth_;
  }
  // A container at depth 1 has been read whole, from its opening bracket at
  // start_ to this one, so its span can be compacted; having been read, it
  // cannot fail.
  void close(std::string_view bracket) {
    if (--depth_ != 1) return;
    const std::string_view span(start_, static_cast<std::size_t>(bracket.data() + 1 - start_));
    if (std::string* raw = memberValue(span)) {
      Compactor compactor(*raw);
      OnePass<Compactor>(span, compactor).read();
    }
  }
  // The compact text of the last member, when the value where the reader
  // stands, whose text is span, is that member's value; made room for it
  // at once, so that a long value is not copied as the text grows.
  std::string* memberValue(std::string_view span) {
    if (depth_ != 1 || split_ == nullptr || split_->members.empty()) return nullptr;
    std::string& raw = split_->members.back().second;
    raw.reserve(span.size());
    return &raw;
  }

  RawObject* split_;
  std::size_t depth_ = 0;  // containers open
  std::string_view type_;
  std::string string_;
  const char* start_ = nullptr;  // the opening bracket of a member's value
};

}  // namespace

Result<std::string> compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Compactor compactor(out);
  if (Error err = readText(text, compactor)) return err;
  return out;
}

Result<RawObject> splitObject(std::string_view text, std::string_view what) {
  RawObject obj;
  TopValue top(&obj);
  if (Error err = readText(text, top)) return err;
  if (top.type() == "null") {
    obj.isNull = true;
    return obj;
  }
  if (top.type() != "object") return newError(wrongTypeText(top.type(), "", what));
  return obj;
}

Error decodeString(std::string_view text, std::string& out, std::string_view where) {
  TopValue top;
  if (Error err = readText(text, top)) return err;
  if (top.type() == "string") {
    out = std::move(top.string());
  } else if (top.type() != "null") {
    return newError(wrongTypeText(top.type(), where, "string"));
  }
  return Error();
}

}  // namespace base::json
