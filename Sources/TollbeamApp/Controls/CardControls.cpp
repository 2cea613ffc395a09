/*
 * Draws the text and the small controls of a card: clamped text, a scrolling reader, a box that
 * switches between the two, tabular numbers, symbol buttons, a pager and wrapping chips. Long text
 * is bounded before it is laid out. DetailWell decodes a limited prefix for its ClampedText and
 * builds a CodeReader over the whole text when first opened; marks travel beside the text as
 * ranges and are painted dimmed. Layouts are cached by width, so a change of text, font or line
 * limit has to drop them. FlowChips computes sizes and places first and creates buttons just for
 * the chips in view.
 */
#include "Controls/CardControls.hpp"

#include <algorithm>
#include <limits>
#include <cmath>
#include <utility>
#include <string_view>
#include <unordered_set>

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Controls/Controls.hpp"
#include "Controls/Icons.hpp"
#include "Controls/OneLine.hpp"
#include "Controls/Theme.hpp"
#include "Controls/KeyFocus.hpp"
#include "Controls/WrapLayout.hpp"
#include "RozuVadi/Models.hpp"

namespace Tollbeam {

namespace {

// One laid out line. start and length index the text given to layoutLines(), and y is the top edge
// measured from the top of the block.
struct LaidLine {
    int start = 0;
    int length = 0;
    qreal y = 0;
    qreal height = 0;
};

// QTextLayout breaks a line at a line separator, not at a line feed. The swap is one character for
// one, so positions found in the prepared text hold in the original as well.
QString prepared(const QString& text) {
    QString t = text;
    t.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return t;
}

// Keeps just the geometry of the lines; the QTextLayout itself is thrown away. An empty text gives
// no lines at all, which callers turn into a height of 0 instead of one blank line.
std::vector<LaidLine> layoutLines(const QString& text, const QFont& font, qreal width) {
    std::vector<LaidLine> out;
    if (text.isEmpty()) return out;
    QTextLayout layout(prepared(text), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // A width of 0 or less, as a widget can have before its first layout, is treated as one
        // pixel.
        line.setLineWidth(std::max<qreal>(width, 1));
        out.push_back({line.textStart(), line.textLength(), y, line.height()});
        y += line.height();
    }
    layout.endLayout();
    return out;
}

// A limit of 0 or less means no limit here: 5 lines with a limit of 2 give 2, with a limit of 0
// they give 5.
int shownCount(int natural, int maxLines) { return maxLines > 0 ? std::min(natural, maxLines) : natural; }

// The fewest pixels one character can take in `font`: the narrowest of a few
// narrow glyphs, halved for combining marks and narrower scripts.
qreal narrowestAdvance(const QFont& font) {
    const QFontMetricsF m(font);
    qreal least = m.horizontalAdvance(QLatin1Char(' '));
    for (QChar c : QStringLiteral("!',.:;Iijl|")) least = std::min(least, m.horizontalAdvance(c));
    // The result is a divisor in cut(), so it stays at 1 or more. Too small a value merely makes
    // cut() keep more text than needed; too large a one would drop text that could be shown.
    return std::max<qreal>(least / 2, 1);
}

}  // namespace

// Shortens a text before the costly layout, by whichever bound comes first: the characters that
// could fit on the allowed lines, or the last allowed line feed. With a width of 100, a narrowest
// advance of 2 and 3 lines, a line holds at most 50 + 1 characters, so 51 * 3 + 1 = 154 are kept.
// The flag in the result says whether anything was dropped.
ClampedText::Cut ClampedText::cut(const QString& text, const QFont& font, int maxLines, qreal width) {
    const int lines = maxLines > 0 ? maxLines : unlimitedLines;
    // No line holds more characters than its width over the narrowest one.
    const qsizetype perLine = qsizetype(std::ceil(std::max<qreal>(width, 1) / narrowestAdvance(font))) + 1;
    qsizetype end = std::min<qsizetype>(text.size(), perLine * lines + 1);
    // Each source line takes a line at least: keep `lines` of them and the
    // start of the next, which ends the last shown line in an ellipsis.
    int breaks = 0;
    for (qsizetype i = 0; i < end; ++i) {
        if (text[i] == QLatin1Char('\n') && ++breaks == lines) {
            // i is the line feed that ends the last allowed line; i + 2 keeps it and one character
            // after it. For "a\nb\ncd" and 2 lines the second feed is at 3, so end is 5 and
            // "a\nb\nc" remains.
            end = std::min(end, i + 2);
            break;
        }
    }
    // Uncut does not mean that it fits: the text may still wrap to more lines than allowed, which
    // is why callers compare the line count as well as the flag.
    if (end >= text.size()) return {text, false};
    // Never split a character.
    const QString head = text.left(std::min<qsizetype>(text.size(), end + 16));
    // head reaches up to 16 characters past the cut, so the finder can see whether what follows
    // belongs to the same character.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, head);
    graphemes.setPosition(end);
    if (!graphemes.isAtBoundary()) {
        const qsizetype previous = graphemes.toPreviousBoundary();
        // Going back to 0 would leave nothing to show, so the cut then stays where it was.
        end = previous > 0 ? previous : end;
    }
    return {text.left(end), true};
}

// The measurement of heightForWidth() without a widget or its cache. The text is taken as it is,
// without the prose() pass and the marks a widget applies, so to match a widget it has to be the
// text that widget would hold.
int ClampedText::heightFor(const QString& text, const QFont& font, int maxLines, int width) {
    const Cut c = cut(text, font, maxLines, width);
    const auto lines = layoutLines(c.text, font, width);
    const int n = shownCount(int(lines.size()), maxLines > 0 ? maxLines : unlimitedLines);
    if (n == 0) return 0;
    const LaidLine& last = lines[size_t(n - 1)];
    return int(std::ceil(last.y + last.height));
}

// ---- ClampedText ------------------------------------------------------------

struct ClampedText::Laid {
    // The cached layout for one width. Text, font and line limit are not recorded in it, so
    // whoever changes one of them has to clear laid_.
    int width = -1;
    Cut cut;
    std::vector<LaidLine> lines;
};

ClampedText::ClampedText(const QString& text, const QFont& font, const QColor& color, int maxLines, QWidget* parent)
    : QWidget(parent), text_(prose(text)), color_(color), maxLines_(maxLines) {
    setFont(font);
    // Wrapping makes the height depend on the width; without this flag layouts would not call
    // heightForWidth().
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Defined here because destroying the pointers in laid_ needs the complete Laid, which exists just
// in this source.
ClampedText::~ClampedText() = default;

// Whoever hands in a text, no control in it reorders the lines.
void ClampedText::setText(const QString& text) { setText(CodeText{prose(text), {}}); }

// The same text with the same marks returns early and keeps the cached layouts. Otherwise the
// cache goes before updateGeometry(), since the layouts will then ask for sizes again.
void ClampedText::setText(const CodeText& code) {
    if (code.text == text_ && code.marks == marks_) return;
    text_ = code.text;
    marks_ = code.marks;
    laid_.clear();
    updateGeometry();
    update();
}

// The limit also decides how much text cut() keeps, so a new one makes the cached text wrong and
// not merely the number of lines shown.
void ClampedText::setMaxLines(int lines) {
    if (lines == maxLines_) return;
    maxLines_ = lines;
    laid_.clear();
    updateGeometry();
    update();
}

// Catches each font change, including a setFont() made through a plain QWidget pointer. The cache
// is dropped before the base class reacts.
void ClampedText::changeEvent(QEvent* e) {
    if (e->type() == QEvent::FontChange) laid_.clear();
    QWidget::changeEvent(e);
}

int ClampedText::limit() const { return maxLines_ > 0 ? maxLines_ : unlimitedLines; }

// Returns the cut text and its lines for a width, from the cache when possible. The reference
// lives as long as its entry: a call for another width may evict it, so finish with one result
// before asking for the next.
const ClampedText::Laid& ClampedText::laidAt(int width) const {
    for (const auto& l : laid_)
        if (l->width == width) return *l;
    // Layouts ask for a few widths in turn; the last two are kept.
    if (laid_.size() >= 2) laid_.erase(laid_.begin());
    auto l = std::make_unique<Laid>();
    l->width = width;
    l->cut = cut(text_, font(), maxLines_, width);
    // A mark is shown whole or not at all.
    if (l->cut.cut)
        for (const auto& [start, length] : marks_)
            if (start < l->cut.text.size() && start + length > l->cut.text.size()) l->cut.text.truncate(start);
    // Laid out after the mark trimming above, so that the line positions belong to the text that
    // is painted.
    l->lines = layoutLines(l->cut.text, font(), width);
    laid_.push_back(std::move(l));
    return *laid_.back();
}

// Lays out the whole text with neither cut nor cache, so its cost grows with the length of the
// text, unlike that of the other measurements.
int ClampedText::naturalLines(int width) const { return int(layoutLines(text_, font(), width).size()); }

int ClampedText::fitting(const Laid& l) const {
    int n = shownCount(int(l.lines.size()), limit());
    // A box shorter than its lines shows the lines that fit whole, never part of one.
    while (n > 0 && l.lines[size_t(n - 1)].y + l.lines[size_t(n - 1)].height > height() + 0.01) --n;
    return n;
}

int ClampedText::shownLines() const { return fitting(laidAt(width())); }

// Goes by the present height through fitting(), so it also reports lines lost to a box kept too
// short. overLimit() looks at the width and the line limit alone.
bool ClampedText::truncated() const {
    const Laid& l = laidAt(width());
    return l.cut.cut || int(l.lines.size()) > fitting(l);
}

bool ClampedText::overLimit() const {
    const Laid& l = laidAt(width());
    return l.cut.cut || int(l.lines.size()) > limit();
}

// Counts the lines the limit allows, not those that fit now. Using fitting() here would feed the
// widget's present height back into the height it asks for, and a squeezed box could not grow
// again.
int ClampedText::heightForWidth(int width) const {
    const Laid& l = laidAt(width);
    const int n = shownCount(int(l.lines.size()), limit());
    if (n == 0) return 0;
    const LaidLine& last = l.lines[size_t(n - 1)];
    return int(std::ceil(last.y + last.height));
}

QSize ClampedText::sizeHint() const {
    constexpr int widest = 440;
    const QFontMetricsF m(font());
    const Laid& l = laidAt(widest);
    qreal w = 0;
    int count = 0;
    // Source lines are measured unwrapped, and no more than one past the limit, so the hint is the
    // width of the longest of them up to 440.
    for (const QString& part : l.cut.text.split(QLatin1Char('\n'))) {
        w = std::max(w, m.horizontalAdvance(part));
        if (++count > limit()) break;
    }
    // The extra pixel keeps the longest line from wrapping through rounding: 120.3 gives 122,
    // while 700 is held at 440.
    const int hint = std::min(int(std::ceil(w)) + 1, widest);
    return QSize(hint, heightForWidth(hint));
}

// Down to four letters wide, or narrower if the text is, and one line high; an empty text needs no
// height.
QSize ClampedText::minimumSizeHint() const {
    const QFontMetricsF m(font());
    return QSize(std::min(int(std::ceil(m.horizontalAdvance(QStringLiteral("Wwww")))), sizeHint().width()),
                 text_.isEmpty() ? 0 : int(std::ceil(m.height())));
}

// The characters drawn for line i when n lines are shown. Only the last shown line can carry an
// ellipsis, and only if lines or text were left out after it; any other line is its own slice
// without the trailing separator and spaces.
QString ClampedText::partOf(const Laid& l, int i, int n) const {
    const auto& lines = l.lines;
    const QString shown = prepared(l.cut.text);
    const QFontMetricsF m(font());
    const LaidLine& line = lines[size_t(i)];
    QString part;
    if (i == n - 1 && (n < int(lines.size()) || l.cut.cut)) {
        // The last line allowed takes the rest of the text, cut with an ellipsis.
        QString rest = shown.mid(line.start);
        const qsizetype lineEnd = rest.indexOf(QChar::LineSeparator);
        if (lineEnd >= 0 || n == int(lines.size())) {
            // The cut falls at a line break (or where the text was cut): this line ends in an ellipsis.
            if (lineEnd >= 0) rest = rest.left(lineEnd);
            while (!rest.isEmpty() && rest.back() == QLatin1Char(' ')) rest.chop(1);
            // elidedText() leaves a text that fits untouched, so a line that stops at a break
            // needs its ellipsis added by hand. If that makes it too wide, elidedText() cuts it
            // further and ends it in an ellipsis of its own.
            rest += QChar(0x2026);
            part = m.horizontalAdvance(rest) <= width() ? rest : m.elidedText(rest, Qt::ElideRight, width());
        } else {
            // The text wraps on without a break, so the rest is normally wider than the box and
            // elidedText() both cuts it and adds the ellipsis.
            part = m.elidedText(rest, Qt::ElideRight, width());
        }
    } else {
        part = shown.mid(line.start, line.length);
        while (!part.isEmpty() && (part.back() == QChar::LineSeparator || part.back() == QLatin1Char(' ')))
            part.chop(1);
    }
    return part;
}

// Gives the position in text_ up to which the text is visible; DetailWell uses it to count what is
// hidden.
qsizetype ClampedText::shownEnd() const {
    const Laid& l = laidAt(width());
    const int n = fitting(l);
    if (!l.cut.cut && int(l.lines.size()) <= n) return text_.size();
    if (n == 0) return 0;
    // The last line drawn ends in the ellipsis that stands for the rest.
    const QString last = partOf(l, n - 1, n);
    // The 1 taken off is the ellipsis. A last line that starts at 40 and is drawn as "abc…" ends
    // at 40 + 4 - 1 = 43. The floor of 0 covers a width so small that nothing was drawn.
    return l.lines[size_t(n - 1)].start + std::max<qsizetype>(last.size() - 1, 0);
}

void ClampedText::paintEvent(QPaintEvent*) {
    const Laid& l = laidAt(width());
    const auto& lines = l.lines;
    const int n = fitting(l);
    if (n == 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setLayoutDirection(Qt::LeftToRight);
    p.setFont(font());
    p.setPen(color_);
    for (int i = 0; i < n; ++i) {
        const LaidLine& line = lines[size_t(i)];
        // partOf() shortens a line at its end and leaves its start alone, so line.start still ties
        // the drawn characters to the marks.
        drawPart(p, QRectF(0, line.y, width(), line.height), partOf(l, i, n), line.start);
    }
}

// One shown line whose first character is text_[from], laid out as the line
// breaks were found: left to right, tabs at the same stops. The marks in it are
// drawn dimmed. A line ending in "…" is a prefix of the text plus the ellipsis.
void ClampedText::drawPart(QPainter& p, const QRectF& box, const QString& part, qsizetype from) const {
    QTextLayout layout(part, font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    QColor dim = color_;
    dim.setAlphaF(color_.alphaF() * 0.45);
    QList<QTextLayout::FormatRange> dimmed;
    const qsizetype to = from + part.size();
    for (const auto& [start, length] : marks_) {
        // Marks that lie wholly before or after this line are passed over; one that wraps is
        // clipped to the part on it. A mark at 10 of length 5 on a line that starts at 12 becomes
        // start 0 and length 15 - 12 = 3.
        if (start >= to || start + length <= from) continue;
        QTextLayout::FormatRange range;
        range.start = int(std::max(start, from) - from);
        range.length = int(std::min(start + length, to) - std::max(start, from));
        range.format.setForeground(dim);
        dimmed.append(range);
    }
    layout.setFormats(dimmed);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setLineWidth(std::max<qreal>(box.width(), 1));
    layout.endLayout();
    p.setPen(color_);
    layout.draw(&p, box.topLeft());
}

namespace {
// How many of the first `bytes` bytes of `utf8` end on a whole character.
std::size_t utf8PrefixSize(std::string_view utf8, std::size_t bytes) {
    if (utf8.size() <= bytes) return utf8.size();
    // utf8[end] is the first byte left out, and the check above makes it a valid index. If that
    // byte continues a character, the cut moves back to the character's start: for the two bytes
    // C3 A9 and a limit of 1, the byte at 1 is a continuation, so 0 bytes are kept.
    std::size_t end = bytes;
    // Back off continuation bytes so the cut falls before a character's first byte.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return end;
}
}  // namespace

std::string utf8Prefix(const std::string& utf8, std::size_t bytes) {
    return utf8.substr(0, utf8PrefixSize(utf8, bytes));
}

std::size_t blockTextReach(int maxLines) {
    // For 3 lines this comes to 4 * (2001 * 3 + 2) = 24,020 bytes.
    const std::size_t lines = std::size_t(maxLines > 0 ? maxLines : ClampedText::unlimitedLines);
    // Enough for any card width up to 2,000 pixels at one pixel a character and
    // four bytes a character, and one source line more than the block shows:
    // whatever this leaves out, the block's own cut leaves out too.
    return 4 * (2001 * lines + 2);
}

// Converts just the part of a long text that a block of maxLines could show. The loop stops at
// line feed number lines + 1, so for 2 lines "a\nb\nc\nd" comes back as "a\nb\nc"; the extra line
// lets the block notice that there is more.
QString blockText(const std::string& utf8, int maxLines) {
    const std::size_t lines = std::size_t(maxLines > 0 ? maxLines : ClampedText::unlimitedLines);
    std::size_t end = std::min(utf8.size(), blockTextReach(maxLines));
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (utf8[i] == '\n' && ++breaks == lines + 1) {
            end = i;
            break;
        }
    }
    return QString::fromStdString(utf8Prefix(utf8, end));
}

// ---- CardTitle / DetailWell ---------------------------------------------------

CardTitle::CardTitle(const QString& text, QWidget* parent)
    : ClampedText(text, Style::font(14, QFont::Medium), Ink::primary(), 2, parent) {
    setObjectName(QStringLiteral("cardTitle"));
}

// ---- CodeReader ------------------------------------------------------------------

struct CodeReader::Piece {
    // start and length index code_.text. The line feed that ends a source line belongs to no
    // piece. While laid is null, the height kept for the piece is an estimate.
    qsizetype start = 0;
    qsizetype length = 0;
    std::unique_ptr<QTextLayout> laid;  // at estimatedWidth_, once in view
};

namespace {
QString readerStyle() {
    return QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,60); border-radius: 3px; min-height: 20px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
}
// Room beside the text for the scroll bar.
constexpr int kReaderGutter = 10;
}  // namespace

CodeReader::CodeReader(CodeText code, const QFont& font, const QColor& color, QWidget* parent)
    : QAbstractScrollArea(parent), code_(std::move(code)), color_(color) {
    setObjectName(QStringLiteral("codeReader"));
    setFont(font);
    viewport()->setFont(font);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setStyleSheet(readerStyle());
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setFocusPolicy(Qt::StrongFocus);
    KeyFocus::attach(this, {KeyFocus::rounded(6)});
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Lines at the line feeds; a line longer than a piece in pieces, never
    // splitting a character or a mark.
    const QString& t = code_.text;
    // One index moves forward over the marks for the whole text, which works because they are
    // expected in ascending order.
    std::size_t nextMark = 0;
    qsizetype at = 0;
    for (;;) {
        qsizetype lineEnd = t.indexOf(QLatin1Char('\n'), at);
        if (lineEnd < 0) lineEnd = t.size();
        qsizetype from = at;
        while (lineEnd - from > pieceLength) {
            qsizetype cut = from + pieceLength;
            // Marks that end by the cut are done with. If the next one starts before the cut it
            // would be split, so the cut moves back to where it starts.
            while (nextMark < code_.marks.size() && code_.marks[nextMark].first + code_.marks[nextMark].second <= cut)
                ++nextMark;
            if (nextMark < code_.marks.size() && code_.marks[nextMark].first < cut) cut = code_.marks[nextMark].first;
            QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, t.constData() + cut - 16, 32, nullptr, 0);
            graphemes.setPosition(16);
            if (!graphemes.isAtBoundary()) {
                const qsizetype back = graphemes.toPreviousBoundary();
                if (back > 0) cut = cut - 16 + back;
            }
            // A mark that begins at `from` and is longer than a piece would pull the cut back to
            // `from` and the loop would not advance. The cut then returns to the full piece
            // length.
            if (cut <= from) cut = from + pieceLength;
            pieces_.push_back({from, cut - from, nullptr});
            from = cut;
        }
        pieces_.push_back({from, lineEnd - from, nullptr});
        // A text that ends in a line feed gets a last piece of length 0, and so does an empty
        // text, so there is at least one piece for the lookups by position.
        if (lineEnd >= t.size()) break;
        at = lineEnd + 1;
    }
    // Pieces are laid out as they scroll into view. Without this connection the reader would stay
    // blank beyond the first screen.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { layVisible(); });
}

CodeReader::~CodeReader() = default;

// Gives each piece a guessed height and a top from character counts alone, so a long text needs no
// layout up front. The same width returns at once and so keeps the real heights that layVisible()
// has put in.
void CodeReader::estimate(int width) const {
    if (estimatedWidth_ == width) return;
    estimatedWidth_ = width;
    const QFontMetricsF m(font());
    const qreal lineHeight = std::ceil(m.height());
    // The widest common advance, so an estimate errs on the tall side.
    const qreal advance = std::max(m.horizontalAdvance(QLatin1Char('0')), m.averageCharWidth());
    const qsizetype perLine = std::max<qsizetype>(1, qsizetype(std::max(width, 1) / advance));
    heights_.resize(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        // Rounds up, with at least one line for an empty piece. At a width of 300 and an advance
        // of 7, perLine is 42, and a piece of 100 characters takes (100 + 41) / 42 = 3 lines.
        const qsizetype lines = std::max<qsizetype>(1, (pieces_[i].length + perLine - 1) / perLine);
        heights_[i] = int(lines * lineHeight);
    }
    // Existing layouts are wrapped for the old width and would not match the new heights, so they
    // are dropped and made again when in view.
    for (const Piece& p : pieces_) const_cast<Piece&>(p).laid.reset();
    tops_.resize(pieces_.size());
    int y = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        tops_[i] = y;
        y += heights_[i];
    }
    total_ = y;
}

int CodeReader::contentHeight(int width) const {
    // The gutter comes off here just as in layVisible(), so that this width can be compared with
    // estimatedWidth_.
    const int inner = std::max(width - kReaderGutter, 1);
    // At the width laid out, what is known; at any other, a fresh estimate
    // that leaves the laid out lines alone.
    if (inner == estimatedWidth_) return total_;
    const QFontMetricsF m(font());
    const qreal lineHeight = std::ceil(m.height());
    const qreal advance = std::max(m.horizontalAdvance(QLatin1Char('0')), m.averageCharWidth());
    const qsizetype perLine = std::max<qsizetype>(1, qsizetype(inner / advance));
    qint64 total = 0;
    for (const Piece& p : pieces_) total += std::max<qsizetype>(1, (p.length + perLine - 1) / perLine) * qint64(lineHeight);
    // Summed in 64 bits and held at half the int range, which leaves callers room to add to it.
    return int(std::min<qint64>(total, std::numeric_limits<int>::max() / 2));
}

// Up to `tallest` the reader asks for its whole content; beyond that it stops growing and scrolls.
int CodeReader::heightForWidth(int width) const { return std::min(contentHeight(width), tallest); }

QSize CodeReader::sizeHint() const { return QSize(400, heightForWidth(400)); }

QSize CodeReader::minimumSizeHint() const {
    return QSize(60, std::min(int(std::ceil(QFontMetricsF(font()).height())) * 2, heightForWidth(400)));
}

// Finds the last piece whose top is at or above y, by binary search over the ascending tops. With
// tops 0, 14 and 42 and y = 20, the first greater top is at index 2, so the answer is 1. A y above
// the first top gives 0.
qsizetype CodeReader::firstAt(int y) const {
    const auto after = std::upper_bound(tops_.begin(), tops_.end(), y);
    return after == tops_.begin() ? 0 : qsizetype(after - tops_.begin()) - 1;
}

void CodeReader::updateRange() {
    QScrollBar* bar = verticalScrollBar();
    // Content that fits gives the range 0 to 0, and the scroll bar, shown as needed, goes away.
    bar->setRange(0, std::max(0, total_ - viewport()->height()));
    bar->setPageStep(std::max(1, viewport()->height()));
    bar->setSingleStep(int(std::ceil(QFontMetricsF(font()).height())));
}

// Lays out the pieces in view and puts the real heights in place of the
// estimates; the pieces below move, and so may the view: repeat until stable.
void CodeReader::layVisible() {
    const int width = std::max(viewport()->width() - kReaderGutter, 1);
    // Has to come first: a new width drops the layouts and refills tops_ and heights_, which the
    // loop below reads.
    estimate(width);
    // A real height that differs from its estimate can bring other pieces into view. Pieces
    // already laid out are skipped, so later rounds handle only the newcomers, and the limit of
    // four bounds the work.
    for (int round = 0; round < 4; ++round) {
        const int top = verticalScrollBar()->value();
        const int bottom = top + viewport()->height();
        bool moved = false;
        // tops_ is read afresh at each step, so a piece that turns out lower than estimated lets
        // more pieces in within the same round.
        for (qsizetype i = firstAt(top); i < qsizetype(pieces_.size()) && tops_[std::size_t(i)] <= bottom; ++i) {
            Piece& piece = pieces_[std::size_t(i)];
            if (piece.laid) continue;
            auto layout = std::make_unique<QTextLayout>(code_.text.mid(piece.start, piece.length), font());
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            option.setTextDirection(Qt::LeftToRight);
            layout->setTextOption(option);
            QColor dim = color_;
            dim.setAlphaF(color_.alphaF() * 0.45);
            QList<QTextLayout::FormatRange> dimmed;
            const qsizetype to = piece.start + piece.length;
            // Finds the first mark that ends after the piece's start; the marks have to be
            // ascending and must not overlap. For marks (0, 4) and (10, 6) and a piece that starts
            // at 12, the second is found, and its part in the piece is start 0, length 4.
            auto mark = std::lower_bound(code_.marks.begin(), code_.marks.end(), piece.start,
                                         [](const std::pair<qsizetype, qsizetype>& m, qsizetype v) {
                                             return m.first + m.second <= v;
                                         });
            for (; mark != code_.marks.end() && mark->first < to; ++mark) {
                QTextLayout::FormatRange range;
                range.start = int(std::max(mark->first, piece.start) - piece.start);
                range.length = int(std::min(mark->first + mark->second, to) - std::max(mark->first, piece.start));
                range.format.setForeground(dim);
                dimmed.append(range);
            }
            layout->setFormats(dimmed);
            layout->beginLayout();
            qreal y = 0;
            for (;;) {
                QTextLine line = layout->createLine();
                if (!line.isValid()) break;
                line.setLineWidth(width);
                line.setPosition(QPointF(0, y));
                y += line.height();
            }
            layout->endLayout();
            // Never lower than one line of the font, so blank lines keep their height.
            const int h = std::max(int(std::ceil(y)), int(std::ceil(QFontMetricsF(font()).height())));
            piece.laid = std::move(layout);
            // Tops up to this piece stay; those after it are summed again. If 28 was estimated and
            // 42 is real, total_ grows by 14 and the pieces below move down by 14.
            if (h != heights_[std::size_t(i)]) {
                total_ += h - heights_[std::size_t(i)];
                heights_[std::size_t(i)] = h;
                for (std::size_t k = std::size_t(i) + 1; k < pieces_.size(); ++k) tops_[k] = tops_[k - 1] + heights_[k - 1];
                moved = true;
            }
        }
        // A new range can clamp the scroll value and so enter this method again through
        // valueChanged. That is why it is set only after tops_, heights_ and total_ agree.
        updateRange();
        if (!moved) break;
        // heightForWidth() may rest on total_, which has just changed, so the parent layout has to
        // ask again.
        updateGeometry();
    }
    viewport()->update();
}

// Joins the pieces laid out so far, each with a line feed after it, so a long source line held in
// several pieces comes back on several lines.
QString CodeReader::laidText() const {
    QString out;
    for (const Piece& p : pieces_)
        if (p.laid) out += code_.text.mid(p.start, p.length) + QLatin1Char('\n');
    return out;
}

int CodeReader::laidPieces() const {
    return int(std::count_if(pieces_.begin(), pieces_.end(), [](const Piece& p) { return bool(p.laid); }));
}

// A new width brings new estimates, and a greater height alone can bring more pieces into view;
// layVisible() handles both.
void CodeReader::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    layVisible();
}

// Repaints the viewport instead of shifting its pixels, since paintEvent() works out positions
// from the scroll value.
void CodeReader::scrollContentsBy(int, int) { viewport()->update(); }

// Home, End and Space, with Shift for backwards, act on the scroll bar directly; other keys, such
// as the arrows and the page keys, go to the base class.
void CodeReader::keyPressEvent(QKeyEvent* e) {
    QScrollBar* bar = verticalScrollBar();
    switch (e->key()) {
    case Qt::Key_Home: bar->triggerAction(QAbstractSlider::SliderToMinimum); return;
    case Qt::Key_End: bar->triggerAction(QAbstractSlider::SliderToMaximum); return;
    case Qt::Key_Space:
        bar->triggerAction(e->modifiers() & Qt::ShiftModifier ? QAbstractSlider::SliderPageStepSub
                                                               : QAbstractSlider::SliderPageStepAdd);
        return;
    default: QAbstractScrollArea::keyPressEvent(e);
    }
}

void CodeReader::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setLayoutDirection(Qt::LeftToRight);
    p.setPen(color_);
    const int top = verticalScrollBar()->value();
    const int bottom = top + viewport()->height();
    for (qsizetype i = firstAt(top); i < qsizetype(pieces_.size()) && tops_[std::size_t(i)] <= bottom; ++i) {
        const Piece& piece = pieces_[std::size_t(i)];
        // A piece without a layout is passed over. layVisible() ends in an update, so it is
        // painted once it has one.
        if (piece.laid) piece.laid->draw(&p, QPointF(0, tops_[std::size_t(i)] - top));
    }
}

// ---- DetailWell ---------------------------------------------------------------------

// The dimmed line that says how much the box leaves out.
class MoreLine final : public QWidget {
public:
    explicit MoreLine(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("detailMore"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // A plain field: assigning it neither measures nor repaints, so updateMore() calls
    // updateGeometry() and update() after a change.
    QString text;
    QSize sizeHint() const override {
        const QFontMetricsF m(Style::font(10.5));
        return QSize(int(std::ceil(m.horizontalAdvance(text))), int(std::ceil(m.height())));
    }
    // May shrink to nothing in a narrow box, as paintEvent() elides the text to the width it gets.
    QSize minimumSizeHint() const override { return QSize(0, 0); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(Style::font(10.5));
        p.setPen(Ink::tertiary());
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(p.font()).elidedText(text, Qt::ElideRight, width()));
    }
};

namespace {
// A small text button: "Show all" and "Show less".
class TextToggle final : public QAbstractButton {
public:
    explicit TextToggle(QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("detailToggle"));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        KeyFocus::attach(this, {KeyFocus::rounded(4)});
    }
    QSize sizeHint() const override {
        const QFontMetricsF m(Style::font(10.5, QFont::Medium));
        return QSize(int(std::ceil(m.horizontalAdvance(text()))) + 8, int(std::ceil(m.height())));
    }
    // The footer has the fixed height of one detail line, so the button may be made lower than its
    // own text asks for, but not narrower.
    QSize minimumSizeHint() const override { return QSize(sizeHint().width(), 0); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(Style::font(10.5, QFont::Medium));
        QColor c = Ink::primary();
        if (isDown()) c.setAlphaF(c.alphaF() * 0.6);
        p.setPen(c);
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// Counts characters as a reader sees them, one for each step to the next boundary, until the
// finder returns -1. An "e" followed by a combining accent counts as 1 although it is two QChars.
std::int64_t characterCount(QStringView text) {
    if (text.isEmpty()) return 0;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.constData(), text.size(), nullptr, 0);
    std::int64_t n = 0;
    while (graphemes.toNextBoundary() > 0) ++n;
    return n;
}
}  // namespace

namespace {
// The first `bytes` bytes of a UTF-8 text (fewer, to end on a whole character)
// decoded, with its byte ranges `labels` as ranges of the decoded text.
QString decodeLabelled(const std::string& utf8, std::size_t bytes,
                       const std::vector<std::pair<std::size_t, std::size_t>>& labels, TextRanges& ranges) {
    // A view into utf8, so the long text is not copied before it is decoded.
    const std::string_view text(utf8.data(), utf8PrefixSize(utf8, bytes));
    QString out;
    std::size_t done = 0;
    for (const auto& [start, length] : labels) {
        // Labels have to come in order without overlapping. The first that does not, or that
        // starts past the part kept, ends the loop, and the remaining text is decoded unlabelled.
        if (start < done || start >= text.size()) break;
        const std::size_t end = std::min(start + length, text.size());
        out += QString::fromUtf8(text.data() + done, qsizetype(start - done));
        // Byte ranges and decoded ranges differ as soon as there is a character outside ASCII. In
        // "é[x]" the label at byte 2 of length 3 becomes position 1, length 3, since "é" is two
        // bytes but one QChar.
        const qsizetype from = out.size();
        out += QString::fromUtf8(text.data() + start, qsizetype(end - start));
        ranges.emplace_back(from, out.size() - from);
        done = end;
    }
    out += QString::fromUtf8(text.data() + done, qsizetype(text.size() - done));
    return out;
}
}  // namespace

DetailWell::DetailWell(const QString& text, bool mono, int lines, QWidget* parent) : QWidget(parent), mono_(mono) {
    build(text, {}, mono, lines);
}

DetailWell::DetailWell(const RequestShape::DetailText& detail, std::shared_ptr<const RequestShape::WholeDetail> whole,
                       bool mono, int lines, QWidget* parent)
    : QWidget(parent), mono_(mono), whole_(std::move(whole)) {
    // What any card width can show of the lines, and a little more: a long
    // detail costs what its visible lines cost.
    if (!whole_ && detail.text.size() > blockTextReach(lines)) {
        // A detail handed in whole (not cut where it was read) opens whole too.
        auto own = std::make_shared<RequestShape::WholeDetail>();
        own->text = detail.text;
        own->characters = RozuVadi::Text::characterCount(detail.text);
        own->labels = detail.labels;
        // The text and labels are copied because `detail` is just a reference, and the box may be
        // opened long after the constructor has returned.
        whole_ = std::move(own);
    }
    // With a whole detail at hand the closed box reads its beginning too, so the closed and the
    // opened box show the same text.
    const std::string& from = whole_ ? whole_->text : detail.text;
    characters_ = whole_ ? whole_->characters : -1;  // -1: counted from the text below
    TextRanges labels;
    const QString text = decodeLabelled(from, blockTextReach(lines), whole_ ? whole_->labels : detail.labels, labels);
    build(text, labels, mono, lines);
}

DetailWell::~DetailWell() = default;

void DetailWell::build(const QString& text, const TextRanges& labels, bool mono, int lines) {
    setObjectName(QStringLiteral("detailWell"));
    lines_ = lines;
    source_ = text;
    // No total was handed in, so source_ is taken to be everything there is.
    if (characters_ < 0) characters_ = characterCount(source_);
    code_ = codeText(source_, labels);
    // characters_ counts the whole detail and source_ may hold its beginning alone; a greater
    // total means the text goes on past source_.
    const bool cutShort = characters_ > characterCount(source_);
    if (cutShort && !code_.marks.empty()) {
        // A run that reaches the end of the part read may go on past it: it is
        // left out, not counted short.
        const std::size_t k = code_.marks.size() - 1;
        if (code_.sources[k].first + code_.sources[k].second >= source_.size() - 1) {
            // marks and sources run in parallel, so both lose their last entry together with the
            // text of that run.
            code_.text.truncate(code_.marks[k].first);
            code_.marks.pop_back();
            code_.sources.pop_back();
        }
    }
    const QFont f = mono ? Style::mono(11) : Style::font(11.5);
    label_ = new ClampedText(QString(), f, QColor(255, 255, 255, qRound(0.78 * 255)), lines, this);
    // Set after construction because the constructor takes plain text; this overload brings the
    // marks along.
    label_->setText(code_);
    // How much is hidden depends on the label's size, so the box listens for the label's resize
    // and show events.
    label_->installEventFilter(this);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(11, 8, 11, 8);
    box->setSpacing(0);
    box->addWidget(label_);
    footer_ = new QWidget(this);
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    more_ = new MoreLine(footer_);
    row->addWidget(more_, 1, Qt::AlignVCenter);
    toggle_ = new TextToggle(footer_);
    toggle_->setText(tr("Show all"));
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    connect(toggle_, &QAbstractButton::clicked, this, [this] { setOpen(!isOpen()); });
    // The line takes no more height than a line of the detail would.
    footer_->setFixedHeight(int(QFontMetricsF(f).height()));
    box->addWidget(footer_);
    // Hidden until updateMore() finds that something does not fit.
    footer_->hide();
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// When a Resize event arrives the label already has its new size, so updateMore() can measure with
// it. The event is passed on, not swallowed.
bool DetailWell::eventFilter(QObject* watched, QEvent* e) {
    if (watched == label_ && (e->type() == QEvent::Resize || e->type() == QEvent::Show)) updateMore();
    return QWidget::eventFilter(watched, e);
}

void DetailWell::updateMore() {
    if (isOpen()) return;
    // Starts over each time, because an earlier call may have lowered the label's limit. With
    // lines_ at 6 and a text of 9 lines, the label is cut to 5 and the footer takes the place of
    // the sixth; a text of 6 lines keeps them all. The label does not go below one line.
    hidden_ = 0;
    // A detail that does not fit gives its last line to the line that says so.
    // Its lines decide, not the height an earlier width left the box with: a
    // box that may grow gets the room for them, and one kept shorter (the
    // island's) shows the lines that fit and says how much it leaves out.
    label_->setMaxLines(lines_);
    if (label_->width() > 0 && label_->overLimit()) label_->setMaxLines(std::max(lines_ - 1, 1));
    if (label_->width() > 0 && label_->truncated()) {
        // Two steps of translation: shownEnd() is a position in the label's text, sourceAt() turns
        // it into one in source_, and the characters before that are counted. With 1,200 in all
        // and 340 shown, 860 are hidden. The floor of 1 keeps the footer when text is cut but the
        // counts come out equal.
        const qsizetype shown = code_.sourceAt(label_->shownEnd());
        hidden_ = std::max<std::int64_t>(characters_ - characterCount(QStringView(source_).left(shown)), 1);
    }
    const QString text = moreText();
    // This runs on each resize of the label, so an unchanged text must not ask for another layout.
    if (more_->text != text) {
        more_->text = text;
        more_->updateGeometry();
        more_->update();
    }
    // Once the box has been opened the footer stays, so the toggle remains in reach after closing.
    const bool show = hidden_ > 0 || reader_;
    // isHidden() is the footer's own flag. isVisible() would also be false while a parent is not
    // shown yet, and would mislead this comparison.
    if (footer_->isHidden() == show) footer_->setVisible(show);
}

std::int64_t DetailWell::hiddenCharacters() const { return isOpen() ? 0 : hidden_; }

QString DetailWell::moreText() const {
    const std::int64_t n = hiddenCharacters();
    if (n <= 0) return {};
    return QStringLiteral("\u2026 %1 more %2").arg(groupedCount(n), n == 1 ? tr("character") : tr("characters"));
}

// With omitted characters even the opened box does not hold everything, so the button does not
// promise "all".
QString DetailWell::openText() const { return omitted_ > 0 ? tr("Show more") : tr("Show all"); }

// Takes the number of characters that cannot be shown even when open; a negative one counts as 0.
// The note is created when first needed, then hidden and reused.
void DetailWell::setOmitted(std::int64_t characters) {
    omitted_ = std::max<std::int64_t>(characters, 0);
    if (omitted_ > 0 && !limit_) {
        limit_ = new ClampedText(QString(), Style::font(10.5), Ink::tertiary(), 2, this);
        limit_->setObjectName(QStringLiteral("detailLimit"));
        layout()->addWidget(limit_);
    }
    if (limit_) {
        limit_->setText(limitText());
        limit_->setVisible(omitted_ > 0);
    }
    // While open the button reads "Show less"; setOpen() fetches the new wording when the box
    // closes.
    if (!isOpen()) toggle_->setText(openText());
    toggle_->updateGeometry();
    updateGeometry();
}

QString DetailWell::limitText() const {
    if (omitted_ <= 0) return {};
    return omitted_ == 1 ? tr("\u2026 1 more character Tollbeam cannot show: read it in Claude Code")
                         : tr("\u2026 %1 more characters Tollbeam cannot show: read them in Claude Code")
                               .arg(groupedCount(omitted_));
}

void DetailWell::setOpen(bool open) {
    if (open == isOpen()) return;
    if (open && !reader_) {
        // The whole text, laid out only as it comes into view.
        TextRanges labels;
        // Decoded again from the bytes without a cut, with fresh label ranges, because code_ may
        // cover just the beginning. Without a whole detail, source_ is already complete and code_
        // is used as it is. The reader is kept after closing, so a second opening skips all this.
        const QString whole = whole_ ? decodeLabelled(whole_->text, whole_->text.size(), whole_->labels, labels) : source_;
        reader_ = new CodeReader(whole_ ? codeText(whole, labels) : code_, label_->font(), label_->color(), this);
        // Index 1 puts the reader between the label and the footer.
        static_cast<QVBoxLayout*>(layout())->insertWidget(1, reader_, 1);
    }
    // Set before the visibility changes: showing the label sends an event through eventFilter() to
    // updateMore(), which returns early while the box is open.
    open_ = open;
    label_->setVisible(!open);
    reader_->setVisible(open);
    more_->text = open ? QString() : more_->text;
    toggle_->setText(open ? tr("Show less") : openText());
    toggle_->updateGeometry();
    // An open box takes spare height for its reader; a closed one goes back to the height its
    // lines prefer.
    QSizePolicy policy(QSizePolicy::Expanding, open ? QSizePolicy::Expanding : QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The width may have changed while the box was open and updateMore() did nothing, so the count
    // is taken anew.
    if (!open) updateMore();
    updateGeometry();
    emit openChanged(open);
    if (open && toggle_->hasFocus()) {
        // The keyboard goes on into the text it opened.
        reader_->setFocus(Qt::TabFocusReason);
    }
}

void DetailWell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    p.fillPath(Style::continuousRect(box, radius), QColor(255, 255, 255, qRound(0.06 * 255)));
    // The border stays inside the box: its path is inset by half the stroke.
    const qreal stroke = 0.5;
    QPen pen(Ink::hairline(), stroke);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(Style::continuousRect(box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2), radius - stroke / 2));
}

// ---- TabularText --------------------------------------------------------------

TabularText::TabularText(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), color_(color) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TabularText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QSize TabularText::sizeHint() const {
    const QFontMetricsF m(font_);
    // The width comes from the tabular measure because paintEvent() draws with it; plain font
    // metrics could give a different width and clip the last digits.
    return QSize(int(std::ceil(Style::tabularWidth(text_, font_))), int(std::ceil(m.height())));
}

void TabularText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(color_);
    const QFontMetricsF m(font_);
    // Centres the line in the box: at height 20, with a font height of 14 and an ascent of 11, the
    // baseline is 3 + 11 = 14.
    const qreal baseline = (height() - m.height()) / 2 + m.ascent();
    Style::drawTabular(p, QPointF(0, baseline), text_, font_);
}

// ---- SymbolButton / Pager -------------------------------------------------------

SymbolButton::SymbolButton(const QString& symbol, qreal size, const QColor& color, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), size_(size), color_(color) {
    setCursor(Qt::PointingHandCursor);
    KeyFocus::attach(this, {KeyFocus::rounded(4)});
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Three pixels of room on each side enlarge the area to click: a symbol of 9 gives a button of 15
// by 15.
QSize SymbolButton::sizeHint() const { return QSize(int(std::ceil(size_)) + 6, int(std::ceil(size_)) + 6); }

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = color_;
    // A disabled plain button is drawn faded, as the platform draws its own.
    if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.35);
    else if (isDown()) c.setAlphaF(c.alphaF() * 0.6);
    Icons::paint(p, symbol_, QRectF(rect()), c, size_);
}

// index counts from 0. A click only reports the wanted index through go_; index_, the readout and
// the enabled arrows stay as they were built.
Pager::Pager(int index, int count, std::function<void(int)> go, QWidget* parent)
    : QWidget(parent), index_(index), count_(count), go_(std::move(go)) {
    setObjectName(QStringLiteral("pager"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    // The chevrons are sized by the 9 pt bold symbol font.
    previous_ = new SymbolButton(QStringLiteral("chevron.left"), 9, Ink::secondary(), this);
    previous_->setObjectName(QStringLiteral("pagerPrevious"));
    previous_->setEnabled(index_ != 0);
    auto* text = new TabularText(readout(), Style::font(10), Ink::secondary(), this);
    text->setObjectName(QStringLiteral("pagerReadout"));
    next_ = new SymbolButton(QStringLiteral("chevron.right"), 9, Ink::secondary(), this);
    next_->setObjectName(QStringLiteral("pagerNext"));
    // Off on the last page. With a count of 1 both arrows are off.
    next_->setEnabled(count_ != index_ + 1);
    row->addWidget(previous_, 0, Qt::AlignVCenter);
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addWidget(next_, 0, Qt::AlignVCenter);
    connect(previous_, &QAbstractButton::clicked, this, [this] {
        if (go_) go_(std::max(index_ - 1, 0));
    });
    connect(next_, &QAbstractButton::clicked, this, [this] {
        if (go_) go_(std::min(index_ + 1, count_ - 1));
    });
}

// Shown counting from 1: index 0 of 3 reads "1/3".
QString Pager::readout() const { return tr("%1/%2").arg(index_ + 1).arg(count_); }

// ---- ChipButton / FlowChips -------------------------------------------------------

namespace {
// A chip's label is one line no wider than a card; longer options end in "…".
constexpr qreal kChipTextMax = 440 - 22;
// Bytes of an option that can matter for a chip that wide.
constexpr std::size_t kChipBytes = 4 * 1024;

// labels[i] belongs to options[i]. The selection is looked up by the full option and not by its
// label, which may be shortened, so two long options with the same beginning stay apart.
std::vector<QSizeF> chipSizes(const std::vector<CodeText>& labels, const std::vector<std::string>& options,
                              const std::set<std::string>& selected) {
    std::vector<QSizeF> sizes;
    sizes.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        sizes.emplace_back(ChipButton::idealSize(labels[i].text, selected.count(options[i]) > 0));
    return sizes;
}

// Each option once, in order.
std::vector<std::string> distinct(const std::vector<std::string>& options) {
    std::vector<std::string> out;
    out.reserve(options.size());
    // Holds views into the caller's strings, which outlive this call, so the test for duplicates
    // copies no text.
    std::unordered_set<std::string_view> seen;
    for (const std::string& o : options)
        if (seen.insert(o).second) out.push_back(o);
    return out;
}
}  // namespace

// Cuts the option to 4,096 bytes before converting it, so a very long one costs no more than the
// chip can use.
CodeText ChipButton::label(const std::string& option) {
    CodeText out = codeLine(QString::fromStdString(utf8Prefix(option, kChipBytes)));
    // An option from an agent is laid out as text, never as rich text.
    return out;
}

QFont ChipButton::labelFont(bool chosen) { return Style::font(11.5, chosen ? QFont::DemiBold : QFont::Normal); }

// The 22 and the 10 are the insets of 11 and 5 on each side that paintEvent() takes off again, so
// the two have to change together. A label 600 wide is held at 418, which makes the chip 440.
QSize ChipButton::idealSize(const QString& label, bool chosen) {
    const QFontMetricsF m(labelFont(chosen));
    const qreal w = std::min(m.horizontalAdvance(label), kChipTextMax);
    return QSize(int(std::ceil(w + 22)), int(std::ceil(m.height() + 10)));
}

ChipButton::ChipButton(const CodeText& label, bool chosen, QWidget* parent) : ChipButton(label.text, chosen, parent) {
    marks_ = label.marks;
}

ChipButton::ChipButton(const QString& text, bool chosen, QWidget* parent)
    : QAbstractButton(parent), chosen_(chosen), amount_(chosen ? 1 : 0) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    KeyFocus::attach(this, {KeyFocus::capsule()});
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    press_ = new PressStyle(this);
}

void ChipButton::setChosen(bool chosen, bool animated) {
    if (chosen == chosen_) return;
    chosen_ = chosen;
    // A running fade is stopped where it is, and the next one starts from the amount_ reached, so
    // a quick second click does not make the colour jump.
    if (fade_) fade_->stop();
    const qreal target = chosen ? 1 : 0;
    if (!animated || Style::reduceMotion() || Style::isSnapshot(this)) {
        amount_ = target;
        updateGeometry();
        update();
        return;
    }
    auto* a = new QVariantAnimation(this);
    a->setStartValue(amount_);
    a->setEndValue(target);
    a->setDuration(150);
    a->setEasingCurve(QEasingCurve::OutCubic);
    connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        amount_ = v.toReal();
        update();
    });
    fade_ = a;
    // The size follows chosen_ at once and not the fade, because the label changes weight in one
    // step.
    updateGeometry();
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

QSize ChipButton::sizeHint() const { return idealSize(text(), chosen_); }

// Clicks in the corners outside the rounded shape do not count.
bool ChipButton::hitButton(const QPoint& pos) const { return Style::capsule(QRectF(rect())).contains(pos); }

void ChipButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box = QRectF(rect());
    press_->apply(p, box);
    // Blends each channel linearly: 0 gives the first colour, 1 the second. The fill goes from
    // alpha 23 to 255, so halfway through a fade it is at about 139, while the text moves from the
    // primary ink to black.
    auto mix = [this](const QColor& a, const QColor& b) {
        const qreal t = std::clamp<qreal>(amount_, 0, 1);
        return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                                a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
    };
    p.fillPath(Style::capsule(box), mix(QColor(255, 255, 255, qRound(0.09 * 255)), QColor(255, 255, 255)));
    // An agent's option, laid out left to right as the card's other lines are.
    p.setLayoutDirection(Qt::LeftToRight);
    const QFont font = labelFont(chosen_);
    p.setFont(font);
    p.setPen(mix(Ink::primary(), QColor(0, 0, 0)));
    const QRectF textBox = box.adjusted(11, 5, -11, -5);
    // The half pixel allows for rounding, so a label that was measured to fit does not get an
    // ellipsis.
    const QString shown = QFontMetricsF(font).elidedText(text(), Qt::ElideRight, textBox.width() + 0.5);
    if (marks_.empty()) {
        p.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine, shown);
        return;
    }
    // Marks are drawn dimmed, in the label's own colour.
    QTextLayout layout(shown, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    QColor dim = p.pen().color();
    dim.setAlphaF(dim.alphaF() * 0.45);
    QList<QTextLayout::FormatRange> dimmed;
    for (const auto& [start, length] : marks_) {
        // Eliding may have removed the end of the label: marks past it are dropped, and one that
        // crosses it is clipped. A mark at 10 of length 6 in 13 shown characters gets length 3.
        if (start >= shown.size()) break;
        QTextLayout::FormatRange range;
        range.start = int(start);
        range.length = int(std::min(start + length, shown.size()) - start);
        range.format.setForeground(dim);
        dimmed.append(range);
    }
    layout.setFormats(dimmed);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(textBox.width() + 1);
    layout.endLayout();
    // The layout starts its line at the left, so the label is centred by hand from the width its
    // characters really take.
    const qreal w = line.naturalTextWidth();
    layout.draw(&p, QPointF(textBox.left() + (textBox.width() - w) / 2, textBox.top() + (textBox.height() - line.height()) / 2));
}

FlowChips::FlowChips(const std::vector<std::string>& options, const std::set<std::string>& selected,
                     std::function<void(const std::string&)> toggle, QWidget* parent)
    : QWidget(parent), options_(distinct(options)), selected_(selected), toggle_(std::move(toggle)) {
    // An option listed twice is one choice: it gets one chip.
    setObjectName(QStringLiteral("flowChips"));
    // options_, labels_, sizes_, places_ and chips_ share one index. A null in chips_ is an option
    // whose button has not been made yet; its size and place are known all the same.
    labels_.reserve(options_.size());
    for (const std::string& option : options_) labels_.push_back(ChipButton::label(option));
    sizes_ = chipSizes(labels_, options_, selected_);
    chips_.assign(options_.size(), nullptr);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Before the first layout: the first rows at the width a wrap claims unasked.
    placeAt(int(WrapLayout::unspecifiedWidth));
    build(QRect(0, 0, int(WrapLayout::unspecifiedWidth), eagerHeight));
}

// Goes through the same duplicates, labels and sizes as the widget, so the height agrees with
// heightForWidth() without any chip being created.
int FlowChips::heightFor(const std::vector<std::string>& options, const std::set<std::string>& selected, int width) {
    const std::vector<std::string> shown = distinct(options);
    std::vector<CodeText> labels;
    labels.reserve(shown.size());
    for (const std::string& o : shown) labels.push_back(ChipButton::label(o));
    return int(std::ceil(WrapLayout::sizeThatFits(chipSizes(labels, shown, selected), spacing, width).height()));
}

int FlowChips::heightForWidth(int width) const {
    return int(std::ceil(WrapLayout::sizeThatFits(sizes_, spacing, width).height()));
}

QSize FlowChips::sizeHint() const {
    const QSizeF s = WrapLayout::sizeThatFits(sizes_, spacing, std::nullopt);
    return QSize(int(std::ceil(s.width())), int(std::ceil(s.height())));
}

// The height follows the width; any width is accepted.
QSize FlowChips::minimumSizeHint() const { return QSize(0, 0); }

// Works out the place of each option for a width and moves the chips that exist. The width is
// remembered so that showVisible() can skip this when nothing has changed.
void FlowChips::placeAt(int width) {
    places_ = WrapLayout::placements(sizes_, spacing, QRectF(0, 0, width, 0));
    placedWidth_ = width;
    for (std::size_t i = 0; i < chips_.size(); ++i)
        if (chips_[i]) chips_[i]->setGeometry(QRect(places_[i].toPoint(), sizes_[i].toSize()));
}

void FlowChips::build(const QRect& area) {
    if (area.isEmpty()) return;
    // Rows run top to bottom: start at the first chip whose row can reach the area.
    const qreal tallest = sizes_.empty() ? 0 : sizes_.front().height();
    // The binary search rests on places_ running from top to bottom. For an area that starts at
    // 200 and chips 24 high, chips whose top is above 176 less the spacing are skipped without a
    // look.
    auto first = std::lower_bound(places_.begin(), places_.end(), area.top() - tallest - spacing,
                                  [](const QPointF& p, qreal y) { return p.y() < y; });
    for (auto it = first; it != places_.end(); ++it) {
        const std::size_t i = std::size_t(it - places_.begin());
        const QRect box(it->toPoint(), sizes_[i].toSize());
        if (box.top() > area.bottom()) break;
        // Chips made on an earlier call are kept, so calling this again only fills the gaps.
        if (chips_[i] || !box.intersects(area)) continue;
        auto* chip = new ChipButton(labels_[i], selected_.count(options_[i]) > 0, this);
        chip->setObjectName(QStringLiteral("chip"));
        chip->setGeometry(box);
        // Captures the index, so a click reports the full option and not the label, which may be
        // cut.
        connect(chip, &QAbstractButton::clicked, this, [this, i] {
            if (toggle_) toggle_(options_[i]);
        });
        chips_[i] = chip;
        // A child added to a widget that is already visible stays hidden until it is shown.
        if (isVisible()) chip->show();
    }
}

void FlowChips::showVisible() {
    // Placement goes first, because build() picks the chips by the places in places_.
    if (placedWidth_ != width()) placeAt(width());
    build(visibleArea(this));
}

void FlowChips::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    showVisible();
}

void FlowChips::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    showVisible();
}

// Compares the old with the new selection and measures only the options that changed. Buttons made
// so far are told their state either way; setChosen() ignores one that is the same.
void FlowChips::setSelected(const std::set<std::string>& selected) {
    const std::set<std::string> before = std::exchange(selected_, selected);
    bool resized = false;
    for (std::size_t i = 0; i < options_.size(); ++i) {
        const bool chosen = selected_.count(options_[i]) > 0;
        if (chosen != (before.count(options_[i]) > 0)) {
            // A chosen label is semibold, so its chip may change width.
            const QSizeF size = ChipButton::idealSize(labels_[i].text, chosen);
            resized = resized || size != sizes_[i];
            sizes_[i] = size;
        }
        if (chips_[i]) chips_[i]->setChosen(chosen);
    }
    // With equal sizes the places still hold, and the parent layout is left alone.
    if (!resized) return;
    placeAt(placedWidth_ > 0 ? placedWidth_ : int(WrapLayout::unspecifiedWidth));
    updateGeometry();
}

// Gives the part of w that no ancestor up to its window clips, in w's own coordinates; it is empty
// when w is scrolled out of view.
QRect visibleArea(const QWidget* w) {
    QRect area = w->rect();
    QPoint offset;
    for (const QWidget* at = w; at->parentWidget() && !at->isWindow(); at = at->parentWidget()) {
        // offset is w's position inside the ancestor being tested. Take a w 500 high at y 100 in a
        // content widget that sits at -300 in a viewport 200 high: the offset becomes -200, the
        // viewport covers 200 to 400 of w, and that is what remains.
        offset += at->pos();
        area &= at->parentWidget()->rect().translated(-offset);
    }
    return area;
}

}  // namespace Tollbeam
