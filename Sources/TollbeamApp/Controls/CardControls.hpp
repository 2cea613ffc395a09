#pragma once
// The small views the request cards are built from: a block of wrapped text
// with a line limit, the card title, the boxed detail text, the pager, and the
// option chips. They keep no state of their own: each shows what it is given
// and reports taps through the closure it is handed.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "Controls/OneLine.hpp"
#include "Model/RequestShape.hpp"

class QVariantAnimation;

namespace Tollbeam {

class PressStyle;

// Text wrapped at word boundaries onto at most `maxLines` lines (0: as many as
// it needs, up to `unlimitedLines`); the last shown line ends in "…" when text
// is left over. The text is cut to what the lines can show at a width before
// it is laid out, so a megabyte costs what its visible lines cost. It is shown
// as prose (no control in it reorders the lines), laid out left to right
// whatever its first letter is, unless it is given as code.
class ClampedText : public QWidget {
    Q_OBJECT
public:
    // The most lines a text without a limit shows.
    static constexpr int unlimitedLines = 60;

    ClampedText(const QString& text, const QFont& font, const QColor& color, int maxLines = 0,
                QWidget* parent = nullptr);
    ~ClampedText() override;
    // What is shown.
    QString text() const { return text_; }
    void setText(const QString& text);
    // A code-like text, whose marks are drawn dimmed.
    void setText(const CodeText& code);
    const std::vector<std::pair<qsizetype, qsizetype>>& marks() const { return marks_; }
    int maxLines() const { return maxLines_; }
    void setMaxLines(int lines);
    QColor color() const { return color_; }
    // Lines the whole text takes at `width` without a limit (lays all of it out).
    int naturalLines(int width) const;
    // Lines drawn at the current size, and whether text was left out. Only
    // whole lines are drawn: a box shorter than its lines shows those that fit,
    // the last of them ending in "…".
    int shownLines() const;
    bool truncated() const;
    // Whether the text takes more lines at the current width than the limit
    // allows, whatever height the box has.
    bool overLimit() const;
    // How much of the text is drawn at the current size: the position in
    // `text()` where what the lines leave out begins (its size when nothing is).
    qsizetype shownEnd() const;

    // The part of `text` that `maxLines` lines at `width` can show, and whether
    // anything was left out. Never splits a character.
    struct Cut {
        QString text;
        bool cut = false;
    };
    static Cut cut(const QString& text, const QFont& font, int maxLines, qreal width);
    // The height such a block takes at `width`, without making one.
    static int heightFor(const QString& text, const QFont& font, int maxLines, int width);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* e) override;

private:
    struct Laid;
    const Laid& laidAt(int width) const;
    int limit() const;
    // The lines of `l` drawn in the current height.
    int fitting(const Laid& l) const;
    // What line `i` of the `n` drawn lines shows.
    QString partOf(const Laid& l, int i, int n) const;
    void drawPart(QPainter& p, const QRectF& box, const QString& part, qsizetype from) const;
    QString text_;
    std::vector<std::pair<qsizetype, qsizetype>> marks_;
    QColor color_;
    int maxLines_;
    mutable std::vector<std::unique_ptr<Laid>> laid_;
};

// The start of a long UTF-8 text from the bridge that a block of `maxLines`
// lines (0: unlimited) can show at any card width, decoded; a block given it
// still sees that text was left out.
QString blockText(const std::string& utf8, int maxLines);
// How many bytes of its text blockText reads at most.
std::size_t blockTextReach(int maxLines);
// At most `bytes` bytes of `utf8`, cut at a character boundary.
std::string utf8Prefix(const std::string& utf8, std::size_t bytes);

// A card's title: 14 pt medium, primary, at most two lines.
class CardTitle final : public ClampedText {
    Q_OBJECT
public:
    explicit CardTitle(const QString& text, QWidget* parent = nullptr);
};

// A code-like text shown whole in a box that scrolls. Lines are laid out only
// as they come into view (the rest are estimated from their length), so a
// text of megabytes opens at once and costs what its visible lines cost.
// Keyboard: Tab reaches it; the arrows, Page Up/Down, Home and End scroll.
class CodeReader final : public QAbstractScrollArea {
    Q_OBJECT
public:
    // The tallest it asks to be; past this it scrolls.
    static constexpr int tallest = 420;
    // Longer lines are laid out in parts of about this many characters.
    static constexpr qsizetype pieceLength = 16384;
    CodeReader(CodeText code, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    ~CodeReader() override;
    const CodeText& code() const { return code_; }
    // The height of the whole text at `width` (estimated for lines not laid out yet).
    int contentHeight(int width) const;
    // The shown text of the lines laid out so far, in order (what was drawn or
    // is ready to be).
    QString laidText() const;
    int laidPieces() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    struct Piece;
    void estimate(int width) const;
    void layVisible();
    void updateRange();
    qsizetype firstAt(int y) const;
    CodeText code_;
    QColor color_;
    std::vector<Piece> pieces_;
    mutable std::vector<int> heights_;
    mutable std::vector<int> tops_;
    mutable int estimatedWidth_ = -1;
    mutable int total_ = 0;
};

// Boxed detail text: white at 78 % on white 6 % in a rounded box with a
// hairline border, monospaced 11 pt or proportional 11.5 pt, at most `lines`
// lines. It is code-like (a command, a path, a plan): what draws nothing shows
// as a mark. A detail longer than its box says how much is left out
// ("… 3,021 more characters") and opens whole, in a box that scrolls.
class DetailWell final : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal radius = 10;
    DetailWell(const QString& text, bool mono, int lines, QWidget* parent = nullptr);
    // A detail from an agent: `detail` is the copy the card holds, with the
    // names of its fields; `whole`, when that copy was cut, the whole of it.
    DetailWell(const RequestShape::DetailText& detail, std::shared_ptr<const RequestShape::WholeDetail> whole,
               bool mono, int lines, QWidget* parent = nullptr);
    ~DetailWell() override;
    ClampedText* label() const { return label_; }
    bool mono() const { return mono_; }
    // Characters the box leaves out at its current size (0: it shows all).
    std::int64_t hiddenCharacters() const;
    // "… 3,021 more characters" while something is left out, else empty.
    QString moreText() const;
    // Characters at the end of the detail that never reached the app (the
    // poster's bound), said in a line of their own, which the box never claims
    // to show: "… 412 more characters Tollbeam cannot show: read them in
    // Claude Code". The toggle then opens what there is as "Show more".
    void setOmitted(std::int64_t characters);
    std::int64_t omittedCharacters() const { return omitted_; }
    QString limitText() const;
    // "Show all" (or "Show less" while open); shown only when there is more.
    QAbstractButton* toggle() const { return toggle_; }
    bool isOpen() const { return open_; }
    void setOpen(bool open);
    // The whole text while open (null before the first opening).
    CodeReader* reader() const { return reader_; }

signals:
    void openChanged(bool open);

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void build(const QString& text, const TextRanges& labels, bool mono, int lines);
    void updateMore();
    QString openText() const;
    ClampedText* label_ = nullptr;
    bool mono_;
    CodeText code_;              // what the box shows, from the card's copy
    QString source_;             // the card's copy, decoded
    std::shared_ptr<const RequestShape::WholeDetail> whole_;
    std::int64_t characters_ = -1;  // of the whole detail
    std::int64_t hidden_ = 0;
    QWidget* footer_ = nullptr;
    class MoreLine* more_ = nullptr;
    QAbstractButton* toggle_ = nullptr;
    CodeReader* reader_ = nullptr;
    ClampedText* limit_ = nullptr;
    std::int64_t omitted_ = 0;
    int lines_ = 0;
    bool open_ = false;
};

// One line of text with monospaced digits (ages, counters).
class TabularText final : public QWidget {
    Q_OBJECT
public:
    TabularText(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    QFont font_;
    QColor color_;
};

// A plain, borderless button showing one symbol.
class SymbolButton final : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(const QString& symbol, qreal size, const QColor& color, QWidget* parent = nullptr);
    QString symbol() const { return symbol_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
    qreal size_;
    QColor color_;
};

// Previous and next with "n/m" between them. It never moves by itself: `go`
// gets the position to show and the owner passes it back.
class Pager final : public QWidget {
    Q_OBJECT
public:
    Pager(int index, int count, std::function<void(int)> go, QWidget* parent = nullptr);
    int index() const { return index_; }
    int count() const { return count_; }
    SymbolButton* previousButton() const { return previous_; }
    SymbolButton* nextButton() const { return next_; }
    QString readout() const;

private:
    int index_;
    int count_;
    std::function<void(int)> go_;
    SymbolButton* previous_;
    SymbolButton* next_;
};

// One option of a question: a capsule, white when chosen. Its label is one
// line, no wider than a card.
class ChipButton final : public QAbstractButton {
    Q_OBJECT
public:
    ChipButton(const QString& text, bool chosen, QWidget* parent = nullptr);
    ChipButton(const CodeText& label, bool chosen, QWidget* parent = nullptr);
    bool chosen() const { return chosen_; }
    // Where the marks lie in the label, drawn dimmed.
    const std::vector<std::pair<qsizetype, qsizetype>>& marks() const { return marks_; }
    // Redraws in the new look, easing over 0.15 s when `animated`.
    void setChosen(bool chosen, bool animated = true);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The label of an option: one line, cut to what a chip can show, with a
    // mark for whatever in it draws nothing.
    static CodeText label(const std::string& option);
    // A chip's ideal size, without making one.
    static QSize idealSize(const QString& label, bool chosen);

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    static QFont labelFont(bool chosen);
    bool chosen_;
    std::vector<std::pair<qsizetype, qsizetype>> marks_;
    qreal amount_;  // 0 = plain, 1 = chosen
    PressStyle* press_;
    QPointer<QVariantAnimation> fade_;
};

// The chips of one question in rows (the wrap rules, spacing 6). A tap calls
// `toggle` with the option; the chips change only when the owner passes a new
// selection. Every option is measured, but a chip is made only when it first
// comes into view, so thousands of options cost what the visible ones cost.
class FlowChips final : public QWidget {
    Q_OBJECT
public:
    static constexpr double spacing = 6;
    // Made before the first layout: the chips in this many pixels from the top.
    static constexpr int eagerHeight = 300;
    FlowChips(const std::vector<std::string>& options, const std::set<std::string>& selected,
              std::function<void(const std::string&)> toggle, QWidget* parent = nullptr);
    void setSelected(const std::set<std::string>& selected);
    // One slot per distinct option, in order; null until its chip is made.
    const std::vector<ChipButton*>& chips() const { return chips_; }
    // Makes the chips that lie in the part of this widget its ancestors show.
    void showVisible();

    // The height the chips of `options` take at `width`, without making any.
    static int heightFor(const std::vector<std::string>& options, const std::set<std::string>& selected, int width);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void placeAt(int width);
    void build(const QRect& area);
    std::vector<std::string> options_;
    std::vector<CodeText> labels_;
    std::vector<QSizeF> sizes_;
    std::vector<QPointF> places_;
    int placedWidth_ = -1;
    std::set<std::string> selected_;
    std::vector<ChipButton*> chips_;
    std::function<void(const std::string&)> toggle_;
};

// The part of `w` that its ancestors leave in view, in its own coordinates.
QRect visibleArea(const QWidget* w);

}  // namespace Tollbeam
