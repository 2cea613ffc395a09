#pragma once
// Text from logs, agents and the bridge that a view shows on one line.
#include <string>

#include <QString>
#include <QStringView>

namespace Tollbeam {

// The text on one line: line and paragraph breaks, tabs and other control
// characters, and the bidirectional controls (which could reorder what follows
// them) become spaces. Everything else, joiners included, stays as it is.
QString oneLine(QStringView text);
QString oneLine(const std::string& utf8);

}  // namespace Tollbeam
