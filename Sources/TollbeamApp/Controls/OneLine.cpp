#include "Controls/OneLine.hpp"

#include "RozuVadi/Models.hpp"

namespace Tollbeam {

namespace {

bool breaksLine(char16_t c) {
    // The embedding, override and isolate controls and the directional marks.
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
    if (c == 0x200E || c == 0x200F || c == 0x061C) return true;
    const QChar ch(c);
    return ch.category() == QChar::Other_Control || ch == QChar::LineSeparator || ch == QChar::ParagraphSeparator;
}

}  // namespace

QString oneLine(QStringView text) {
    QString out = text.toString();
    for (QChar& c : out)
        if (breaksLine(c.unicode())) c = QLatin1Char(' ');
    return out;
}

QString oneLine(const std::string& utf8) { return oneLine(QString::fromStdString(utf8)); }

QString oneLine(const std::string& utf8, std::int64_t maxCharacters) {
    return oneLine(RozuVadi::Text::prefix(utf8, maxCharacters));
}

}  // namespace Tollbeam
