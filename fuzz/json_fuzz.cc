// The JSON rules on any text: parse reads as nlohmann's own parser does,
// parse and compact agree, what is written reads back and writes the same
// again, split members are valid JSON, records read without harm, and any
// bytes written as a string read back as their valid UTF-8 form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_check.h"

namespace {

using namespace base::json;

struct Inner {
  std::string token;
};
base::Error readJson(const Value& v, Inner& r, std::string_view) { return readObject(v, "Inner", {field("token", r.token)}); }

struct Record {
  std::string name;
  bool flag = false;
  std::int64_t count = 0;
  Inner inner;
  RawValue raw;
  std::optional<Value> data;
};
base::Error readJson(const Value& v, Record& r, std::string_view) {
  return readObject(v, "Record",
                    {field("name", r.name), field("flag", r.flag), field("count", r.count), field("inner", r.inner),
                     field("raw", r.raw), field("data", r.data)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  base::Result<Value> v = parse(text);
  base::Result<std::string> compacted = compact(text);
  FUZZ_CHECK(v.ok() == compacted.ok());
  if (v.ok()) {
    const std::string written = encode(*v);
    base::Result<Value> again = parse(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(encode(*again) == written);

    FUZZ_CHECK(parse(*compacted).ok());
    base::Result<std::string> twice = compact(*compacted);
    FUZZ_CHECK(twice.ok() && *twice == *compacted);

    base::Result<RawObject> members = splitObject(text, "message");
    FUZZ_CHECK(members.ok() == (v->is_object() || v->is_null()));
    if (members.ok()) {
      for (const auto& [name, raw] : members->members) FUZZ_CHECK(parse(raw).ok());
    }

    Record r;
    (void)decode(text, r);
    if (!r.raw.empty()) FUZZ_CHECK(parse(r.raw.text).ok());
  }

  // Every text that is valid UTF-8 as it stands reads as nlohmann's own
  // parser reads it (within the nesting limit, which nlohmann lacks).
  if (base::invalidUTF8At(text) == text.size() && text.find('\0') == std::string_view::npos &&
      !text.starts_with("\xEF\xBB\xBF")) {
    const Value theirs = Value::parse(text, nullptr, false);
    if (theirs.is_discarded()) {
      FUZZ_CHECK(!v.ok());
    } else if (v.ok()) {
      FUZZ_CHECK(*v == theirs);
    } else {
      FUZZ_CHECK(v.error().text().find("nesting deeper") != std::string::npos);
    }
  }

  base::Result<Value> s = parse(quoted(text));
  FUZZ_CHECK(s.ok() && s->is_string() && s->get<std::string>() == base::toValidUTF8(text));
  return 0;
}
