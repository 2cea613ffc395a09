#include "Controls/OneLine.hpp"

#include <algorithm>

#include <utf8proc.h>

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

QString bidiMark(char32_t c) {
    return QStringLiteral("\u27E8U+%1\u27E9").arg(QString::number(c, 16).toUpper(), 4, QLatin1Char('0'));
}

QString groupedCount(std::int64_t n) {
    QString digits = QString::number(n < 0 ? -n : n);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
    return n < 0 ? QLatin1Char('-') + digits : digits;
}

QString runMark(qsizetype count, const QString& what) {
    return QStringLiteral("\u27E8%1 %2\u27E9").arg(groupedCount(count), what);
}

bool looksLikeSpace(char32_t c) {
    return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0x2800;
}

QString spaceRunMark(qsizetype count, char32_t c) {
    if (count == 1) return bidiMark(c);
    return QStringLiteral("\u27E8%1 \u00D7 %2\u27E9").arg(groupedCount(count), bidiMark(c).mid(1).chopped(1));
}

bool drawsNothing(char32_t c) {
    if (c == U'\n' || c == U'\t') return false;
    if (c <= 0xFFFF && isBidiControl(char16_t(c))) return true;
    const utf8proc_property_t* p = utf8proc_get_property(utf8proc_int32_t(c));
    return p->ignorable || p->category == UTF8PROC_CATEGORY_CC || p->category == UTF8PROC_CATEGORY_ZL ||
           p->category == UTF8PROC_CATEGORY_ZP;
}

namespace {

// Tabs and spaces: what a run of blanks is made of. Other characters that
// look like a space are not: a shell reads them as part of a word.
bool isBlank(QChar c) { return c == QLatin1Char('\t') || c == QLatin1Char(' '); }

bool isCombining(char32_t c) {
    const auto category = utf8proc_get_property(utf8proc_int32_t(c))->category;
    return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC || category == UTF8PROC_CATEGORY_ME;
}

// More than this many tabs and spaces in a row are counted, not drawn.
constexpr qsizetype kLongestBlankRun = 8;
// More than this many combining marks on one character are shown as marks.
constexpr int kMostMarks = 2;

}  // namespace

CodeText codeText(QStringView text) {
    CodeText out;
    const qsizetype n = text.size();
    out.text.reserve(n + 16);
    qsizetype plain = 0;  // start of the characters not yet copied
    auto mark = [&](const QString& m, qsizetype from, qsizetype length) {
        out.text.append(text.sliced(plain, from - plain));
        out.marks.emplace_back(out.text.size(), m.size());
        out.sources.emplace_back(from, length);
        out.text += m;
        plain = from + length;
    };
    // The line feed ending the blank line that starts at `from`, or -1.
    auto blankLineEnd = [&](qsizetype from) -> qsizetype {
        for (qsizetype k = from; k < n; ++k) {
            if (text[k] == QLatin1Char('\n')) return k;
            if (!isBlank(text[k])) return -1;
        }
        return -1;
    };
    int combining = 0;
    qsizetype i = 0;
    while (i < n) {
        if (i == 0 || text[i - 1] == QLatin1Char('\n')) {
            qsizetype lines = 0, lastBreak = -1;
            for (qsizetype at = i;;) {
                const qsizetype end = blankLineEnd(at);
                if (end < 0) break;
                ++lines;
                lastBreak = end;
                at = end + 1;
            }
            if (lines >= 2) {
                // The run takes a line of its own; its last line feed ends that line.
                mark(runMark(lines, QStringLiteral("blank lines")), i, lastBreak - i);
                i = lastBreak;
                combining = 0;
                continue;
            }
        }
        const QChar ch = text[i];
        if (isBlank(ch)) {
            qsizetype j = i, tabs = 0;
            for (; j < n && isBlank(text[j]); ++j)
                if (text[j] == QLatin1Char('\t')) ++tabs;
            const qsizetype run = j - i;
            if (run > kLongestBlankRun)
                mark(runMark(run, tabs == run  ? QStringLiteral("tabs")
                                  : tabs == 0  ? QStringLiteral("spaces")
                                               : QStringLiteral("tabs and spaces")),
                     i, run);
            i = j;
            combining = 0;
            continue;
        }
        char32_t c = ch.unicode();
        qsizetype length = 1;
        if (ch.isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(ch, text[i + 1]);
            length = 2;
        }
        if (looksLikeSpace(c)) {
            // A run of one such character is one mark that names and counts it.
            qsizetype j = i + 1;
            while (j < n && text[j] == ch) ++j;
            mark(spaceRunMark(j - i, c), i, j - i);
            i = j;
            combining = 0;
            continue;
        }
        if (drawsNothing(c)) {
            mark(bidiMark(c), i, length);
        } else if (isCombining(c)) {
            if (++combining > kMostMarks) mark(bidiMark(c), i, length);
        } else {
            combining = 0;
        }
        i += length;
    }
    out.text.append(text.sliced(plain));
    return out;
}

CodeText codeLine(QStringView text) {
    CodeText out = codeText(text);
    // Marks hold neither; what is left of them is ordinary spacing.
    for (QChar& c : out.text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\t')) c = QLatin1Char(' ');
    return out;
}

qsizetype CodeText::sourceAt(qsizetype at) const {
    const auto after = std::upper_bound(marks.begin(), marks.end(), at,
                                        [](qsizetype v, const std::pair<qsizetype, qsizetype>& m) { return v < m.first; });
    if (after == marks.begin()) return at;
    const std::size_t k = std::size_t(after - marks.begin()) - 1;
    const auto [start, length] = marks[k];
    if (at < start + length) return sources[k].first;
    return sources[k].first + sources[k].second + (at - start - length);
}

}  // namespace Tollbeam
