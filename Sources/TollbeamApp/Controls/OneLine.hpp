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

// A code-like detail with each bidirectional control replaced by a mark that
// names it, such as "⟨U+202E⟩". `marks` holds where each mark lies in `text`
// (start, length), for drawing them dimmed.
struct CodeText {
    QString text;
    std::vector<std::pair<qsizetype, qsizetype>> marks;
};
CodeText codeText(QStringView text);
// The mark that stands for control `c`.
QString bidiMark(char16_t c);

}  // namespace Tollbeam
