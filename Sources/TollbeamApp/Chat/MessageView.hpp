#pragma once
// One message of a chat as the conversation shows it: the user's prompt as a
// bubble on the right, the agent's reply as Markdown text, a tool use as a
// compact chip, a notice as a grey line, an error as a red panel and the end of
// a run as a one-line summary. Text of prompts, replies and errors can be
// selected and copied.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QLabel>
#include <QPainterPath>
#include <QString>
#include <QTextCharFormat>
#include <QWidget>

#include "Model/ChatModel.hpp"

class QLabel;
class QVBoxLayout;

namespace Tollbeam {

namespace Markdown {
struct Span;
}

// A line drawn with monospaced digits, so changing amounts keep their width.
class TabularLabel final : public QLabel {
    Q_OBJECT
public:
    TabularLabel(QString text, QFont font, QColor color, Qt::Alignment alignment = Qt::AlignLeft,
                 QWidget* parent = nullptr);
    void setText(const QString& text);
    void setColor(const QColor& color);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QFont font_;
    QColor color_;
    Qt::Alignment alignment_;
};

// The agent's reply, drawn in pieces: the text is cut at blank lines into
// sections of a few kilobytes (a paragraph too long for that is cut where a line
// or a word ends, else anywhere), and only the sections near what the list shows
// are laid out; the others stand in with a height estimated from their length. So
// a reply of any length, with or without spaces, costs what the screenful shown
// costs. A paragraph longer than `markdownLimit` has its Markdown taken apart whole
// (a code span may run to its end), aside from the main thread once it is cut; it
// shows as typed until then. A long text is cut a slice per turn of the event loop.
// What is selected and copied is the text as shown, whole. A click in the text gives
// it the keyboard, for Ctrl+A and Ctrl+C; Tab reaches only its web links, each a
// stop in order that Return or Space opens, so a reply without links is no stop.
class ReplyText final : public QWidget {
    Q_OBJECT
public:
    // The most bytes a section holds (one paragraph of Markdown may hold more).
    static constexpr std::size_t sectionBytes = 2048;
    // A paragraph longer than this is cut into sections of its own.
    static constexpr std::size_t markdownLimit = 16 * 1024;
    // A long paragraph longer than this shows as typed: dense markup over more
    // would keep the parser busy for many seconds.
    static constexpr std::size_t styleLimit = 4u << 20;
    // The most bytes cut into sections in one turn of the event loop.
    static constexpr std::size_t cutSliceBytes = 2u << 20;

    // `text` stays owned by the caller and must outlive this view or the next setReply.
    explicit ReplyText(const std::string* text, QWidget* parent = nullptr);
    // Shows `text`; `goesOn`: it is the text shown before with more at its end.
    void setReply(const std::string* text, bool goesOn);

    // Lays out what lies between `top` and `bottom` (own coordinates). Returns by
    // how much the height of what lay above `anchor` changed, so a list can keep
    // what it shows in place.
    int reveal(int top, int bottom, int anchor);
    // A point of the text that stays the same point when the text is laid out at
    // another width: a section and how far down it.
    struct Place {
        std::size_t section = 0;
        qreal fraction = 0;
    };
    Place placeAt(int y) const;
    // Where that point is at the present width (its section is laid out to know).
    int yOf(const Place& place);
    // The height at `width` of a text of `bytes` with `newlines` line breaks,
    // estimated from these alone.
    static int estimateHeight(std::size_t bytes, int newlines, int width);
    // The line breaks in `text`.
    static int countLines(std::string_view text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return QSize(40, 0); }

    // The text as shown, whole, and the part the mouse selected.
    QString text() const;
    QString selectedText() const;
    bool hasSelection() const { return anchor_ != cursor_; }
    void selectAll();
    void clearSelection();
    // The style of the character at `offset` of the text as shown.
    QTextCharFormat formatAt(int offset);
    // Sections, and how many of them are laid out now (for tests).
    std::size_t sectionCount() const { return sections_.size(); }
    std::size_t laidOutCount() const;
    // Bytes of the text not cut into sections yet.
    std::size_t uncutBytes() const { return text_ ? text_->size() - cutTo_ : 0; }
    // Long paragraphs whose Markdown is being taken apart aside (for tests).
    std::size_t stylingAside() const;
    // The address of the link the keyboard is on, if any.
    std::optional<std::string> focusedLink() const;
    // Where that link is drawn, in own coordinates (empty while it is not laid out).
    QRect focusedLinkRect() const;
    // Tab and Shift+Tab in the text a click gave the keyboard to: `exit(forward)`
    // takes the keyboard elsewhere, or returns false to leave that to reading order.
    void setKeyboardExit(std::function<bool(bool forward)> exit) { exit_ = std::move(exit); }

Q_SIGNALS:
    void pressed();
    // The height changed: the list places its rows again.
    void grew();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    // Ctrl+A selects the whole text, Ctrl+C copies what is selected.
    void keyPressEvent(QKeyEvent* e) override;

private:
    struct Shown;
    struct Styled;
    struct Section {
        std::size_t begin = 0, end = 0;  // bytes of the text
        int newlines = 0;
        bool markdown = false;
        int paragraph = -1;              // the long paragraph it is part of (paragraphs_)
        bool pending = false;            // the rest of the text, not cut yet
        bool mayLink = false;            // its bytes may hold a web link (the only links shown)
        int height = -1;                 // exact at width_, or -1 for the estimate
        std::unique_ptr<Shown> shown;    // rendered and laid out while near the view
        ~Section();
        Section();
        Section(Section&&) noexcept;
        Section& operator=(Section&&) noexcept;
    };
    struct Pos {
        std::size_t section = 0;
        int offset = 0;  // in the section's text as shown
        bool operator==(const Pos&) const = default;
        auto operator<=>(const Pos&) const = default;
    };
    // A paragraph longer than markdownLimit: its sections, and its Markdown once taken apart.
    struct LongParagraph {
        std::size_t begin = 0, end = 0;  // bytes of the text
        std::size_t first = 0, count = 0;  // its sections
        std::uint64_t serial = 0;
        bool markup = false;             // its bytes hold a character that may start markup
        enum class State { unstyled, aside, done } state = State::unstyled;
        std::shared_ptr<const Styled> styled;  // none when it shows plain
    };
    void cut(std::size_t from);
    void cutMore(std::size_t budget);
    void scheduleCut();
    void sectionsChanged();
    // Ends the long paragraph being cut and has its Markdown taken apart.
    void finishParagraph();
    void style(LongParagraph& p);
    void takeStyled(std::uint64_t serial, std::shared_ptr<const Styled> styled);
    // The styled runs of section `i` as shown.
    std::vector<Markdown::Span> spansOf(std::size_t i) const;
    void updateTops(std::size_t from = 0) const;
    int sectionHeight(std::size_t i) const;
    int estimate(const Section& s, int width) const;
    QString shownText(std::size_t i) const;
    void show(std::size_t i);
    void layOut(std::size_t i);
    std::size_t sectionAt(int y) const;
    Pos hit(QPoint p);
    std::optional<std::string> linkAt(Pos p) const;
    void copyToSelectionClipboard();
    void syncWidth();
    // Links, for the keyboard. A section is searched only when its bytes name a
    // web address at all; a section not shown is let go again after the search.
    struct LinkRef {
        std::size_t section = 0;
        int index = 0;
        bool operator==(const LinkRef&) const = default;
    };
    int linkCount(std::size_t i);
    std::optional<LinkRef> nextLink(std::optional<LinkRef> from, bool forward);
    void syncLinkStop();
    void focusLink(LinkRef link);
    void scrollToFocusedLink();
    QPainterPath focusedLinkShape() const;

    const std::string* text_ = nullptr;
    std::vector<Section> sections_;
    mutable std::vector<int> tops_;
    mutable bool topsValid_ = false;
    mutable std::map<int, int> estimates_;  // total height by width, for widths not shown
    int width_ = 0;
    qreal lineHeight_ = 0;
    qreal charWidth_ = 0;
    QFont font_;
    Pos anchor_, cursor_;
    bool dragging_ = false;
    QPoint pressPoint_;
    std::optional<LinkRef> focusLink_;
    std::size_t linkScan_ = 0;                 // sections before this were searched for links
    std::optional<std::size_t> firstLinked_;   // the first section that holds one
    std::vector<LongParagraph> paragraphs_;
    std::uint64_t serial_ = 0;
    std::size_t cutTo_ = 0;        // bytes cut into sections
    std::size_t longEnd_ = 0;      // the end of the long paragraph being cut, while cutTo_ is inside it
    int restNewlines_ = 0;         // line breaks not cut yet
    bool cutQueued_ = false;
    std::function<bool(bool)> exit_;
};

class MessageView final : public QWidget {
    Q_OBJECT
public:
    explicit MessageView(ChatMessage message, QWidget* parent = nullptr);

    const ChatMessage& message() const { return message_; }
    // Shows another message (a reply that grew is updated in place).
    void setMessage(ChatMessage message);
    // Lays out what of the message lies between `top` and `bottom`; returns by how
    // much the height above `anchor` changed (see ReplyText::reveal).
    int reveal(int top, int bottom, int anchor);
    // A point of the row that stays the same point of what it shows when the row is
    // laid out at another width (see ReplyText::Place); elsewhere a share of the height.
    struct Place {
        std::optional<ReplyText::Place> reply;
        qreal fraction = 0;
    };
    Place placeAt(int y) const;
    // Where that point is at the row's present width.
    int yOf(const Place& place);
    // What the estimate of a row needs of its message, counted once, so that
    // estimating it at another width is arithmetic alone.
    struct Extent {
        enum class Kind { reply, user, error, notice, tool, result };
        Kind kind = Kind::result;
        std::size_t bytes = 0;              // a reply's bytes
        int newlines = 0;                   // and its line breaks
        std::vector<std::uint32_t> lines;   // a prompt's, notice's or error's line lengths
    };
    static Extent extentOf(const ChatMessage& message);
    // How many messages were counted so, since the start: a width change counts none.
    static std::uint64_t extentCount();
    // The height of a row showing the message at `width`, estimated without building it.
    static int estimateHeight(const Extent& extent, int width);
    static int estimateHeight(const ChatMessage& message, int width);
    // The reply's text view (null for other kinds).
    ReplyText* replyText() const { return reply_; }

    // The symbol drawn for a tool, by its exact name.
    static QString icon(const std::string& toolName);
    // "Done", the cost, the turns and the time of a run, joined by " · ".
    static QString resultText(const ChatMessage::Result& result);

    // How many times rows were asked for their height for a width, since the start:
    // a list at rest asks none.
    static std::uint64_t measureCount();

    // The text of a prompt, reply or error, as shown (empty for other kinds).
    QString text() const;
    // The widget that holds it, selectable (null for other kinds).
    QWidget* selectableText() const;
    // The label of a prompt or error (null for other kinds).
    QLabel* textLabel() const { return text_; }
    // What the mouse selected in the text, as plain text (empty when nothing is).
    QString selectedText() const;
    void clearSelection();
    // Tab and Shift+Tab in its text once a click gave it the keyboard: `exit(forward)`
    // takes the keyboard elsewhere (the reply box), or returns false to leave that
    // to reading order.
    void setKeyboardExit(std::function<bool(bool forward)> exit) { exit_ = std::move(exit); }

Q_SIGNALS:
    // The mouse went down in the text: a new selection may begin here.
    void selecting();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    ChatMessage message_;
    QVBoxLayout* layout_;
    QWidget* body_ = nullptr;
    QLabel* text_ = nullptr;
    ReplyText* reply_ = nullptr;
    std::function<bool(bool)> exit_;
};

}  // namespace Tollbeam
