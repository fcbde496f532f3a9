// Readable forms of what the plug-in sends: answers, "status" events and
// "log" lines. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace console {

// How a shown line looks on a terminal.
enum class Style { plain, echo, comment, answer, failure, event, info, warn, error, sent, received, note };

struct Shown {
  Style style = Style::plain;
  std::string text;
};

// One status object: "connected to SERVER as USER (DISPLAY NAME)" or "not
// connected", then the pending browser login and the last login error.
std::string describeStatus(const base::json::Value& status);

// Classifies one line that the plug-in wrote and gives what to show for it.
// methodOf names the method of an answer's id ("" when unknown). The line
// need not be valid JSON; unexpected shapes are shown as they came.
struct Incoming {
  enum class Kind { answer, log, status, other } kind = Kind::other;
  std::string id;  // answer: the id as compact JSON text
  bool failed = false;  // answer: an error answer
  base::json::Value payload;  // answer: result or error object; status: the status object
};
Incoming classify(const std::string& line);

// What to show for a classified line; method is the answered method, if known.
std::vector<Shown> describe(const Incoming& in, const std::string& line, const std::string& method);

// ANSI colour sequence for a style; "" for plain.
const char* colourOf(Style style);

}  // namespace console
