/*
 * Shows one chat message as a widget chosen by its kind, and estimates a message's height before a
 * widget exists. A reply row holds a ReplyText, which cuts the Markdown into sections, estimates
 * their heights and lays out those near the view. Text goes from cutMore() into sections; show()
 * makes styled text of a section, layOut() sets its lines and paintEvent() draws them. reveal()
 * corrects estimated heights and returns how far the content above an anchor moved. The reply's
 * string is held by pointer, so it must stay alive, and a change must go through setReply().
 */
#include "Chat/MessageView.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QDesktopServices>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QThreadPool>
#include <QScrollArea>
#include <QTimer>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "Chat/Markdown.hpp"
#include "Controls/Controls.hpp"
#include "Controls/Icons.hpp"
#include "Controls/KeyFocus.hpp"
#include "Controls/OneLine.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/Models.hpp"

namespace Tollbeam {

namespace {

// Counts the height questions put to ReplyText and UserRow, while `extents` counts calls of
// extentOf(). Nothing here sets them back, so the difference between two readings tells what an
// action cost.
std::uint64_t measured = 0;
std::uint64_t extents = 0;

QLabel* symbolLabel(const QString& name, qreal size, const QColor& color) {
    auto* l = new QLabel;
    l->setObjectName(QStringLiteral("symbol.") + name);
    l->setPixmap(Icons::pixmap(name, size, color, 2));
    // The size is rounded up to whole pixels and fixed, so a row's layout neither stretches nor
    // squeezes the symbol. estimateHeight() counts on these widths: 13 for the error symbol, 12
    // for the notice symbol.
    l->setFixedSize(qCeil(size), qCeil(size));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// Works on a copy of the widget's palette, so its other colours stay. Both text roles are set, so
// the colour holds whichever of them the widget draws its text with.
void setTextColor(QWidget* w, const QColor& c) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    w->setPalette(pal);
}

// Text the mouse can select and copy. A click in it gives it the keyboard, so that
// Ctrl+A and Ctrl+C act on it as in any text view; Tab is no way in, and no caret
// shows in a message. A selection looks the same without the focus as with it.
void selectableByMouse(QWidget* w, Qt::TextInteractionFlags more = {}) {
    if (auto* label = qobject_cast<QLabel*>(w)) label->setTextInteractionFlags(Qt::TextSelectableByMouse | more);
    // Set after the interaction flags, because QLabel changes its own focus policy when those
    // flags are set.
    w->setFocusPolicy(Qt::ClickFocus);
    QPalette pal = w->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        pal.setColor(QPalette::Inactive, role, pal.color(QPalette::Active, role));
    w->setPalette(pal);
}

// A label keeps what the mouse selected in it when the keyboard moves on, as a
// reply does, so that Ctrl+C from the reply box still copies it.
class SelectableLabel final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void focusOutEvent(QFocusEvent* e) override {
        // Both are read before the base class handles the event, which may clear the selection. It
        // is put back if there was one and it is gone; selectionStart() is -1 when nothing is
        // selected.
        const int start = selectionStart();
        const qsizetype length = selectedText().size();
        QLabel::focusOutEvent(e);
        if (start >= 0 && length > 0 && !hasSelectedText()) setSelection(start, int(length));
    }
};

// The label has no parent yet: the caller must give it one or put it in a widget's layout. Without
// `selectable` it is an ordinary QLabel that takes no focus and keeps the normal cursor.
QLabel* plainLabel(const std::string& text, const QFont& font, const QColor& color, bool selectable) {
    QLabel* l = selectable ? new SelectableLabel(QString::fromStdString(text)) : new QLabel(QString::fromStdString(text));
    // Text from agents is shown as it is, never as markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setFont(font);
    setTextColor(l, color);
    if (selectable) {
        selectableByMouse(l);
        l->setCursor(Qt::IBeamCursor);
    }
    return l;
}

} // namespace

// MARK: - ReplyText

struct ReplyText::Shown {
    // Offsets count UTF-16 units of `text` with `to` left out, so a link of 4 characters at 10
    // runs from 10 to 14. The links stand in the order of the text, and LinkRef::index counts in
    // that order.
    struct Link {
        int from = 0, to = 0;
        std::string url;
    };
    // One stretch of the text with a layout of its own, which is null until layOut() runs. `y` is
    // counted from the top of the section, not of the reply. A line break between two pieces
    // belongs to neither of them.
    struct Piece {
        int from = 0, to = 0;  // in `text`
        std::unique_ptr<QTextLayout> layout;
        int y = 0, height = 0;
    };
    QString text;               // as shown, without the line break the next section's start stands for
    bool endsWithBreak = false; // that break, which the copied text keeps
    QList<QTextLayout::FormatRange> formats;
    std::vector<Link> links;
    std::vector<Piece> pieces;
    // The width the lines were last set at, -1 before the first time. It is compared with width_
    // before drawing, so lines set for an old width are not painted.
    int laidWidth = -1;
};

// Defined here, where Shown is a complete type: destroying a Section, or moving another into it,
// destroys the Shown it owns.
ReplyText::Section::Section() = default;
ReplyText::Section::~Section() = default;
ReplyText::Section::Section(Section&&) noexcept = default;
ReplyText::Section& ReplyText::Section::operator=(Section&&) noexcept = default;

namespace {

// The most characters laid out as one piece: a line without a place to break costs
// the square of its piece's length, so pieces stay short.
constexpr int pieceChars = 2048;

// Where the paragraph that starts at `from` ends: after its blank line, else at the end.
std::size_t paragraphEnd(std::string_view text, std::size_t from) {
    // The blank line belongs to the paragraph it ends, so paragraphs follow each other without
    // gaps: in "a\n\nb" the first one ends at 3, where "b" starts.
    const std::size_t blank = text.find(Markdown::paragraphBreak, from);
    return blank == std::string_view::npos ? text.size() : blank + Markdown::paragraphBreak.size();
}

// Where a plain run of text from `begin` is cut, at most `limit` bytes on: after a
// line break, else after a space, in the latter half; else before a character.
std::size_t plainCut(std::string_view text, std::size_t begin, std::size_t end, std::size_t limit) {
    if (end - begin <= limit) return end;
    // Searching the latter half alone keeps each part longer than half the limit. With a limit of
    // 8, "abcd efgh ij" is searched from byte 4 to 7; the space at 4 gives a cut at 5, so the next
    // part starts with "efgh".
    const char* window = text.data() + begin + limit / 2;
    if (const void* nl = ::memrchr(window, '\n', limit / 2)) return std::size_t(static_cast<const char*>(nl) - text.data()) + 1;
    if (const void* sp = ::memrchr(window, ' ', limit / 2)) return std::size_t(static_cast<const char*>(sp) - text.data()) + 1;
    // Neither a line break nor a space was found: take the limit, then step back over UTF-8
    // continuation bytes (binary 10xxxxxx) so that no character is split. Stopping at begin + 1
    // keeps the cut moving forward even through bytes that are not valid UTF-8.
    std::size_t cut = begin + limit;
    while (cut > begin + 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// Whether `bytes` hold a character that may start inline markup; a paragraph
// without one shows as typed.
bool mayHoldMarkup(std::string_view bytes) {
    // A table by byte value, built once at the first call, so each byte costs one lookup. A false
    // hit, such as the underscore in snake_case, costs a parse that was not needed but changes
    // nothing that shows.
    static const auto starts = [] {
        std::array<bool, 256> t{};
        for (const unsigned char c : std::string_view("\\`*_[<")) t[c] = true;
        return t;
    }();
    for (const char c : bytes)
        if (starts[static_cast<unsigned char>(c)]) return true;
    return false;
}

// The length of the UTF-8 character whose first byte is `lead`.
std::size_t utf8Length(unsigned char lead) {
    // The byte is not checked. make() calls this on text the parser accepted as valid UTF-8,
    // starting at a lead byte and moving on by whole characters.
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

// A long paragraph's Markdown, taken apart whole: the text as shown, its styled
// runs, and where each of the paragraph's sections begins in it.
struct ReplyText::Styled {
    // A run ends where the next one starts, and the last at the end of `shown`, so the runs must
    // stay in order. `link` is -1 for text outside a link.
    struct Run {
        std::size_t from = 0;  // in `shown`
        bool emphasis = false, strong = false, code = false;
        int link = -1;         // in `links`
    };
    std::string shown;
    std::vector<Run> runs;
    std::vector<std::string> links;
    // Byte offsets into `shown` that never fall: section k shows cuts[k] up to cuts[k + 1]. Two
    // equal neighbours mean a section of which nothing shows, such as one that holds markup alone.
    std::vector<std::size_t> cuts;  // one per section, and the end
    std::vector<bool> linked;       // per section: a link shows in it

    // `bytes` is the paragraph, `sourceCuts` where its sections begin in it (and
    // its end). None when the paragraph does not parse: it shows plain.
    static std::shared_ptr<const Styled> make(std::string_view bytes, const std::vector<std::size_t>& sourceCuts) {
        auto spans = Markdown::parse(bytes);
        if (!spans) return nullptr;
        auto st = std::make_shared<Styled>();
        st->shown.reserve(bytes.size());
        for (Markdown::Span& span : *spans) {
            Run r{st->shown.size(), span.emphasis, span.strong, span.code, -1};
            if (span.link) {
                // A link whose address equals the last one stored reuses that entry, as when a
                // bold word splits one link into several runs.
                if (st->links.empty() || st->links.back() != *span.link) st->links.push_back(*span.link);
                r.link = int(st->links.size()) - 1;
            }
            st->runs.push_back(r);
            st->shown += span.text;
        }
        // What shows is the paragraph with its markup left out, in order: walking
        // both, a character of the paragraph either shows next or is markup. Each
        // section takes what shows of its own bytes.
        const std::string& shown = st->shown;
        // `i` walks the source, `j` the shown text and `k` the cuts. For "a **b** c" with cuts at
        // 0, 4 and 9 the shown text is "a b c": the asterisks match nothing and are passed over, j
        // is 2 when i reaches 4 and 5 at the end, so the sections show "a " and "b c".
        std::size_t j = 0, k = 0;
        for (std::size_t i = 0;; ) {
            // Done before the test for the end, so that the last cut, which equals the paragraph's
            // size, is recorded too.
            while (k < sourceCuts.size() && sourceCuts[k] <= i) {
                st->cuts.push_back(j);
                ++k;
            }
            if (i >= bytes.size()) break;
            const std::size_t n = utf8Length(static_cast<unsigned char>(bytes[i]));
            if (j + n <= shown.size() && bytes.compare(i, n, shown, j, n) == 0) j += n;
            i += n;
        }
        // If some shown text was not met in the source, the walk lost its place and the cuts mean
        // nothing. Giving no result leaves the paragraph plain rather than cut in the wrong
        // places.
        if (j != shown.size() || st->cuts.size() != sourceCuts.size()) return nullptr;
        st->linked.assign(st->cuts.size() - 1, false);
        std::size_t section = 0;
        // Runs and cuts both rise, so `section` never has to go back. A link from 90 to 130 with
        // cuts at 0, 100 and 200 marks sections 0 and 1, because a part of it shows in each.
        for (std::size_t r = 0; r < st->runs.size(); ++r) {
            if (st->runs[r].link < 0) continue;
            const std::size_t from = st->runs[r].from;
            const std::size_t to = r + 1 < st->runs.size() ? st->runs[r + 1].from : shown.size();
            while (section + 1 < st->cuts.size() && st->cuts[section + 1] <= from) ++section;
            for (std::size_t x = section; x + 1 < st->cuts.size() && st->cuts[x] < to; ++x) st->linked[x] = true;
        }
        return st;
    }

    // The runs of section `k`, as spans.
    std::vector<Markdown::Span> slice(std::size_t k) const {
        std::vector<Markdown::Span> out;
        // The search finds the first run that starts after `from`; one step back is the run that
        // covers it. Runs are then trimmed to the section: one from 90 to 130 gives 10 bytes to a
        // section that ends at 100 and 30 to the next.
        const std::size_t from = cuts[k], to = cuts[k + 1];
        auto r = std::upper_bound(runs.begin(), runs.end(), from, [](std::size_t at, const Run& run) { return at < run.from; });
        if (r != runs.begin()) --r;
        for (; r != runs.end() && r->from < to; ++r) {
            const std::size_t end = std::next(r) != runs.end() ? std::next(r)->from : shown.size();
            const std::size_t a = std::max(from, r->from), b = std::min(to, end);
            if (a >= b) continue;
            Markdown::Span span{shown.substr(a, b - a), r->emphasis, r->strong, r->code, std::nullopt};
            if (r->link >= 0) span.link = links[std::size_t(r->link)];
            out.push_back(std::move(span));
        }
        return out;
    }
};

namespace {

// `line` is the distance from one line's top to the next, `character` the average advance of a
// character.
struct Metrics {
    qreal line = 0;
    qreal character = 0;
};

// The average is taken over a sentence of ordinary prose, spaces and digits included, so that a
// length times `character` comes near its real width. layOut() spaces its lines by the same factor
// of 1.18; if the two differed, every estimate would be off by that much.
Metrics metricsOf(const QFont& font) {
    const QFontMetricsF fm(font);
    static const QString sample = QStringLiteral("The quick brown fox jumps over the lazy dog, 0123456789 times.");
    // 3 points between lines at 13.5.
    return {std::ceil(fm.height() * 1.18), fm.horizontalAdvance(sample) / sample.size()};
}

// Takes the larger of two counts: the lines that breaks make, and the length wrapped at the width.
// 1000 bytes at 7 pixels in a width of 700 make 10 lines, but with 12 line breaks the answer is
// 13. The cap of 1e8 keeps the conversion to int in range.
int estimateLines(std::size_t bytes, int newlines, qreal charWidth, int width) {
    const qreal wrapped = std::ceil(qreal(bytes) * charWidth / std::max(1, width));
    return std::max<int>(newlines + 1, int(std::min<qreal>(wrapped, 1e8)));
}

QFont replyFont() { return Style::font(13.5); }

// The reply font's measures for estimates, taken once per screen density.
const Metrics& replyMetrics() {
    // A density of -1 matches no screen, so the first call measures. Later calls measure again
    // when the primary screen's density has changed.
    static Metrics m;
    static qreal density = -1;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal now = screen ? screen->logicalDotsPerInchY() : 0;
    if (now != density) {
        density = now;
        m = metricsOf(replyFont());
    }
    return m;
}

// Whether `bytes` may hold a web link: "http", in any case, right after the '<'
// of an autolink or a bracketed target, or after a link's "](" and blanks. A
// superset of the links the parser finds, searched for by the rare '(' and '<'.
bool mayHoldWebLink(std::string_view bytes) {
    // The size is tested before any byte is read, so `j` may lie past the end. Setting bit 0x20
    // folds capitals to small letters, so "HTTP" passes too.
    const auto web = [&](std::size_t j) {
        return j + 4 <= bytes.size() && (bytes[j] | 0x20) == 'h' && (bytes[j + 1] | 0x20) == 't' &&
               (bytes[j + 2] | 0x20) == 't' && (bytes[j + 3] | 0x20) == 'p';
    };
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    const char* data = bytes.data();
    const std::size_t n = bytes.size();
    for (const void* at = std::memchr(data, '<', n); at;) {
        const std::size_t i = std::size_t(static_cast<const char*>(at) - data);
        if (web(i + 1)) return true;
        at = i + 1 < n ? std::memchr(data + i + 1, '<', n - i - 1) : nullptr;
    }
    for (const void* at = std::memchr(data, '(', n); at;) {
        const std::size_t i = std::size_t(static_cast<const char*>(at) - data);
        // A "(" without a "]" right before it opens no link target, so a remark in brackets is
        // passed over without looking at what it holds.
        if (i > 0 && data[i - 1] == ']') {
            std::size_t j = i + 1;
            while (j < n && blank(data[j])) ++j;
            if (web(j)) return true;  // a bracketed target was found by its '<' above
        }
        at = i + 1 < n ? std::memchr(data + i + 1, '(', n - i - 1) : nullptr;
    }
    return false;
}

// Only web addresses open; the parser already left every other link as text.
void openLink(const std::string& url) {
    // The address is tested again at the moment of opening, whether a click or the keyboard
    // brought it here.
    if (Markdown::isOpenableLink(url)) QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

}  // namespace

ReplyText::ReplyText(const std::string* text, QWidget* parent) : QWidget(parent), font_(replyFont()) {
    setObjectName(QStringLiteral("assistantText"));
    setFont(font_);
    setCursor(Qt::IBeamCursor);
    // Without tracking, moves with no button held would not arrive, and the cursor could not
    // change over a link.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    // The estimated heights of the sections rest on these two; changeEvent() takes them again when
    // the font changes.
    const Metrics m = metricsOf(font_);
    lineHeight_ = m.line;
    charWidth_ = m.character;
    // Tab reaches the links one by one; a click gives the text the keyboard (see syncLinkStop).
    KeyFocus::Options o;
    o.shape = [this](const QWidget&) { return focusedLinkShape(); };
    o.activate = [this] {
        if (const auto url = focusedLink()) openLink(*url);
    };
    // With a link focused, a step goes to the next one in that direction, and the answer is false
    // once there is none. With no link focused, the exit handler decides, if one is set.
    o.step = [this](bool forward) {
        if (!focusLink_) return exit_ && exit_(forward);  // the keyboard came with a click
        const auto next = nextLink(focusLink_, forward);
        if (!next) return false;
        focusLink(*next);
        return true;
    };
    KeyFocus::attach(this, std::move(o));
    setReply(text, false);
}

// The string is kept by pointer, not copied. `goesOn` promises that the new text begins with the
// whole of the old one: the sections that are kept are not compared with it again, so a caller
// that cannot promise this must pass false.
void ReplyText::setReply(const std::string* text, bool goesOn) {
    text_ = text;
    std::size_t from = 0;
    if (goesOn && !sections_.empty()) {
        // What came before the last section is drawn as it was; a long paragraph at
        // the end, or one still being cut, is cut again whole.
        std::size_t keep = sections_.size() - 1;
        if (sections_.back().paragraph >= 0 || (sections_.back().pending && cutTo_ < longEnd_))
            keep = paragraphs_.back().first;
        // With sections 0 to 6, of which 4 to 6 belong to a long paragraph at the end, `keep` is
        // 4: sections 0 to 3 stay, and cutting starts again at the first byte of section 4. A
        // parse still running for a dropped paragraph finds its serial gone and is ignored.
        from = sections_[keep].begin;
        sections_.erase(sections_.begin() + std::ptrdiff_t(keep), sections_.end());
        while (!paragraphs_.empty() && paragraphs_.back().first >= keep) paragraphs_.pop_back();
        if (!sections_.empty()) sections_.back().shown.reset();  // it may end a line differently now
        // The place just after the sections kept. An end of the selection that lay in the dropped
        // part moves back to it, since its section and offset may not exist after the new cut.
        const Pos end{sections_.size(), 0};
        anchor_ = std::min(anchor_, end);
        cursor_ = std::min(cursor_, end);
        // The links of the sections kept are as they were.
        linkScan_ = std::min(linkScan_, sections_.size());
        if (firstLinked_ && *firstLinked_ >= sections_.size()) firstLinked_.reset();
    } else {
        sections_.clear();
        paragraphs_.clear();
        anchor_ = cursor_ = Pos{};
        linkScan_ = 0;
        firstLinked_.reset();
        // When the text goes on, a focused link is left alone here; syncLinkStop() drops it later
        // if its section or index is gone.
        focusLink_.reset();
    }
    cut(from);
    sectionsChanged();
}

// Starts cutting at `from`, which must be the start of a paragraph, with nothing after it cut yet.
// The line breaks of the rest are counted once; cutMore() takes off those of each section it adds,
// so a pending section knows its own count without another search.
void ReplyText::cut(std::size_t from) {
    cutTo_ = from;
    longEnd_ = 0;
    restNewlines_ = countLines(std::string_view(*text_).substr(from));
    cutMore(cutSliceBytes);
    // An empty text still gets one empty section. Other methods rely on there being at least one,
    // as sectionAt() does when it subtracts 1 from their number.
    if (sections_.empty()) sections_.emplace_back();
}

// Cuts about `budget` bytes into sections. The budget is tested between sections, so the last one
// may run past it. If text is left, a pending section stands in for it and the next turn is
// queued, so that the window can answer events between turns.
void ReplyText::cutMore(std::size_t budget) {
    const std::string_view text(*text_);
    if (!sections_.empty() && sections_.back().pending) {
        // The rest stood in as one section: what was at its end stays at the end.
        const std::size_t tail = sections_.size() - 1;
        const Pos end{tail + 1, 0};
        for (Pos* p : {&anchor_, &cursor_})
            if (p->section == tail) *p = Pos{tail, 0};
        const bool anchorAtEnd = anchor_ == end, cursorAtEnd = cursor_ == end;
        sections_.pop_back();
        linkScan_ = std::min(linkScan_, sections_.size());
        // Goes one call deep: with the pending section removed, the inner call goes straight to
        // the cutting below.
        cutMore(budget);
        const Pos now{sections_.size(), 0};
        if (anchorAtEnd) anchor_ = now;
        if (cursorAtEnd) cursor_ = now;
        return;
    }
    // Adds the bytes from `b` to `e` as the next section and moves cutTo_ to its end, so that
    // sections follow each other without gaps. For Markdown, whether a link may show is decided
    // here; for a part of a long paragraph takeStyled() decides it.
    auto add = [&](std::size_t b, std::size_t e, bool markdown) {
        Section s;
        s.begin = b;
        s.end = e;
        s.markdown = markdown;
        s.mayLink = markdown && mayHoldWebLink(text.substr(b, e - b));
        s.newlines = countLines(text.substr(b, e - b));
        restNewlines_ -= s.newlines;
        sections_.push_back(std::move(s));
        cutTo_ = e;
    };
    const std::size_t stop = cutTo_ + budget;
    while (cutTo_ < text.size() && cutTo_ < stop) {
        // longEnd_ lies beyond cutTo_ while a long paragraph is being cut, and keeps its value
        // between calls, so a paragraph larger than the budget goes on from here at the next turn.
        if (cutTo_ < longEnd_) {
            // Inside a long paragraph: cut where a line or a word ends.
            LongParagraph& p = paragraphs_.back();
            const std::size_t c = plainCut(text, cutTo_, longEnd_, sectionBytes);
            // Once markup has been found in one section, the rest of the paragraph need not be
            // searched for it.
            p.markup = p.markup || mayHoldMarkup(text.substr(cutTo_, c - cutTo_));
            add(cutTo_, c, false);
            sections_.back().paragraph = int(paragraphs_.size()) - 1;
            ++p.count;
            if (c == longEnd_) finishParagraph();
            continue;
        }
        std::size_t end = paragraphEnd(text, cutTo_);
        if (end - cutTo_ > markdownLimit) {
            // The paragraph is only recorded here; the next rounds of the loop cut it in the
            // branch above. `first` ties it to its sections by index, and the serial lets a parse
            // result that comes back later find it, or find that it is gone.
            LongParagraph p;
            p.begin = cutTo_;
            p.end = end;
            p.first = sections_.size();
            p.serial = ++serial_;
            paragraphs_.push_back(std::move(p));
            longEnd_ = end;
            continue;
        }
        // Gather the paragraphs that follow while they fit.
        while (end < text.size()) {
            // The size is tested before `end` moves, so a section holds whole paragraphs. If
            // sectionBytes were 100, paragraphs of 40, 50 and 30 bytes would give one section of
            // 90 and leave the third to the next.
            const std::size_t next = paragraphEnd(text, end);
            if (next - cutTo_ > sectionBytes) break;
            end = next;
        }
        add(cutTo_, end, true);
    }
    if (cutTo_ < text.size()) {
        // The rest stands in as one section, estimated, until its turn comes.
        Section s;
        s.begin = cutTo_;
        s.end = text.size();
        s.newlines = restNewlines_;
        s.pending = true;
        sections_.push_back(std::move(s));
        scheduleCut();
    }
}

void ReplyText::finishParagraph() {
    LongParagraph& p = paragraphs_.back();
    // Cleared before style() is called: style() refuses the last paragraph while longEnd_ is above
    // 0, and the paragraph would stay plain.
    longEnd_ = 0;
    if (!p.markup) {
        p.state = LongParagraph::State::done;
        return;
    }
    // Taken apart now, so that what is copied and reached by Tab is what shows.
    style(p);
}

// The sections' heights and links are to be worked out again, and the
// row above follows the new height.
void ReplyText::sectionsChanged() {
    // The old heights are dropped before anyone is told, so that a listener to grew() that asks
    // for the height gets the new one.
    topsValid_ = false;
    estimates_.clear();
    syncLinkStop();
    updateGeometry();
    update();
    Q_EMIT grew();
}

void ReplyText::scheduleCut() {
    if (cutQueued_) return;
    cutQueued_ = true;
    QMetaObject::invokeMethod(this, [this] {
        // Cleared before cutting, because cutMore() queues the next turn itself when text is left;
        // with the flag still set that turn would be lost and the cutting would stop.
        cutQueued_ = false;
        // A new text may have been set between the queuing and this call, so whether anything is
        // pending is asked again.
        if (sections_.empty() || !sections_.back().pending) return;
        cutMore(cutSliceBytes);
        sectionsChanged();
    }, Qt::QueuedConnection);
}

void ReplyText::style(LongParagraph& p) {
    // A paragraph goes through here once: any state but unstyled means it is done or on its way.
    // One still being cut is refused, because make() needs the start of each of its sections.
    if (p.state != LongParagraph::State::unstyled || (longEnd_ > 0 && &p == &paragraphs_.back())) return;
    if (p.end - p.begin > styleLimit) {
        p.state = LongParagraph::State::done;
        return;
    }
    const std::string_view bytes = std::string_view(*text_).substr(p.begin, p.end - p.begin);
    std::vector<std::size_t> cuts;
    cuts.reserve(p.count + 1);
    // The starts are counted from the start of the paragraph, with its length as the last entry:
    // sections at 5000 and 7000 in a paragraph that ends at 8500 give 0, 2000 and 3500.
    for (std::size_t i = p.first; i < p.first + p.count; ++i) cuts.push_back(sections_[i].begin - p.begin);
    cuts.push_back(p.end - p.begin);
    // Taken apart aside, so the window keeps answering (markup as dense as words
    // costs the parser much more than plain text); it shows plain until then.
    p.state = LongParagraph::State::aside;
    QPointer<ReplyText> self(this);
    // The worker gets its own copy of the bytes and the cuts, since the text and the sections may
    // change while it runs. The result is posted to the application object because this widget may
    // be gone by then; `self` is tested in the posted call, on the application's thread.
    QThreadPool::globalInstance()->start([self, serial = p.serial, bytes = std::string(bytes), cuts = std::move(cuts)] {
        std::shared_ptr<const Styled> styled = Styled::make(bytes, cuts);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, serial, styled = std::move(styled)]() mutable {
                if (self) self->takeStyled(serial, std::move(styled));
            },
            Qt::QueuedConnection);
    });
}

void ReplyText::takeStyled(std::uint64_t serial, std::shared_ptr<const Styled> styled) {
    const auto p = std::find_if(paragraphs_.begin(), paragraphs_.end(),
                                [serial](const LongParagraph& q) { return q.serial == serial; });
    // Cut again or replaced since: its result is of no use.
    if (p == paragraphs_.end() || p->state != LongParagraph::State::aside) return;
    // Set even when there is no result, so that a paragraph that does not parse stays plain and is
    // not tried again.
    p->state = LongParagraph::State::done;
    p->styled = std::move(styled);
    if (!p->styled) return;
    // With the markup left out, each section's text is another one than before, so its text,
    // layout and height are dropped. A height of -1 brings the estimate back until layOut() runs.
    for (std::size_t k = 0; k < p->count; ++k) {
        Section& s = sections_[p->first + k];
        s.mayLink = p->styled->linked[k];
        s.shown.reset();
        s.height = -1;
        // What was selected in it was counted in the text as typed.
        for (Pos* at : {&anchor_, &cursor_})
            if (at->section == p->first + k) at->offset = 0;
    }
    if (focusLink_ && focusLink_->section >= p->first && focusLink_->section < p->first + p->count) focusLink_.reset();
    // These sections may show links now, so the search goes back to the first of them if it had
    // passed it. A first link known in a later section is forgotten, as one may now come before
    // it; one in an earlier section still holds.
    linkScan_ = std::min(linkScan_, p->first);
    if (firstLinked_ && *firstLinked_ > p->first) firstLinked_.reset();
    sectionsChanged();
}

std::size_t ReplyText::stylingAside() const {
    return std::size_t(std::count_if(paragraphs_.begin(), paragraphs_.end(),
                                     [](const LongParagraph& p) { return p.state == LongParagraph::State::aside; }));
}

int ReplyText::estimate(const Section& s, int width) const {
    // A section whose last line break the next section's start stands for shows one line less.
    int newlines = s.newlines;
    // The last section is told apart by its address, so `s` must be an element of sections_ and
    // not a copy of one.
    if (newlines > 0 && s.end > s.begin && (*text_)[s.end - 1] == '\n' && &s != &sections_.back()) --newlines;
    return int(std::ceil(estimateLines(s.end - s.begin, newlines, charWidth_, width) * lineHeight_));
}

int ReplyText::estimateHeight(std::size_t bytes, int newlines, int width) {
    // From the length and the line breaks alone, and a line for each section's end:
    // cheap, and close to what the view estimates once it is built.
    const Metrics& m = replyMetrics();
    const qreal lines = estimateLines(bytes, newlines, m.character, width) + qreal(bytes / sectionBytes);
    return int(std::min<qreal>(std::ceil(lines * m.line), QWIDGETSIZE_MAX));
}

int ReplyText::countLines(std::string_view text) {
    // Line breaks are rare next to the other bytes: memchr leaps between them.
    int n = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    // memchr gives null after the last break, which ends the loop; testing `at` against the end
    // first keeps it from being called with nothing left. "a\nb\n" counts 2.
    while (at < end && (at = static_cast<const char*>(std::memchr(at, '\n', std::size_t(end - at))))) {
        ++n;
        ++at;
    }
    return n;
}

// The measured height if there is one, else the estimate. syncWidth() sets the measured ones back
// to -1 when the width changes, so a height from another width does not get in.
int ReplyText::sectionHeight(std::size_t i) const {
    const Section& s = sections_[i];
    return s.height >= 0 ? s.height : estimate(s, width_);
}

// tops_[i] is where section i starts, and one more entry at the end is the height of the whole:
// heights of 40, 60 and 20 give 0, 40, 100 and 120. A start at `from` trusts the entries up to it,
// so without valid tops it begins at 0. The sums are made in 64 bits and capped at the largest
// size Qt gives a widget.
void ReplyText::updateTops(std::size_t from) const {
    if (!topsValid_) from = 0;
    tops_.resize(sections_.size() + 1);
    if (from == 0) tops_[0] = 0;
    for (std::size_t i = from; i < sections_.size(); ++i)
        tops_[i + 1] = int(std::min<qint64>(qint64(tops_[i]) + sectionHeight(i), QWIDGETSIZE_MAX));
    topsValid_ = true;
}

int ReplyText::heightForWidth(int w) const {
    ++measured;
    // At the width in use the answer is the sum of the sections, measured where they have been
    // laid out. At any other width it is estimated without laying anything out, and up to 8
    // answers are kept, so that a layout trying widths in turn stays cheap.
    if (w == width_ && width_ > 0) {
        if (!topsValid_) updateTops();
        return tops_.back();
    }
    if (const auto known = estimates_.find(w); known != estimates_.end()) return known->second;
    if (estimates_.size() >= 8) estimates_.clear();
    qint64 h = 0;
    for (const Section& s : sections_) h += estimate(s, w);
    return estimates_[w] = int(std::min<qint64>(h, QWIDGETSIZE_MAX));
}

// Before the widget has a width, 400 stands in for it.
QSize ReplyText::sizeHint() const { return QSize(400, heightForWidth(width() > 0 ? width() : 400)); }

std::vector<Markdown::Span> ReplyText::spansOf(std::size_t i) const {
    const Section& s = sections_[i];
    const std::string_view bytes = std::string_view(*text_).substr(s.begin, s.end - s.begin);
    if (s.markdown) return Markdown::render(bytes);
    if (s.paragraph >= 0) {
        const LongParagraph& p = paragraphs_[std::size_t(s.paragraph)];
        if (p.styled) return p.styled->slice(i - p.first);
    }
    // Going through QString puts replacement characters in the place of invalid UTF-8, so the span
    // holds the same text that show() puts on the screen.
    return {Markdown::Span{QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toStdString()}};
}

QString ReplyText::shownText(std::size_t i) const {
    const Section& s = sections_[i];
    // The shown text of a pending section is blank, so it is passed over here and the bytes are
    // used instead. What is copied before the cutting is done thus still holds the rest of the
    // reply.
    if (s.shown && !s.pending) return s.shown->endsWithBreak ? s.shown->text + QLatin1Char('\n') : s.shown->text;
    const std::string_view bytes = std::string_view(*text_).substr(s.begin, s.end - s.begin);
    const Styled* styled = s.paragraph >= 0 ? paragraphs_[std::size_t(s.paragraph)].styled.get() : nullptr;
    if (styled) {
        const std::size_t k = i - paragraphs_[std::size_t(s.paragraph)].first;
        return QString::fromUtf8(styled->shown.data() + styled->cuts[k], qsizetype(styled->cuts[k + 1] - styled->cuts[k]));
    }
    if (!s.markdown) return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    QString out;
    for (const Markdown::Span& span : Markdown::render(bytes)) out += QString::fromStdString(span.text);
    return out;
}

void ReplyText::show(std::size_t i) {
    Section& s = sections_[i];
    if (s.shown) return;
    auto shown = std::make_unique<Shown>();
    const std::string_view bytes = std::string_view(*text_).substr(s.begin, s.end - s.begin);
    // This includes a part of a long paragraph whose styled text has not arrived or will not come.
    // When it arrives, takeStyled() drops the text made here, so it is made again with its styles.
    const bool plain = !s.markdown && (s.paragraph < 0 || !paragraphs_[std::size_t(s.paragraph)].styled);
    if (s.pending) {
        // Not cut yet: nothing shows until its turn comes.
    } else if (plain) {
        shown->text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    } else {
        const QString code = Style::mono(13).family();
        for (const Markdown::Span& span : spansOf(i)) {
            const int from = int(shown->text.size());
            shown->text += QString::fromStdString(span.text);
            // Lengths are counted in the QString and not in bytes: "é" is two bytes in the span
            // but one unit here, and formats and links are counted in these units.
            const int length = int(shown->text.size()) - from;
            if (length == 0 || (!span.emphasis && !span.strong && !span.code && !span.link)) continue;
            QTextCharFormat f;
            if (span.emphasis) f.setFontItalic(true);
            if (span.strong) f.setFontWeight(QFont::Bold);
            if (span.code) f.setFontFamilies(QStringList{code});
            if (span.link) {
                f.setForeground(Ink::cold());
                f.setFontUnderline(true);
                // One link styled in parts is still one link.
                if (!shown->links.empty() && shown->links.back().to == from && shown->links.back().url == *span.link)
                    shown->links.back().to = from + length;
                else shown->links.push_back({from, from + length, *span.link});
            }
            shown->formats.push_back({from, length, f});
        }
    }
    // The next section starts on a line of its own, so a break kept here would show as an empty
    // line too many. This depends on whether a section follows, which is why setReply() drops the
    // text of the section before the place it cuts from.
    if (i + 1 < sections_.size() && shown->text.endsWith(QLatin1Char('\n'))) {
        shown->text.chop(1);
        shown->endsWithBreak = true;
    }
    // Pieces: cut after a line break, else after a space, else between characters.
    const QString& t = shown->text;
    const int n = int(t.size());
    for (int from = 0;;) {
        // 5000 characters without a break or a space give pieces from 0 to 2048, 2048 to 4096 and
        // 4096 to 5000. An empty text still gets one piece, so the section has the height of one
        // line.
        if (n - from <= pieceChars) {
            shown->pieces.push_back({from, n, nullptr, 0, 0});
            break;
        }
        const int limit = from + pieceChars;
        int cut = int(t.lastIndexOf(QLatin1Char('\n'), limit - 1));
        // The piece ends before the line break and the next starts after it, since a new piece
        // starts on a new line anyway. A break in the first half is not used, so that the pieces
        // do not become many and short.
        if (cut > from + pieceChars / 2) {
            shown->pieces.push_back({from, cut, nullptr, 0, 0});
            from = cut + 1;
            continue;
        }
        cut = int(t.lastIndexOf(QLatin1Char(' '), limit - 1));
        // The space stays at the end of the piece before it, so that no character falls between
        // the two and offsets stay whole.
        if (cut > from + pieceChars / 2) cut += 1;
        else {
            cut = limit;
            // A character outside the basic plane takes two units; stepping back one keeps both of
            // them in the next piece.
            if (t.at(cut - 1).isHighSurrogate()) --cut;
        }
        shown->pieces.push_back({from, cut, nullptr, 0, 0});
        from = cut;
    }
    s.shown = std::move(shown);
}

void ReplyText::layOut(std::size_t i) {
    show(i);
    Section& s = sections_[i];
    Shown& sh = *s.shown;
    if (sh.laidWidth == width_ && s.height >= 0) return;
    // A pending section draws nothing but takes up its estimated height, so the scroll range
    // already allows for the text to come.
    if (s.pending) {
        sh.laidWidth = width_;
        s.height = estimate(s, width_);
        return;
    }
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    int y = 0;
    for (Shown::Piece& piece : sh.pieces) {
        QString text = sh.text.mid(piece.from, piece.to - piece.from);
        // QTextLayout starts a new line at a line separator, not at '\n'. One unit replaces one,
        // so offsets in the layout still fit those in the text.
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        piece.layout = std::make_unique<QTextLayout>(text, font_);
        piece.layout->setTextOption(option);
        QList<QTextLayout::FormatRange> formats;
        for (const auto& f : sh.formats) {
            // Formats are counted in the section's text, but a layout wants them counted in its
            // own: bold from 2000 to 2100 becomes 0 to 52 in the piece that starts at 2048, and
            // 2000 to 2048 in the one before it.
            const int a = std::max(f.start, piece.from), b = std::min(f.start + f.length, piece.to);
            if (a < b) formats.push_back({a - piece.from, b - a, f.format});
        }
        piece.layout->setFormats(formats);
        piece.layout->setCacheEnabled(true);
        piece.layout->beginLayout();
        qreal ly = 0;
        for (QTextLine line = piece.layout->createLine(); line.isValid(); line = piece.layout->createLine()) {
            line.setLineWidth(std::max(1, width_));
            line.setPosition(QPointF(0, ly));
            // A line takes at least the usual height, so lines stay evenly spaced; one with taller
            // glyphs takes its own height with the same spacing instead of running into the next.
            ly += std::max(lineHeight_, std::ceil(line.height() * 1.18));
        }
        piece.layout->endLayout();
        piece.y = y;
        piece.height = std::max(int(std::ceil(ly)), int(lineHeight_));
        y += piece.height;
    }
    sh.laidWidth = width_;
    s.height = y;
}

std::size_t ReplyText::laidOutCount() const {
    return std::size_t(std::count_if(sections_.begin(), sections_.end(),
                                     [this](const Section& s) { return s.shown && s.shown->laidWidth == width_; }));
}

std::size_t ReplyText::sectionAt(int y) const {
    if (!topsValid_) updateTops();
    // Finds the last section that starts at or above `y`. With tops of 0, 40, 100 and 120, 40
    // gives section 1; -5 and 500 are clamped to sections 0 and 2.
    const auto it = std::upper_bound(tops_.begin(), tops_.end(), y);
    const std::size_t i = it == tops_.begin() ? 0 : std::size_t(it - tops_.begin()) - 1;
    return std::min(i, sections_.size() - 1);
}

void ReplyText::syncWidth() {
    // Callers run this before they use width_, so that they need not wait for a resize event.
    // Measured heights are dropped, while lines already set stay until layOut() sees that their
    // width differs. The estimates are stored by width and need no clearing.
    if (width() == width_) return;
    width_ = width();
    for (Section& s : sections_) s.height = -1;
    topsValid_ = false;
}

// Lays out the sections between `top` and `bottom` and returns how far the content at `anchor`
// moved, for the caller to scroll by. If a section that starts above the anchor was estimated at
// 200 and comes out at 260, the answer is 60; changes in sections that start at or below it are
// left out.
int ReplyText::reveal(int top, int bottom, int anchor) {
    syncWidth();
    if (width_ <= 0 || sections_.empty()) return 0;
    if (!topsValid_) updateTops();
    int shift = 0;
    bool changed = false;
    for (std::size_t i = sectionAt(std::max(0, top)); i < sections_.size() && tops_[i] < bottom; ++i) {
        Section& s = sections_[i];
        if (s.height >= 0 && s.shown && s.shown->laidWidth == width_) continue;
        const int before = sectionHeight(i);
        layOut(i);
        const int delta = s.height - before;
        if (delta == 0) continue;
        if (tops_[i] < anchor) shift += delta;
        changed = true;
        // Moves the sections below at once, because the loop's test reads the next one's top: a
        // section that comes out shorter than estimated brings others into the range, and they
        // have to be laid out in the same pass.
        updateTops(i);
    }
    // Sections far from the view let go of their text and layout; their height stays known.
    const int span = 2 * std::max(bottom - top, 600);
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        Section& s = sections_[i];
        if (s.shown && (tops_[i + 1] < top - span || tops_[i] > bottom + span)) {
            const Pos first{i, 0}, after{i + 1, 0};
            // True when the selection overlaps the section, so that the text its offsets count in
            // stays: a selection from {2, 5} to {4, 3} keeps sections 2, 3 and 4.
            const bool selected = std::max(anchor_, cursor_) > first && std::min(anchor_, cursor_) < after;
            if (!selected) s.shown.reset();
        }
    }
    if (changed) {
        estimates_.clear();
        updateGeometry();
        update();
        Q_EMIT grew();
    }
    return shift;
}

ReplyText::Place ReplyText::placeAt(int y) const {
    if (sections_.empty() || width_ <= 0) return {};
    const std::size_t i = sectionAt(y);
    const int h = sectionHeight(i);
    // A place is a section and a share of its height, so it outlives a change of width or font. In
    // a section at 100 that is 200 tall, 150 gives 0.25; if the section later starts at 140 and is
    // 320 tall, yOf() gives 220.
    return {i, h > 0 ? std::clamp(qreal(y - tops_[i]) / h, 0.0, 1.0) : 0.0};
}

int ReplyText::yOf(const Place& place) {
    syncWidth();
    if (sections_.empty() || width_ <= 0) return 0;
    const std::size_t i = std::min(place.section, sections_.size() - 1);
    if (!topsValid_) updateTops();
    const int before = sectionHeight(i);
    // Laid out first, so that the share is taken of the section's real height. The sections above
    // it may still stand at their estimates.
    layOut(i);
    if (sections_[i].height != before) {
        updateTops(i);
        estimates_.clear();
        updateGeometry();
    }
    return tops_[i] + int(std::lround(place.fraction * sectionHeight(i)));
}

void ReplyText::resizeEvent(QResizeEvent*) { syncWidth(); }

void ReplyText::changeEvent(QEvent* e) {
    if (e->type() == QEvent::FontChange) {
        font_ = font();
        const Metrics m = metricsOf(font_);
        lineHeight_ = m.line;
        charWidth_ = m.character;
        // The texts go along with the heights, because their layouts and formats were made with
        // the old fonts.
        for (Section& s : sections_) {
            s.height = -1;
            s.shown.reset();
        }
        topsValid_ = false;
        estimates_.clear();
        updateGeometry();
    }
    QWidget::changeEvent(e);
}

void ReplyText::paintEvent(QPaintEvent* e) {
    const QRect r = e->rect();
    const int before = topsValid_ ? tops_.back() : -1;
    // Lays out whatever in the painted area no call of reveal() has reached yet. The shift cannot
    // be used while painting; if the total height came out different, the layout is told at the
    // end.
    reveal(r.top(), r.bottom() + 1, r.top());
    QPainter p(this);
    p.setPen(Ink::primary());
    const Pos a = std::min(anchor_, cursor_), b = std::max(anchor_, cursor_);
    QTextCharFormat highlight;
    highlight.setBackground(palette().brush(QPalette::Active, QPalette::Highlight));
    highlight.setForeground(palette().brush(QPalette::Active, QPalette::HighlightedText));
    for (std::size_t i = sectionAt(r.top()); i < sections_.size() && tops_[i] <= r.bottom(); ++i) {
        const Section& s = sections_[i];
        if (!s.shown || s.shown->laidWidth != width_) continue;
        // What of this section is selected, in its text.
        int selFrom = 0, selTo = 0;
        // A selection from {1, 5} to {3, 2} covers section 1 from 5 to its end, the whole of
        // section 2 and the first 2 characters of section 3. The one added past the end stands for
        // the line break and is trimmed off by each piece below.
        if (a != b && a.section <= i && b.section >= i) {
            selFrom = a.section == i ? a.offset : 0;
            selTo = b.section == i ? b.offset : int(s.shown->text.size()) + 1;
        }
        for (const Shown::Piece& piece : s.shown->pieces) {
            const int y = tops_[i] + piece.y;
            if (y > r.bottom() || y + piece.height < r.top() || !piece.layout) continue;
            QList<QTextLayout::FormatRange> selections;
            const int from = std::max(selFrom, piece.from), to = std::min(selTo, piece.to);
            if (from < to) selections.push_back({from - piece.from, to - from, highlight});
            piece.layout->draw(&p, QPointF(0, y), selections, QRectF(r));
        }
    }
    if (before >= 0 && tops_.back() != before) updateGeometry();
}

// Turns a point into a place in the text: above it the very start, below it the end. It lays out
// the section it lands in, since lines are needed to find a character.
ReplyText::Pos ReplyText::hit(QPoint point) {
    if (point.y() < 0) return Pos{};
    if (!topsValid_) updateTops();
    if (point.y() >= tops_.back()) {
        const std::size_t last = sections_.size() - 1;
        // A pending section has no lines to hit. The place past the last section stands for the
        // end of the text, and cutMore() keeps it at the end when the rest is cut.
        if (sections_[last].pending) return Pos{last + 1, 0};
        layOut(last);
        return Pos{last, int(sections_[last].shown->text.size())};
    }
    const std::size_t i = sectionAt(point.y());
    if (sections_[i].pending) return Pos{i, 0};
    layOut(i);
    const Shown& sh = *sections_[i].shown;
    const int y = point.y() - tops_[i];
    for (const Shown::Piece& piece : sh.pieces) {
        // The last piece also takes a point below its own end, so a point that falls short of
        // every other piece still lands in the text.
        if (y >= piece.y + piece.height && &piece != &sh.pieces.back()) continue;
        const QTextLayout& l = *piece.layout;
        for (int k = 0; k < l.lineCount(); ++k) {
            const QTextLine line = l.lineAt(k);
            // A line reaches down to the top of the next one, so a point in the space between two
            // lines belongs to the upper one.
            if (k + 1 < l.lineCount() && y - piece.y >= l.lineAt(k + 1).y()) continue;
            return Pos{i, piece.from + line.xToCursor(point.x())};
        }
        return Pos{i, piece.from};
    }
    return Pos{i, 0};
}

std::optional<std::string> ReplyText::linkAt(Pos p) const {
    const Section& s = sections_[std::min(p.section, sections_.size() - 1)];
    // A place past the last section is looked up in the last one. Link ranges are known for a
    // section whose text is made; without it the answer is no link.
    if (!s.shown) return std::nullopt;
    for (const Shown::Link& link : s.shown->links)
        if (p.offset >= link.from && p.offset < link.to) return link.url;
    return std::nullopt;
}

QString ReplyText::selectedText() const {
    const Pos a = std::min(anchor_, cursor_), b = std::max(anchor_, cursor_);
    if (a == b || sections_.empty()) return {};
    QString out;
    const std::size_t last = std::min(b.section, sections_.size() - 1);
    // Room for the source bytes of the sections touched, which saves the string from growing step
    // by step, capped at 2^30 so that a huge reply does not claim it all at once.
    out.reserve(qsizetype(std::min<std::size_t>(sections_[last].end - sections_[std::min(a.section, last)].begin, 1u << 30)));
    for (std::size_t i = a.section; i <= b.section && i < sections_.size(); ++i) {
        // Asks for the text without making the section shown, so copying a long reply lays nothing
        // out. With the end at {size, 0}, as selectAll() sets it, each section from the start of
        // the selection on is taken to its end.
        const QString t = shownText(i);
        const int from = i == a.section ? a.offset : 0;
        const int to = i == b.section ? std::min(b.offset, int(t.size())) : int(t.size());
        if (from < to) out += QStringView(t).mid(from, to - from);
    }
    return out;
}

QString ReplyText::text() const {
    QString out;
    if (!sections_.empty()) out.reserve(qsizetype(std::min<std::size_t>(sections_.back().end, 1u << 30)));
    for (std::size_t i = 0; i < sections_.size(); ++i) out += shownText(i);
    return out;
}

// `offset` counts in the text that text() returns, breaks between sections included. With sections
// of 10 and 20 characters, 14 is character 4 of the second. Unstyled text and an offset past the
// end give an empty format.
QTextCharFormat ReplyText::formatAt(int offset) {
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        const int length = int(shownText(i).size());
        if (offset >= length) {
            offset -= length;
            continue;
        }
        show(i);
        for (const auto& f : sections_[i].shown->formats)
            if (offset >= f.start && offset < f.start + f.length) return f.format;
        break;
    }
    return {};
}

void ReplyText::selectAll() {
    // To the end, past the last section: nothing of the text is turned into what
    // shows for it.
    anchor_ = Pos{};
    cursor_ = Pos{sections_.size(), 0};
    update();
}

void ReplyText::clearSelection() {
    if (anchor_ == cursor_) return;
    anchor_ = cursor_;
    update();
}

void ReplyText::copyToSelectionClipboard() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Platforms without a selection clipboard answer false here, and the ordinary clipboard is
    // left as it was.
    if (hasSelection() && clipboard->supportsSelection()) clipboard->setText(selectedText(), QClipboard::Selection);
}

void ReplyText::mousePressEvent(QMouseEvent* e) {
    // Sent for any button and before the selection changes, so that MessageView can pass it on as
    // selecting() first.
    Q_EMIT pressed();
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    const Pos p = hit(e->position().toPoint());
    // With Shift the anchor stays and the other end moves, which stretches or shrinks the
    // selection already there.
    if (e->modifiers() & Qt::ShiftModifier) cursor_ = p;
    else anchor_ = cursor_ = p;
    dragging_ = true;
    pressPoint_ = e->position().toPoint();
    update();
}

void ReplyText::mouseMoveEvent(QMouseEvent* e) {
    const QPoint point = e->position().toPoint();
    if (dragging_) {
        // A drag may leave the widget. The height is held inside it, so the selection follows to
        // the first or last line there instead of jumping to the start or end of the whole text.
        cursor_ = hit(QPoint(point.x(), std::clamp(point.y(), 0, std::max(0, height() - 1))));
        update();
        return;
    }
    setCursor(linkAt(hit(point)) ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void ReplyText::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !dragging_) return QWidget::mouseReleaseEvent(e);
    dragging_ = false;
    // Nothing selected and less than 4 pixels of movement is a click, which opens the link it
    // landed on. Anything else was a drag, and its selection is copied.
    if (anchor_ == cursor_ && (e->position().toPoint() - pressPoint_).manhattanLength() < 4) {
        if (const auto link = linkAt(cursor_)) openLink(*link);
        return;
    }
    copyToSelectionClipboard();
}

void ReplyText::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const Pos p = hit(e->position().toPoint());
    if (p.section >= sections_.size()) return;  // below what is cut yet
    const QString t = shownText(p.section);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, t);
    // In "one two" an offset of 4 is the start of a word and is kept; at 5 the boundary before it
    // is 4 as well, and the next one is 7. Looking for a boundary moves the finder, so the
    // position is set again before the end is searched. -1 means there was none, and the end of
    // the text is used.
    words.setPosition(std::min(p.offset, int(t.size())));
    const int from = words.isAtBoundary() && words.boundaryReasons() & QTextBoundaryFinder::StartOfItem
                         ? int(words.position())
                         : int(words.toPreviousBoundary());
    words.setPosition(std::min(p.offset, int(t.size())));
    const int to = int(words.toNextBoundary());
    anchor_ = Pos{p.section, std::max(0, from)};
    cursor_ = Pos{p.section, to < 0 ? int(t.size()) : to};
    // The release that follows then finds no drag under way, so it neither opens a link nor copies
    // again.
    dragging_ = false;
    update();
    copyToSelectionClipboard();
}

void ReplyText::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    QAction* copy = menu.addAction(QStringLiteral("Copy"));
    copy->setEnabled(hasSelection());
    connect(copy, &QAction::triggered, this, [this] { QGuiApplication::clipboard()->setText(selectedText()); });
    QAction* all = menu.addAction(QStringLiteral("Select All"));
    connect(all, &QAction::triggered, this, [this] { selectAll(); });
    menu.exec(e->globalPos());
}

// MARK: Links by keyboard

int ReplyText::linkCount(std::size_t i) {
    // mayLink is the cheap test made while cutting, so sections that fail it are not parsed at
    // all. One that passes may still turn out to have no link.
    if (i >= sections_.size() || !sections_[i].mayLink) return 0;
    const bool wasShown = sections_[i].shown != nullptr;
    show(i);
    const int n = int(sections_[i].shown->links.size());
    // Searched, not shown: the text goes again until the list shows it.
    if (!wasShown && (!focusLink_ || focusLink_->section != i)) sections_[i].shown.reset();
    return n;
}

// Without `from` this gives the first link going forward or the last going back, and nothing where
// there is none left. With 0, 2 and 1 links in three sections, forward from {1, 1} leads to {2,
// 0}, and back from {2, 0} leads to {1, 1}.
std::optional<ReplyText::LinkRef> ReplyText::nextLink(std::optional<LinkRef> from, bool forward) {
    if (sections_.empty()) return std::nullopt;
    if (forward) {
        std::size_t i = 0;
        if (from) {
            if (from->index + 1 < linkCount(from->section)) return LinkRef{from->section, from->index + 1};
            i = from->section + 1;
        } else if (firstLinked_) {
            i = *firstLinked_;
        }
        for (; i < sections_.size(); ++i)
            if (linkCount(i) > 0) return LinkRef{i, 0};
        return std::nullopt;
    }
    std::size_t i = sections_.size();
    if (from) {
        if (from->index > 0) return LinkRef{from->section, from->index - 1};
        i = from->section;
    }
    while (i-- > 0) {
        // The sections before the first linked one were searched and hold no link, so they are not
        // parsed again.
        if (firstLinked_ && i < *firstLinked_) break;
        if (const int n = linkCount(i)) return LinkRef{i, n - 1};
    }
    return std::nullopt;
}

// linkScan_ tells how many sections have been searched and firstLinked_ the first one with a link.
// The search stops at the first hit, as one link is enough to make the text a stop for Tab; the
// rest is searched when the keyboard gets there.
void ReplyText::syncLinkStop() {
    // Only sections not searched yet are: a growing reply searches what grew.
    for (; !firstLinked_ && linkScan_ < sections_.size(); ++linkScan_)
        if (linkCount(linkScan_) > 0) firstLinked_ = linkScan_;
    if (focusLink_ && (focusLink_->section >= sections_.size() || focusLink_->index >= linkCount(focusLink_->section)))
        focusLink_.reset();
    // A stop for Tab while it shows a link; a click gives it the keyboard in any case.
    setFocusPolicy(firstLinked_ ? Qt::StrongFocus : Qt::ClickFocus);
}

void ReplyText::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    // Tab comes to the first link, Shift+Tab to the last; a click to no link (the
    // text itself, to select in); the window coming back keeps the one the keyboard was on.
    std::optional<LinkRef> link = focusLink_;
    switch (e->reason()) {
    case Qt::TabFocusReason: link = nextLink(std::nullopt, true); break;
    case Qt::BacktabFocusReason: link = nextLink(std::nullopt, false); break;
    case Qt::MouseFocusReason:
        focusLink_.reset();
        link.reset();
        update();
        break;
    default: break;
    }
    if (link) focusLink(*link);
}

void ReplyText::keyPressEvent(QKeyEvent* e) {
    if (e->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    // With nothing selected the key goes on to the base class, which passes it up, so a parent can
    // still act on it.
    if (e->matches(QKeySequence::Copy) && hasSelection()) {
        QGuiApplication::clipboard()->setText(selectedText());
        return;
    }
    QWidget::keyPressEvent(e);
}

void ReplyText::focusLink(LinkRef link) {
    focusLink_ = link;
    syncWidth();
    // The section has to be laid out at the present width, with the tops up to date, before the
    // scrolling below: otherwise focusedLinkShape() gives an empty path and nothing moves.
    if (width_ > 0) {
        if (!topsValid_) updateTops();
        const int before = sectionHeight(link.section);
        layOut(link.section);
        if (sections_[link.section].height != before) {
            updateTops(link.section);
            estimates_.clear();
            updateGeometry();
            Q_EMIT grew();
        }
    }
    scrollToFocusedLink();
    // The list may place its rows again once it has scrolled: look once more then.
    QTimer::singleShot(0, this, [this, link] {
        if (focusLink_ == link && hasFocus()) scrollToFocusedLink();
    });
    if (KeyFocus* kf = KeyFocus::of(this)) kf->updateRing();
    update();
}

void ReplyText::scrollToFocusedLink() {
    // The section may have let go of its layout after the focus came to it, and without a layout
    // the link has no place.
    if (focusLink_ && width_ > 0) layOut(focusLink_->section);
    const QRect r = focusedLinkRect();
    if (r.isEmpty()) return;
    for (QWidget* a = parentWidget(); a; a = a->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(a); area && area->widget() && area->widget()->isAncestorOf(this)) {
            const QPoint c = mapTo(area->widget(), r.center());
            // The margins are half the link's size and some air, so that the link shows whole
            // where it fits: one of 100 by 20 gives 66 and 34 around its centre.
            area->ensureVisible(c.x(), c.y(), r.width() / 2 + 16, r.height() / 2 + 24);
            break;
        }
    if (KeyFocus* kf = KeyFocus::of(this)) kf->updateRing();
}

std::optional<std::string> ReplyText::focusedLink() const {
    if (!focusLink_ || focusLink_->section >= sections_.size()) return std::nullopt;
    const Section& s = sections_[focusLink_->section];
    if (s.shown) {
        if (std::size_t(focusLink_->index) < s.shown->links.size()) return s.shown->links[std::size_t(focusLink_->index)].url;
        return std::nullopt;
    }
    // Let go since: read it again from the text.
    int k = 0;
    // Counts as show() does, or the index would name another link: empty spans are skipped, and
    // neighbouring spans with one address are one link. Plain text in between clears `last`, so
    // the same address further on counts as a new link.
    std::optional<std::string> last;
    for (const Markdown::Span& span : spansOf(focusLink_->section)) {
        if (span.text.empty()) continue;
        if (span.link && span.link == last) continue;  // a link styled in parts
        last = span.link;
        if (span.link && k++ == focusLink_->index) return span.link;
    }
    return std::nullopt;
}

QPainterPath ReplyText::focusedLinkShape() const {
    QPainterPath path;
    if (!focusLink_ || !topsValid_ || focusLink_->section >= sections_.size()) return path;
    const Section& s = sections_[focusLink_->section];
    if (!s.shown || s.shown->laidWidth != width_ || std::size_t(focusLink_->index) >= s.shown->links.size()) return path;
    const Shown::Link& link = s.shown->links[std::size_t(focusLink_->index)];
    const QRectF bounds(rect());
    for (const Shown::Piece& piece : s.shown->pieces) {
        if (!piece.layout || piece.to <= link.from || piece.from >= link.to) continue;
        // Link offsets count in the section and line offsets in the piece, so the link is first
        // trimmed to the piece and moved into its count. A link across two pieces gets boxes in
        // both.
        const int a = std::max(link.from, piece.from) - piece.from, b = std::min(link.to, piece.to) - piece.from;
        for (int k = 0; k < piece.layout->lineCount(); ++k) {
            const QTextLine line = piece.layout->lineAt(k);
            const int from = std::max(a, line.textStart()), to = std::min(b, line.textStart() + line.textLength());
            if (from >= to) continue;
            const qreal x1 = line.cursorToX(from), x2 = line.cursorToX(to);
            // Ordered by min and abs because in right-to-left text the later character lies
            // further left. Each line of a wrapped link gets a box a little larger than its text,
            // cut off at the widget's edge, and boxes that overlap merge into one outline.
            const QRectF r = QRectF(std::min(x1, x2), tops_[focusLink_->section] + piece.y + line.y(), std::abs(x2 - x1),
                                    line.height())
                                 .adjusted(-3, -2, 3, 3)
                                 .intersected(bounds);
            QPainterPath box;
            box.addRoundedRect(r, 4, 4);
            path = path.united(box);
        }
    }
    return path;
}

QRect ReplyText::focusedLinkRect() const { return focusedLinkShape().boundingRect().toAlignedRect(); }

namespace {

// The user's prompt: a bubble at the right edge that never comes closer than 80
// to the left edge and wraps long text inside.
class UserRow final : public QWidget {
public:
    // Public because MessageView::estimateHeight() works out the height of this row from these
    // values without building it.
    static constexpr int leftGap = 80;
    static constexpr int padX = 14;
    static constexpr int padY = 10;

    explicit UserRow(const std::string& text) {
        setObjectName(QStringLiteral("userBubble"));
        label_ = plainLabel(text, Style::font(13.5), Ink::primary(), true);
        label_->setParent(this);
        QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
    }
    QLabel* label() const { return label_; }
    void setText(const std::string& text) {
        label_->setText(QString::fromStdString(text));
        remeasure();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override {
        ++measured;
        return textSize(w).height() + 2 * padY;
    }
    QSize sizeHint() const override {
        const QSize t = textSize(600);
        return QSize(t.width() + 2 * padX + leftGap, t.height() + 2 * padY);
    }
    QSize minimumSizeHint() const override { return QSize(leftGap + 2 * padX + 20, 2 * padY + 16); }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    void changeEvent(QEvent* e) override {
        QWidget::changeEvent(e);
        // An event may come before the constructor has made the label, and there is nothing to
        // measure then.
        if (label_ && (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange)) remeasure();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::continuousRect(bubble_, 14), Win::cardHi());
    }

private:
    void remeasure() {
        // Both caches hold for one text and one font, so they are cleared before place() measures
        // again.
        natural_.reset();
        sizes_.clear();
        updateGeometry();
        place();
    }
    // The text's size in a row `w` wide: its natural width, wrapped at the room left.
    // Asking the label lays its text out anew, so each width is asked once per text.
    QSize textSize(int w) const {
        // A row of 500 leaves 500 - 80 - 28 = 392 for the text. Text 100 wide is measured at 100
        // and longer text at 392, where it wraps. At least 20 is kept, so a very narrow row still
        // has a width to ask the label about.
        const int room = std::max(20, w - leftGap - 2 * padX);
        if (const auto known = sizes_.find(room); known != sizes_.end()) return known->second;
        if (sizes_.size() >= 8) sizes_.clear();
        const int tw = std::min(naturalWidth(), room);
        return sizes_[room] = QSize(tw, label_->heightForWidth(tw));
    }
    // The narrowest width at which the label sets no line on two: the lines'
    // advance, and the pixel or two that the label's own layout may want beyond it
    // (a last glyph reaching past its advance, fractional widths).
    int naturalWidth() const {
        if (natural_) return *natural_;
        qreal advance = 0;
        const QFontMetricsF fm(label_->font());
        for (const QString& line : label_->text().split(QLatin1Char('\n')))
            advance = std::max(advance, fm.horizontalAdvance(line));
        int w = std::max(1, qCeil(advance));
        // So wide that the text's own line breaks alone make new lines. If the label is taller
        // than this at the computed width, a line has wrapped and the width grows by a pixel, at
        // most 8 times.
        const int unwrapped = label_->heightForWidth(1 << 20);
        for (int more = 0; more < 8 && label_->heightForWidth(w) > unwrapped; ++more) ++w;
        natural_ = w;
        return w;
    }
    void place() {
        // Sets the bubble against the right edge: in a row of 500 a text 100 wide makes a bubble
        // of 128 that starts at 372. If it comes out as before, the label is left alone and
        // nothing is painted again.
        const QSize t = textSize(width());
        const int bw = t.width() + 2 * padX;
        const QRect b(width() - bw, 0, bw, t.height() + 2 * padY);
        if (b == bubble_) return;
        bubble_ = b;
        label_->setGeometry(b.adjusted(padX, padY, -padX, -padY));
        update();
    }
    mutable std::optional<int> natural_;
    mutable std::map<int, QSize> sizes_;  // the text's size by the room it has
    QRect bubble_;
    QLabel* label_ = nullptr;
};

// A tool use: symbol, name and a one-line detail on a faint rounded chip, as
// wide as its content.
class ToolRow final : public QWidget {
public:
    // The most of a detail that a row can show: the characters that fit across the
    // widest conversation at the detail's monospaced font, and a few more.
    static constexpr int maxWidth = 820;
    static int maxDetailCharacters() {
        // The narrow letter gives the highest count, and measuring it keeps this right for a
        // fallback that is not monospaced. At 7 pixels a character, 820 / 7 rounds up to 118, and
        // 8 more make 126.
        return qCeil(maxWidth / std::max<qreal>(1, QFontMetricsF(detailFont()).horizontalAdvance(QLatin1Char('i')))) + 8;
    }
    // A tooltip shows at most this much of the detail.
    static constexpr std::int64_t maxTooltipCharacters = 1000;

    ToolRow(const std::string& name, const std::string& detail)
        // A command may be megabytes long: what is kept is cut before anything is laid out.
        : name_(oneLine(name, 200)),
          detail_(oneLine(RozuVadi::Text::prefix(detail, maxDetailCharacters()))) {
        setObjectName(QStringLiteral("toolRow"));
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        if (!detail.empty()) {
            // Plain text, never markup, however it looks.
            std::string tip = RozuVadi::Text::prefix(detail, maxTooltipCharacters);
            if (tip.size() < detail.size()) tip += "…";
            setToolTip(Qt::convertFromPlainText(QString::fromStdString(tip), Qt::WhiteSpaceNormal));
        }
    }
    QString text() const { return name_ + QLatin1Char(' ') + detail_; }
    QSize sizeHint() const override {
        // The left margin, the symbol, the gap, the name and the right margin, then another gap
        // and the detail if there is one. paintEvent() walks the same distances, so a change to
        // one has to be made in the other, or the text is cut short.
        qreal w = 10 + 14 + 8 + QFontMetricsF(nameFont()).horizontalAdvance(name_) + 10;
        if (!detail_.isEmpty()) w += 8 + QFontMetricsF(detailFont()).horizontalAdvance(detail_);
        return QSize(qCeil(w), rowHeight());
    }
    // The chip may be squeezed well below its content; paintEvent() then shortens the name and the
    // detail with dots.
    QSize minimumSizeHint() const override { return QSize(60, rowHeight()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        p.fillPath(Style::continuousRect(r, 8), QColor(255, 255, 255, qRound(0.03 * 255)));
        const qreal cy = r.center().y();
        qreal x = 10;
        Icons::paint(p, MessageView::icon(name_.toStdString()), QRectF(x, cy - 7, 14, 14), Ink::tertiary(), 11);
        x += 14 + 8;
        const QFontMetricsF nm(nameFont());
        p.setFont(nameFont());
        p.setPen(Ink::secondary());
        const QString name = nm.elidedText(name_, Qt::ElideRight, std::max<qreal>(0, r.right() - 10 - x));
        // drawText() takes the baseline. Half of ascent minus descent below the middle centres the
        // line: with 11 and 3 the baseline lies 4 below it.
        p.drawText(QPointF(x, cy + (nm.ascent() - nm.descent()) / 2), name);
        x += nm.horizontalAdvance(name) + 8;
        // The name comes first: if it leaves no room before the right margin, the detail is not
        // drawn.
        if (detail_.isEmpty() || x >= r.right() - 10) return;
        const QFontMetricsF dm(detailFont());
        p.setFont(detailFont());
        p.setPen(Ink::tertiary());
        p.drawText(QPointF(x, cy + (dm.ascent() - dm.descent()) / 2),
                   dm.elidedText(detail_, Qt::ElideRight, r.right() - 10 - x));
    }

public:
    static int rowHeight() {
        // The taller of the two fonts, or the symbol's 14 if that is more, with 12 of padding. It
        // needs no widget, so the estimates can use it directly.
        const qreal line = std::max(QFontMetricsF(nameFont()).height(), QFontMetricsF(detailFont()).height());
        return qCeil(std::max<qreal>(line, 14) + 12);
    }

private:
    QString name_;
    QString detail_;
    static QFont nameFont() { return Style::font(11.5, QFont::DemiBold); }
    static QFont detailFont() { return Style::mono(11.5); }
};

// The error panel: full width, red text on a faint red rounded rectangle.
class ErrorPanel final : public QWidget {
public:
    // Paints the ground alone; build() gives it a layout with the symbol and the text.
    ErrorPanel() { setObjectName(QStringLiteral("errorPanel")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = Ink::over();
        fill.setAlphaF(0.1);
        p.fillPath(Style::continuousRect(rect(), 10), fill);
    }
};

}  // namespace

// MARK: - TabularLabel

TabularLabel::TabularLabel(QString text, QFont font, QColor color, Qt::Alignment alignment, QWidget* parent)
    : QLabel(std::move(text), parent), font_(std::move(font)), color_(std::move(color)), alignment_(alignment) {
    setTextFormat(Qt::PlainText);
    setFont(font_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TabularLabel::setText(const QString& text) {
    // Setting the same text again costs neither a layout nor a repaint, which matters for a value
    // that is set often.
    if (text == QLabel::text()) return;
    QLabel::setText(text);
    updateGeometry();
    update();
}

void TabularLabel::setColor(const QColor& color) {
    color_ = color;
    update();
}

QSize TabularLabel::sizeHint() const {
    // Measured by the same function paintEvent() uses to place the text, because digits drawn in
    // columns may take another width than the plain text would.
    return QSize(qCeil(Style::tabularWidth(text(), font_)), qCeil(QFontMetricsF(font_).height()));
}

void TabularLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(color_);
    const QFontMetricsF fm(font_);
    const qreal w = Style::tabularWidth(text(), font_);
    qreal x = 0;
    if (alignment_ & Qt::AlignRight) x = width() - w;
    else if (alignment_ & Qt::AlignHCenter) x = (width() - w) / 2;
    // Centres the line's full height and goes down by the ascent: in a height of 20, a font 16
    // high with an ascent of 12 has its baseline at 14.
    const qreal baseline = (height() - fm.height()) / 2 + fm.ascent();
    Style::drawTabular(p, QPointF(x, baseline), text(), font_);
}

// MARK: - MessageView

MessageView::MessageView(ChatMessage message, QWidget* parent) : QWidget(parent), message_(std::move(message)) {
    setObjectName(QStringLiteral("messageView"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    build();
}

void MessageView::setMessage(ChatMessage message) {
    if (message == message_) return;
    const bool sameKind = message.kind.index() == message_.kind.index();
    // A streamed reply grows many times a second: only what grew is cut anew.
    bool goesOn = false;
    if (const auto* before = message_.as<ChatMessage::Assistant>(); before && sameKind) {
        const std::string& now = std::get<ChatMessage::Assistant>(message.kind).text.str();
        const std::string& was = before->text.str();
        // Has to be worked out while message_ still holds the old text. "Hel" followed by "Hello"
        // goes on; "Hello" followed by "Help" does not. One shared string is known by its address,
        // without comparing its bytes.
        goesOn = &now == &was || (now.size() >= was.size() && now.compare(0, was.size(), was) == 0);
    }
    // The reply still points to the string of the old message until setReply() below gives it the
    // new one, so nothing may ask it for its text in between.
    message_ = std::move(message);
    if (sameKind) {
        if (auto* a = message_.as<ChatMessage::Assistant>(); a && reply_) {
            reply_->setReply(&a->text.str(), goesOn);
            return;
        }
        if (auto* u = message_.as<ChatMessage::User>(); u && text_) {
            // The cast holds because build() makes a UserRow as the body of a user message.
            static_cast<UserRow*>(body_)->setText(u->text);
            return;
        }
    }
    // Reached by a change of kind and by the kinds without an update in place. The old body goes,
    // and with it any selection or focus in it.
    build();
}

QString MessageView::text() const {
    if (reply_) return reply_->text();
    return text_ ? text_->text() : QString();
}

QWidget* MessageView::selectableText() const {
    if (reply_) return reply_;
    return text_;
}

QString MessageView::selectedText() const {
    if (reply_) return reply_->selectedText();
    return text_ ? text_->selectedText() : QString();
}

void MessageView::clearSelection() {
    if (reply_) reply_->clearSelection();
    if (text_ && text_->hasSelectedText()) {
        text_->setSelection(0, 0);
    }
}

bool MessageView::eventFilter(QObject* watched, QEvent* event) {
    // The press is reported and then passed on, so the label still starts its own selection.
    if (event->type() == QEvent::MouseButtonPress) Q_EMIT selecting();
    return QWidget::eventFilter(watched, event);
}

void MessageView::build() {
    if (body_) {
        layout_->removeWidget(body_);
        delete body_;
        body_ = nullptr;
    }
    // Both pointed into the body just deleted. At most one is set again: reply_ for a reply, text_
    // for a prompt or an error. The other kinds leave both null, which the text and selection
    // methods take as no text.
    text_ = nullptr;
    reply_ = nullptr;
    QWidget* body = nullptr;
    if (auto* u = message_.as<ChatMessage::User>()) {
        auto* row = new UserRow(u->text);
        text_ = row->label();
        body = row;
    } else if (auto* a = message_.as<ChatMessage::Assistant>()) {
        reply_ = new ReplyText(&a->text.str());
        connect(reply_, &ReplyText::pressed, this, &MessageView::selecting);
        connect(reply_, &ReplyText::grew, this, [this] { updateGeometry(); });
        body = reply_;
    } else if (auto* t = message_.as<ChatMessage::Tool>()) {
        auto* holder = new QWidget;
        auto* row = new QHBoxLayout(holder);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(new ToolRow(t->name, t->detail));
        row->addStretch(1);
        body = holder;
    } else if (auto* n = message_.as<ChatMessage::Notice>()) {
        auto* holder = new QWidget;
        holder->setObjectName(QStringLiteral("noticeRow"));
        auto* row = new QHBoxLayout(holder);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        row->addWidget(symbolLabel(QStringLiteral("info.circle"), 12, Ink::secondary()), 0, Qt::AlignTop);
        auto* l = plainLabel(n->text, Style::font(12), Ink::secondary(), false);
        row->addWidget(l, 1);
        body = holder;
    } else if (auto* e = message_.as<ChatMessage::Error>()) {
        auto* panel = new ErrorPanel;
        auto* row = new QHBoxLayout(panel);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(6);
        row->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 13, Ink::over()), 0, Qt::AlignTop);
        auto* l = plainLabel(e->text, Style::font(12.5), Ink::over(), true);
        row->addWidget(l, 1);
        text_ = l;
        body = panel;
    } else if (auto* r = message_.as<ChatMessage::Result>()) {
        auto* holder = new QWidget;
        holder->setObjectName(QStringLiteral("resultRow"));
        auto* row = new QHBoxLayout(holder);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(symbolLabel(QStringLiteral("checkmark.circle"), 12, Ink::tertiary()), 0, Qt::AlignVCenter);
        auto* l = new TabularLabel(resultText(*r), Style::font(11.5, QFont::Medium), Ink::secondary());
        l->setObjectName(QStringLiteral("resultText"));
        row->addWidget(l, 0, Qt::AlignVCenter);
        row->addStretch(1);
        body = holder;
    }
    // An empty widget for a message that matched no kind, so body_ is set in any case.
    if (!body) body = new QWidget;
    if (text_ && text_->textInteractionFlags() & Qt::TextSelectableByMouse) {
        text_->installEventFilter(this);
        // Only a click gives it the keyboard; Tab then leaves it (see setKeyboardExit).
        KeyFocus::Options o;
        o.step = [this](bool forward) { return exit_ && exit_(forward); };
        KeyFocus::attach(text_, std::move(o));
        text_->setFocusPolicy(Qt::ClickFocus);
    }
    if (reply_) reply_->setKeyboardExit([this](bool forward) { return exit_ && exit_(forward); });
    body_ = body;
    layout_->addWidget(body);
}

std::uint64_t MessageView::measureCount() { return measured; }
std::uint64_t MessageView::extentCount() { return extents; }

int MessageView::reveal(int top, int bottom, int anchor) {
    if (!reply_) return 0;
    // The reply fills the row: it takes the row's width now, before the layout gets to it.
    if (reply_->width() != width()) reply_->setGeometry(0, 0, width(), height());
    return reply_->reveal(top, bottom, anchor);
}

MessageView::Place MessageView::placeAt(int y) const {
    // In a reply the place is a section and a share of it; in any other row it is a share of the
    // whole height, held between 0 and 1.
    if (reply_) return {reply_->placeAt(y), 0};
    return {std::nullopt, height() > 0 ? std::clamp(qreal(y) / height(), 0.0, 1.0) : 0.0};
}

int MessageView::yOf(const Place& place) {
    if (reply_ && place.reply) {
        if (reply_->width() != width()) reply_->setGeometry(0, 0, width(), height());
        return reply_->yOf(*place.reply);
    }
    // Also reached when the place was taken in a reply and the message has since become another
    // kind: the share is 0 then, which gives the top of the row.
    const int h = hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height();
    return int(std::lround(place.fraction * h));
}

namespace {

// The font measures of the estimates, taken once per screen density: a long chat
// estimates thousands of rows at every width it is given.
struct EstimateMetrics {
    qreal density = -1;
    struct Text {
        qreal character = 0, line = 0;
    };
    Text user, error, notice;
    int tool = 0, result = 0;
};

const EstimateMetrics& estimateMetrics() {
    static EstimateMetrics m;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal density = screen ? screen->logicalDotsPerInchY() : 0;
    // The starting density of -1 makes the first call measure, and a change of the screen's
    // density makes it measure again.
    if (density != m.density) {
        auto text = [](const QFont& font) {
            const QFontMetricsF fm(font);
            return EstimateMetrics::Text{fm.averageCharWidth(), fm.lineSpacing()};
        };
        m.density = density;
        m.user = text(Style::font(13.5));
        m.error = text(Style::font(12.5));
        m.notice = text(Style::font(12));
        m.tool = ToolRow::rowHeight();
        m.result = std::max(12, qCeil(QFontMetricsF(Style::font(11.5, QFont::Medium)).height()));
    }
    return m;
}

// The lines' lengths in bytes (a line break ends each but the last).
std::vector<std::uint32_t> lineLengths(std::string_view text) {
    // "ab\n\ncde" gives 2, 0 and 3. An empty text gives a single 0, and a break at the end adds
    // one, since the label shows an empty line in both cases.
    std::vector<std::uint32_t> out;
    for (std::size_t from = 0;;) {
        const std::size_t nl = text.find('\n', from);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        out.push_back(std::uint32_t(std::min<std::size_t>(end - from, UINT32_MAX)));
        if (nl == std::string_view::npos) return out;
        from = nl + 1;
    }
}

// Lines of that length wrapped at `width`, estimated from their lengths.
int estimatedTextHeight(const std::vector<std::uint32_t>& lines, const EstimateMetrics::Text& m, int width) {
    // Each line counts at least once, empty ones too: 120 bytes at 7 pixels in a width of 350 are
    // 2.4 lines, rounded up to 3. The cap at half the largest widget size leaves room for the
    // padding that callers add.
    qint64 count = 0;
    for (const std::uint32_t length : lines)
        count += std::max<qint64>(1, qint64(std::ceil(qreal(length) * m.character / std::max(1, width))));
    return int(std::min<qreal>(std::ceil(count * m.line), QWIDGETSIZE_MAX / 2));
}

}  // namespace

// Takes from the message what an estimate needs and no width, so a caller can keep the result and
// ask for many widths without reading the text again. A reply keeps its length and line breaks,
// the other texts the length of each line.
MessageView::Extent MessageView::extentOf(const ChatMessage& message) {
    ++extents;
    Extent e;
    const std::string* text = nullptr;
    if (const auto* a = message.as<ChatMessage::Assistant>()) {
        e.kind = Extent::Kind::reply;
        e.bytes = a->text.size();
        e.newlines = ReplyText::countLines(a->text.str());
    } else if (const auto* u = message.as<ChatMessage::User>()) {
        e.kind = Extent::Kind::user;
        text = &u->text;
    } else if (const auto* r = message.as<ChatMessage::Error>()) {
        e.kind = Extent::Kind::error;
        text = &r->text;
    } else if (const auto* n = message.as<ChatMessage::Notice>()) {
        e.kind = Extent::Kind::notice;
        text = &n->text;
    } else if (message.as<ChatMessage::Tool>()) {
        e.kind = Extent::Kind::tool;
    }
    if (text) e.lines = lineLengths(*text);
    return e;
}

int MessageView::estimateHeight(const Extent& e, int width) {
    const EstimateMetrics& m = estimateMetrics();
    switch (e.kind) {
        case Extent::Kind::reply: return ReplyText::estimateHeight(e.bytes, e.newlines, width);
        case Extent::Kind::user:
            // The same distances that UserRow takes off the width and adds to the height.
            return estimatedTextHeight(e.lines, m.user, width - UserRow::leftGap - 2 * UserRow::padX) + 2 * UserRow::padY;
        // 24 is the panel's two margins of 12, and 19 is the symbol's 13 with the gap of 6, as
        // build() sets them. The row is at least as high as the symbol. A change in build() has to
        // be repeated here.
        case Extent::Kind::error: return std::max(13, estimatedTextHeight(e.lines, m.error, width - 24 - 19)) + 24;
        // 18 is the symbol's 12 and the gap of 6; this row has no margins.
        case Extent::Kind::notice: return std::max(12, estimatedTextHeight(e.lines, m.notice, width - 18));
        case Extent::Kind::tool: return m.tool;
        case Extent::Kind::result: break;
    }
    return m.result;
}

int MessageView::estimateHeight(const ChatMessage& message, int width) { return estimateHeight(extentOf(message), width); }

QString MessageView::icon(const std::string& name) {
    // Names are matched exactly, capitals included, and any other name gets the wrench at the end.
    if (name == "Bash" || name == "Shell") return QStringLiteral("terminal");
    if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit")
        return QStringLiteral("pencil");
    if (name == "Read") return QStringLiteral("doc.text");
    if (name == "Grep" || name == "Glob") return QStringLiteral("magnifyingglass");
    if (name == "WebFetch" || name == "WebSearch") return QStringLiteral("globe");
    if (name == "Task" || name == "Agent") return QStringLiteral("person.2");
    return QStringLiteral("wrench.and.screwdriver");
}

QString MessageView::resultText(const ChatMessage::Result& r) {
    // Values that are not there are left out: without any it reads "Done", and with one turn alone
    // "Done · 1 turn". Any other number, 0 included, takes the plural.
    QStringList parts{QStringLiteral("Done")};
    if (r.cost) parts << QString::fromStdString(RozuVadi::Format::usd(*r.cost));
    if (r.turns) parts << QString::number(*r.turns) + QStringLiteral(" turn") + (*r.turns == 1 ? "" : "s");
    if (r.seconds) parts << QString::fromStdString(RozuVadi::Format::duration(*r.seconds));
    return parts.join(QStringLiteral(" · "));
}

}  // namespace Tollbeam
