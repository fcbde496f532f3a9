// The one set of JSON rules of the plug-in, on top of nlohmann/json.
//
// Writing: compact text; records write their members in field order through
// writeJson overloads; key-value tables (std::map, nlohmann::json objects)
// come out sorted by key; "<", ">", "&", U+2028 and U+2029 are escaped as
// \u003c \u003e \u0026 \u2028 \u2029; bytes that are not valid UTF-8 become
// U+FFFD.
//
// Reading: one JSON value per text (blanks around it allowed, a byte-order
// mark refused); member names match a record's names without regard to case,
// an exact match preferred; unknown members are ignored; a missing or null
// member leaves its field as it was; a value of the wrong JSON type is a
// decoding failure; a 64-bit integer field refuses fractions and exponents.
//
// Nesting: every text is read with one limit of kMaxDepth levels of arrays and
// objects, checked while parsing, so no deeper value is ever built; a deeper
// text is a parse failure like any other. A NUL byte anywhere fails too.
// Parse failures name the position and the kind of fault, never the text
// read, which may be part of a secret.
//
// Raw values (a request's "id" and "params") are kept as compact text that
// writes every number exactly as it stood.
//
// Everything here is pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

// A parsed document. Member order is kept as in the text.
using Value = nlohmann::ordered_json;

// ---- Writing ---------------------------------------------------------------

// Appends s as a JSON string literal with the escaping rules above.
void appendQuoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// Builds compact JSON text; commas and colons are placed automatically.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t i);
  Writer& boolean(bool b);
  Writer& null();
  // Appends text that already is compact JSON in the plug-in's form.
  Writer& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

// A raw JSON value kept as compact text; empty means absent.
struct RawValue {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

void writeJson(Writer& w, std::string_view s);
void writeJson(Writer& w, const std::string& s);
void writeJson(Writer& w, const char* s);
void writeJson(Writer& w, bool b);
void writeJson(Writer& w, std::int64_t i);
void writeJson(Writer& w, int i);
void writeJson(Writer& w, const RawValue& raw);  // null when empty
// Generic values: objects sorted by key.
void writeJson(Writer& w, const nlohmann::json& v);
void writeJson(Writer& w, const Value& v);

template <class T>
void writeJson(Writer& w, const std::vector<T>& list) {
  w.beginArray();
  for (const T& item : list) writeJson(w, item);
  w.endArray();
}

template <class T>
void writeJson(Writer& w, const std::map<std::string, T>& table) {
  w.beginObject();
  for (const auto& [k, v] : table) {
    w.key(k);
    writeJson(w, v);
  }
  w.endObject();
}

template <class T>
std::string encode(const T& value) {
  Writer w;
  writeJson(w, value);
  return w.take();
}

// ---- Reading ---------------------------------------------------------------

// Arrays and objects may nest this deep. Far beyond any real message, and
// well inside what the smallest thread stack survives when values are later
// copied, compared or written (1 MiB by default for threads on Windows).
inline constexpr std::size_t kMaxDepth = 512;

// Parses a whole text as one JSON value. Errors: "json: parse error at line
// L, column C: <kind>", also for nesting deeper than kMaxDepth.
Result<Value> parse(std::string_view text);

// Name of a value's JSON type as used in error texts ("string", "number",
// "object", ...).
std::string typeName(const Value& v);

// Leaf readers: null leaves the target unchanged; a wrong type is an error
// naming `where` (a member name) and the expected type.
Error readJson(const Value& v, std::string& out, std::string_view where);
Error readJson(const Value& v, bool& out, std::string_view where);
Error readJson(const Value& v, std::int64_t& out, std::string_view where);
// Keeps any value (also null) as compact raw text.
Error readJson(const Value& v, RawValue& out, std::string_view where);
// Keeps any value; nullopt when the member is missing.
Error readJson(const Value& v, std::optional<Value>& out, std::string_view where);

// One member of a record: its name and how to read a value into the field.
struct Field {
  std::string_view name;
  std::function<Error(const Value&)> read;
};

template <class T>
Field field(std::string_view name, T& target) {
  return Field{name, [name, &target](const Value& v) { return readJson(v, target, name); }};
}

// Reads an object into the given fields. null leaves everything unchanged;
// any other non-object is an error naming `what` (the record's name).
Error readObject(const Value& v, std::string_view what, std::initializer_list<Field> fields);

// Parses text and reads it into a record that has a readJson overload.
template <class T>
Error decode(std::string_view text, T& record) {
  Result<Value> v = parse(text);
  if (!v.ok()) return v.error();
  return readJson(*v, record, "");
}

// ---- Raw values ------------------------------------------------------------

// The members of a JSON object, each as compact raw text, in text order.
struct RawObject {
  bool isNull = false;  // the text was the literal null
  std::vector<std::pair<std::string, std::string>> members;
};

// Parses text as one JSON value. An object gives its members; null gives
// isNull; any other value is an error naming `what`.
Result<RawObject> splitObject(std::string_view text, std::string_view what);

// Reads a text that is one JSON string into out, without building a
// document. null leaves out unchanged; any other value is the error that
// readJson gives for a string field named `where`.
Error decodeString(std::string_view text, std::string& out, std::string_view where);

// The compact form of a valid JSON text: blanks outside strings removed,
// strings re-escaped by the rules above, numbers exactly as written.
Result<std::string> compact(std::string_view text);

}  // namespace base::json
