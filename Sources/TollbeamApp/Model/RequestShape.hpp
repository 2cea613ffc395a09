#pragma once
// Bridge records come from other programs and may carry texts of any size. The
// views' shaping cuts them to what a view shows before the list reaches the
// main thread; this holds the parts of it that need no view: the mark it
// leaves, and what an answer to a cut question may send.
#include <string>

#include "RozuVadi/Bridge.hpp"

namespace Tollbeam::RequestShape {

// Where a text was cut.
inline constexpr const char* mark = "\u2026";

// Whether the question texts or options of request `id` were cut or left out
// as it was shaped: an answer built from the cut copy would not name what the
// agent asked. Thread-safe; the reader notes, the main thread asks.
void noteAnswerTexts(const std::string& id, bool cutShort);
bool answerTextsCut(const std::string& id);

// What to send for `response`: itself, or, when it answers a request whose
// answer texts were cut, a dismissal, so that the agent asks in its own way
// instead of getting answers to questions it never asked.
RozuVadi::Bridge::Response sendable(RozuVadi::Bridge::Response response);

}  // namespace Tollbeam::RequestShape
