#pragma once
// Text from logs, agents and the bridge that a view shows on one line.
#include <cstdint>
#include <string>

#include <QString>
#include <QStringView>

namespace Tollbeam {

// The text on one line: line and paragraph breaks, tabs and other control
// characters, and the bidirectional controls (which could reorder what follows
// them) become spaces. Everything else, joiners included, stays as it is.
QString oneLine(QStringView text);
QString oneLine(const std::string& utf8);
// The same of the text's first `maxCharacters` characters only: a megabyte
// title costs what its row can show.
QString oneLine(const std::string& utf8, std::int64_t maxCharacters);
// More characters than the widest row of a table or list shows.
inline constexpr std::int64_t rowCharacters = 1000;

}  // namespace Tollbeam
