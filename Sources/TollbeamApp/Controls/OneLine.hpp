#pragma once
// Text from logs, agents and the bridge as the views show it. Such text is
// drawn in logical order: nothing it holds may reorder what the user reads.
// Prose (titles, questions, a plan, a row's line) shows the bidirectional
// controls as spaces; a code-like detail (a command, a path) shows each as a
// visible mark, so the user sees that it holds one. What goes back to an agent
// is always the original text, never these.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <QStringView>

namespace Tollbeam {

// The embedding, override and isolate controls and the directional marks:
// the characters that reorder the text around them.
bool isBidiControl(char16_t c);

// The text on one line: line and paragraph breaks, tabs and other control
// characters, and the bidirectional controls become spaces. Everything else,
// joiners included, stays as it is.
QString oneLine(QStringView text);
QString oneLine(const std::string& utf8);
// The same of the text's first `maxCharacters` characters only: a megabyte
// title costs what its row can show.
QString oneLine(const std::string& utf8, std::int64_t maxCharacters);
// More characters than the widest row of a table or list shows.
inline constexpr std::int64_t rowCharacters = 1000;

// Prose on as many lines as it takes: the bidirectional controls become
// spaces, line breaks and everything else stay.
QString prose(QStringView text);

// A code-like detail as it is shown: whatever would hide part of what runs is
// made visible. Each character that draws nothing (the bidirectional controls,
// the other default-ignorable characters, control characters other than line
// feeds and tabs, line and paragraph separators), each character that looks
// like a space but is none (a run of one of them is one counted mark, "⟨60 ×
// U+00A0⟩"), and each combining mark past
// the second on one character becomes a mark that names it, such as
// "⟨U+202E⟩". A run of two or more blank lines becomes one line that counts
// them ("⟨40 blank lines⟩"), and a run of more than eight tabs or spaces in a
// line one mark that counts it ("⟨60 tabs⟩"). `marks` holds where each mark
// lies in `text` (start, length), for drawing them dimmed; `sources` holds,
// for each mark, the part of the original it stands for (start, length).
struct CodeText {
    QString text;
    std::vector<std::pair<qsizetype, qsizetype>> marks;
    std::vector<std::pair<qsizetype, qsizetype>> sources;
    // Where in the original the shown text's position `at` falls; a position
    // inside a mark falls at the start of what the mark stands for.
    qsizetype sourceAt(qsizetype at) const;
};
// Ranges of a text (start, length), in order and apart.
using TextRanges = std::vector<std::pair<qsizetype, qsizetype>>;
// `labels` are parts of `text` that name what follows them (a field's name),
// not the agent's own text: each is shown dimmed, on one line, as a mark.
CodeText codeText(QStringView text, const TextRanges& labels = {});
// The same on one line, for a chip: line breaks and tabs left over become spaces.
CodeText codeLine(QStringView text);
// The mark that stands for the character `c`.
QString bidiMark(char32_t c);
// The mark that stands for the character `c` with its name: "⟨U+0430 CYRILLIC SMALL LETTER A⟩".
QString namedMark(char32_t c);
// The mark that stands for a run: "⟨60 tabs⟩", "⟨12 spaces⟩", "⟨9 tabs and spaces⟩", "⟨40 blank lines⟩".
QString runMark(qsizetype count, const QString& what);
// Whether `c` looks like a space but is none (U+00A0, U+1680, U+2000-U+200A,
// U+202F, U+205F, U+3000, and U+2800, which draws nothing): each is shown as a
// mark in code-like text, a run of one of them as one mark that counts it.
bool looksLikeSpace(char32_t c);
// "⟨U+00A0⟩" for one, "⟨60 × U+00A0⟩" for a run.
QString spaceRunMark(qsizetype count, char32_t c);
// Whether `c` draws nothing and so is shown as a mark in code-like text.
bool drawsNothing(char32_t c);

// A count with thousands separators: 3,021.
QString groupedCount(std::int64_t n);

}  // namespace Tollbeam
