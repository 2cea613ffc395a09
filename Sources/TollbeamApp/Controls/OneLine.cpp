#include "Controls/OneLine.hpp"

#include <algorithm>
#include <map>
#include <cstring>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>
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

QString namedMark(char32_t c) {
    char name[256];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_charName(UChar32(c), U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    if (U_FAILURE(status) || length <= 0 || length >= int32_t(sizeof name)) return bidiMark(c);
    return bidiMark(c).chopped(1) + QLatin1Char(' ') + QString::fromLatin1(name, length) + QChar(0x27E9);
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

// ---- Look-alikes ---------------------------------------------------------------

// The character at `i` of `text` and how many UTF-16 units it takes.
std::pair<char32_t, qsizetype> charAt(QStringView text, qsizetype i) {
    const QChar ch = text[i];
    if (ch.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return {QChar::surrogateToUcs4(ch, text[i + 1]), 2};
    return {ch.unicode(), 1};
}

bool isWordCharacter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

// The script a letter is written in; none for digits, marks and letters that
// every script uses.
std::optional<UScriptCode> scriptOf(char32_t c) {
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return USCRIPT_LATIN;
        return std::nullopt;
    }
    if (!QChar::isLetter(c)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(UChar32(c), &status);
    if (U_FAILURE(status) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_UNKNOWN)
        return std::nullopt;
    return script;
}

// ICU's spoof checker, set to pass a word written in one script, or in Latin
// with one other script that holds no Latin look-alikes (Han, Kana, Hangul,
// Arabic and the like), and to flag the rest: Latin with Cyrillic or Greek,
// Cyrillic with Greek. Made once; checking is safe from any thread.
const USpoofChecker* spoofChecker() {
    static const USpoofChecker* checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* c = uspoof_open(&status);
        if (U_FAILURE(status)) return static_cast<USpoofChecker*>(nullptr);
        uspoof_setChecks(c, USPOOF_RESTRICTION_LEVEL, &status);
        uspoof_setRestrictionLevel(c, USPOOF_MODERATELY_RESTRICTIVE);
        if (U_FAILURE(status)) {
            uspoof_close(c);
            return static_cast<USpoofChecker*>(nullptr);
        }
        return c;
    }();
    return checker;
}

bool mixesScripts(QStringView word) {
    const USpoofChecker* checker = spoofChecker();
    if (!checker || word.size() > INT32_MAX) return false;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t result = uspoof_check2(checker, reinterpret_cast<const UChar*>(word.utf16()), int32_t(word.size()),
                                         nullptr, &status);
    return U_SUCCESS(status) && (result & USPOOF_RESTRICTION_LEVEL);
}

// Where in `text` the letters lie that a mixed word borrows from another
// script: in each word the spoof checker flags, the letters of every script
// but the one most of its letters are written in (Latin, on a tie).
std::vector<qsizetype> borrowedLetters(QStringView text) {
    std::vector<qsizetype> out;
    // The checker's answer depends only on which characters a word holds (an
    // ASCII letter counting as Latin): words made of the same ones are asked once.
    std::map<std::u32string, bool> asked;
    std::vector<std::pair<qsizetype, UScriptCode>> letters;  // of the word at hand
    std::u32string key;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        // Words are runs of letters, marks and digits.
        if (const auto [c, length] = charAt(text, i); !isWordCharacter(c)) {
            i += length;
            continue;
        }
        const qsizetype start = i;
        letters.clear();
        key.clear();
        bool mixed = false, latin = false;
        for (; i < n;) {
            const auto [c, length] = charAt(text, i);
            if (!isWordCharacter(c)) break;
            if (const auto script = scriptOf(c)) {
                if (!letters.empty() && *script != letters.front().second) mixed = true;
                letters.emplace_back(i, *script);
                latin = latin || c < 0x80;
            }
            if (c >= 0x80) key.push_back(c);
            i += length;
        }
        // A word of ASCII alone, or of one script, needs no look.
        if (!mixed) continue;
        std::sort(key.begin(), key.end());
        key.erase(std::unique(key.begin(), key.end()), key.end());
        if (latin) key.insert(key.begin(), U'a');
        if (asked.size() > 4096) asked.clear();
        const auto [at, fresh] = asked.try_emplace(key, false);
        if (fresh) at->second = mixesScripts(text.sliced(start, i - start));
        if (!at->second) continue;
        std::vector<std::pair<UScriptCode, qsizetype>> counts;  // in order of first use
        for (const auto& [pos, script] : letters) {
            auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == script; });
            if (found == counts.end()) counts.emplace_back(script, 1);
            else ++found->second;
        }
        UScriptCode main = counts.front().first;
        qsizetype most = 0;
        for (const auto& [script, count] : counts)
            if (count > most || (count == most && script == USCRIPT_LATIN)) main = script, most = count;
        for (const auto& [pos, script] : letters)
            if (script != main) out.push_back(pos);
    }
    return out;
}

// The name DNS looks up for a host written with characters beyond ASCII, or
// nothing when it has none (or is no host name).
std::optional<QString> dnsName(QStringView host) {
    if (std::all_of(host.begin(), host.end(), [](QChar c) { return c.unicode() < 0x80; })) return std::nullopt;
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* u = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
        return U_SUCCESS(status) ? u : nullptr;
    }();
    if (!idna || host.size() > 4096) return std::nullopt;
    UChar out[1024];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII(idna, reinterpret_cast<const UChar*>(host.utf16()), int32_t(host.size()),
                                             out, 1024, &info, &status);
    if (U_FAILURE(status) || info.errors != 0 || length <= 0 || length > 1024) return std::nullopt;
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(out), length);
}

// What ends a URL's authority: white space, controls, and the ASCII
// punctuation a host, its user and its port never hold.
bool endsAuthority(char32_t c) {
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
        return !std::strchr("-._~%!$+=:@[]", int(c)) || c == 0;
    }
    if (looksLikeSpace(c)) return true;
    const auto category = utf8proc_get_property(utf8proc_int32_t(c))->category;
    return category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// Where the DNS name of each URL host beyond ASCII goes (just after the host),
// and the mark that says it.
std::vector<std::pair<qsizetype, QString>> hostNames(QStringView text) {
    std::vector<std::pair<qsizetype, QString>> out;
    for (qsizetype at = text.indexOf(u"://"); at >= 0; at = text.indexOf(u"://", at + 3)) {
        const qsizetype from = at + 3;
        qsizetype end = from;
        while (end < text.size()) {
            const auto [c, length] = charAt(text, end);
            if (endsAuthority(c)) break;
            end += length;
        }
        QStringView host = text.sliced(from, end - from);
        if (const qsizetype userEnd = host.lastIndexOf(u'@'); userEnd >= 0) host = host.sliced(userEnd + 1);
        if (host.startsWith(u'[')) continue;  // an IPv6 address
        qsizetype hostEnd = end;
        if (const qsizetype colon = host.lastIndexOf(u':'); colon >= 0) {
            hostEnd -= host.size() - colon;
            host = host.first(colon);
        }
        if (const auto name = dnsName(host)) out.emplace_back(hostEnd, QChar(0x27E8) + *name + QChar(0x27E9));
    }
    return out;
}

// More than this many tabs and spaces in a row are counted, not drawn.
constexpr qsizetype kLongestBlankRun = 8;
// More than this many combining marks on one character are shown as marks.
constexpr int kMostMarks = 2;

}  // namespace

CodeText codeText(QStringView text, const TextRanges& labels) {
    CodeText out;
    const qsizetype n = text.size();
    const std::vector<qsizetype> borrowed = borrowedLetters(text);
    const std::vector<std::pair<qsizetype, QString>> names = hostNames(text);
    out.text.reserve(n + 16);
    std::size_t nextLabel = 0, nextBorrowed = 0, nextName = 0;
    std::map<char32_t, QString> letterNames;  // a borrowed letter is often borrowed again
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
        // A host's DNS name goes just after it.
        for (; nextName < names.size() && names[nextName].first <= i; ++nextName)
            mark(names[nextName].second, i, 0);
        while (nextLabel < labels.size() && labels[nextLabel].first < i) ++nextLabel;
        if (nextLabel < labels.size() && labels[nextLabel].first == i) {
            const auto [start, length] = labels[nextLabel++];
            const qsizetype stop = std::min(start + length, n);
            // A label shows its own marks; none from outside it falls within.
            mark(codeLine(text.sliced(start, stop - start)).text, start, stop - start);
            while (nextName < names.size() && names[nextName].first < stop) ++nextName;
            i = stop;
            combining = 0;
            continue;
        }
        while (nextBorrowed < borrowed.size() && borrowed[nextBorrowed] < i) ++nextBorrowed;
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
        const auto [c, length] = charAt(text, i);
        if (looksLikeSpace(c)) {
            // A run of one such character is one mark that names and counts it.
            qsizetype j = i + 1;
            while (j < n && text[j] == ch) ++j;
            mark(spaceRunMark(j - i, c), i, j - i);
            i = j;
            combining = 0;
            continue;
        }
        if (nextBorrowed < borrowed.size() && borrowed[nextBorrowed] == i) {
            auto [name, fresh] = letterNames.try_emplace(c);
            if (fresh) name->second = namedMark(c);
            mark(name->second, i, length);
            ++nextBorrowed;
            combining = 0;
        } else if (drawsNothing(c)) {
            mark(bidiMark(c), i, length);
        } else if (isCombining(c)) {
            if (++combining > kMostMarks) mark(bidiMark(c), i, length);
        } else {
            combining = 0;
        }
        i += length;
    }
    for (; nextName < names.size(); ++nextName) mark(names[nextName].second, n, 0);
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
