/*
 * Turns one line of plug-in output into styled text in two steps. classify parses the line and
 * sorts it into answer, log, status or other, keeping the part worth showing as payload; describe
 * then words that payload, using the method the caller remembers for the answer's id. Answers to
 * login methods and status events share describeStatus, so both read alike. Whatever does not have
 * an expected shape falls through to a plain form, either the JSON text or the line itself.
 */
#include "console/display.h"

#include "base/format.h"

namespace console {

namespace {

using base::json::Value;

// A missing member, one of another type and a value that is no object all give "", so callers can
// treat them like an empty text.
std::string stringMember(const Value& v, const char* name) {
  if (!v.is_object()) return "";
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string dump(const Value& v) {
  // Indent -1 keeps the text on one line, and the replace handler puts a substitute character for
  // invalid UTF-8, where the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

bool isStatusMethod(const std::string& method) {
  return method == "status" || method == "login.start" || method == "login.password" || method == "login.cancel" ||
         method == "logout";
}

// Each special wording needs both the method and the expected shape; otherwise the last line shows
// the JSON. A configure answer of false thus reads "answer to configure: false", not "done".
std::vector<Shown> describeResult(const std::string& method, const Value& result) {
  std::string prefix = method.empty() ? "answer: " : "answer to " + method + ": ";
  // Without the test for "connected", an object of another shape would be reported as "not
  // connected".
  if (isStatusMethod(method) && result.is_object() && result.contains("connected")) {
    return {{Style::answer, prefix + describeStatus(result)}};
  }
  if (method == "room.create" && result.is_object() && result.contains("url")) {
    std::vector<Shown> out;
    out.push_back({Style::answer, base::sprintf("%sconversation %s (token %s)", prefix, stringMember(result, "url"),
                                                stringMember(result, "token"))});
    auto warnings = result.find("warnings");
    if (warnings != result.end() && warnings->is_array()) {
      for (const Value& w : *warnings) {
        out.push_back({Style::warn, "  warning: " + (w.is_string() ? w.get<std::string>() : dump(w))});
      }
    }
    return out;
  }
  if (method == "initialize" && result.is_object() && result.empty()) return {{Style::answer, prefix + "ready"}};
  if ((method == "configure" || method == "shutdown") && result.is_boolean() && result.get<bool>()) {
    return {{Style::answer, prefix + "done"}};
  }
  return {{Style::answer, prefix + dump(result)}};
}

}  // namespace

// Only a boolean true counts as connected. The login address and the error are added
// independently, so one text can read "not connected; browser login waiting at U; last login
// failed: E".
std::string describeStatus(const Value& status) {
  if (!status.is_object()) return dump(status);
  std::string text;
  auto connected = status.find("connected");
  if (connected != status.end() && connected->is_boolean() && connected->get<bool>()) {
    text = "connected to " + stringMember(status, "server") + " as " + stringMember(status, "user");
    std::string display = stringMember(status, "displayName");
    if (!display.empty()) text += " (" + display + ")";
  } else {
    text = "not connected";
  }
  std::string loginURL = stringMember(status, "loginUrl");
  if (!loginURL.empty()) text += "; browser login waiting at " + loginURL;
  std::string error = stringMember(status, "error");
  if (!error.empty()) text += "; last login failed: " + error;
  return text;
}

Incoming classify(const std::string& line) {
  Incoming in;
  base::Result<Value> parsed = base::json::parse(line);
  if (!parsed.ok() || !parsed->is_object()) return in;
  const Value& msg = *parsed;
  std::string method = stringMember(msg, "method");
  auto params = msg.find("params");
  // A message with a method is never taken for an answer, even if it also has an id.
  if (!method.empty()) {
    if (method == "log" && params != msg.end() && params->is_object()) {
      in.kind = Incoming::Kind::log;
      in.payload = *params;
    } else if (method == "emit" && params != msg.end() && stringMember(*params, "event") == "status") {
      in.kind = Incoming::Kind::status;
      auto data = params->find("data");
      if (data != params->end()) in.payload = *data;
    }
    return in;
  }
  auto id = msg.find("id");
  if (id == msg.end()) return in;
  // The id is kept as JSON text, so the number 12 and the string "12" stay different keys.
  in.id = dump(*id);
  // An "error" member decides before "result" is looked at. With neither, the kind stays other
  // although the id is set.
  if (auto error = msg.find("error"); error != msg.end()) {
    in.kind = Incoming::Kind::answer;
    in.failed = true;
    in.payload = *error;
  } else if (auto result = msg.find("result"); result != msg.end()) {
    in.kind = Incoming::Kind::answer;
    in.payload = *result;
  }
  return in;
}

std::vector<Shown> describe(const Incoming& in, const std::string& line, const std::string& method) {
  switch (in.kind) {
    case Incoming::Kind::answer:
      if (in.failed) {
        // The payload is const, so indexing it is valid only for a key that exists; contains has
        // to come first.
        std::string code = in.payload.is_object() && in.payload.contains("code") ? dump(in.payload["code"]) : "?";
        std::string message = stringMember(in.payload, "message");
        std::string prefix = method.empty() ? "error answer" : "error from " + method;
        return {{Style::failure, base::sprintf("%s (%s): %s", prefix, code, message)}};
      }
      return describeResult(method, in.payload);
    case Incoming::Kind::log: {
      std::string level = stringMember(in.payload, "level");
      // Levels other than error and warn, including a missing one, get the info style.
      Style style = level == "error" ? Style::error : level == "warn" ? Style::warn : Style::info;
      return {{style, base::sprintf("log %s: %s", level, stringMember(in.payload, "message"))}};
    }
    case Incoming::Kind::status:
      return {{Style::event, "status event: " + describeStatus(in.payload)}};
    case Incoming::Kind::other:
      break;
  }
  return {{Style::note, "other line from the plug-in: " + line}};
}

// The empty string tells the caller that no reset sequence is needed after the text. Failure is
// bold red to stand out from the plain red of logged errors.
const char* colourOf(Style style) {
  switch (style) {
    case Style::plain: return "";
    case Style::echo: return "\033[1m";
    case Style::comment: return "\033[2m";
    case Style::answer: return "\033[32m";
    case Style::failure: return "\033[1;31m";
    case Style::event: return "\033[36m";
    case Style::info: return "\033[2m";
    case Style::warn: return "\033[33m";
    case Style::error: return "\033[31m";
    case Style::sent: return "\033[34m";
    case Style::received: return "\033[35m";
    case Style::note: return "\033[2m";
  }
  return "";
}

}  // namespace console
