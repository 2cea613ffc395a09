#pragma once
// Bridge records come from other programs and may carry texts of any size. The
// views' shaping cuts them to what a view shows before the list reaches the
// main thread; this holds the parts of it that need no view: the mark it
// leaves, and what an answer to a cut question may send.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The whole detail of a request whose copy for the views was cut, and how many
// characters it has, so a card can say how much it leaves out and show it all
// before it is answered. Made where the record is read, off the main thread.
struct WholeDetail {
    std::string text;
    std::int64_t characters = 0;
    // Byte ranges of `text` (start, length) that name the fields below the
    // detail (see composeDetail).
    std::vector<std::pair<std::size_t, std::size_t>> labels;
};

// What a permission card's detail shows: the request's detail (the command,
// path or URL), then each other field of the tool's input on a line of its
// own under its name ("content:"), the value on the same line when it holds
// no line break and below its name otherwise. The edits of a multiple edit
// are shown one by one ("edit 1 of 3") with their texts as they are. `labels`
// holds where the names lie (byte ranges of `text`), for showing them apart
// from the agent's text.
struct DetailText {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> labels;
};
DetailText composeDetail(const RozuVadi::Bridge::Request& r);
// Makes the whole detail of request `id` known while whoever noted it holds
// it (the reader that lists the request); it goes when the last holder lets
// go. Thread-safe.
void noteWholeDetail(const std::string& id, const std::shared_ptr<const WholeDetail>& whole);
// The whole detail of request `id`, or null when its detail was not cut (or
// the request is gone).
std::shared_ptr<const WholeDetail> wholeDetail(const std::string& id);

}  // namespace Tollbeam::RequestShape
