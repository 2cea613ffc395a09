#include "Controls/OneLine.hpp"

#include "RozuVadi/Models.hpp"

namespace Tollbeam {

bool isBidiControl(char16_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
           c == 0x061C;
}

namespace {

bool breaksLine(char16_t c) {
    if (isBidiControl(c)) return true;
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

QString prose(QStringView text) {
    QString out = text.toString();
    for (QChar& c : out)
        if (isBidiControl(c.unicode())) c = QLatin1Char(' ');
    return out;
}

QString bidiMark(char16_t c) {
    return QStringLiteral("\u27E8U+%1\u27E9").arg(unsigned(c), 4, 16, QLatin1Char('0')).toUpper();
}

CodeText codeText(QStringView text) {
    CodeText out;
    out.text.reserve(text.size());
    for (QChar c : text) {
        if (!isBidiControl(c.unicode())) {
            out.text += c;
            continue;
        }
        const QString mark = bidiMark(c.unicode());
        out.marks.emplace_back(out.text.size(), mark.size());
        out.text += mark;
    }
    return out;
}

}  // namespace Tollbeam
