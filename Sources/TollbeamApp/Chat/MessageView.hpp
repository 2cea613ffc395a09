#pragma once
// One message of a chat as the conversation shows it: the user's prompt as a
// bubble on the right, the agent's reply as Markdown text, a tool use as a
// compact chip, a notice as a grey line, an error as a red panel and the end of
// a run as a one-line summary. Text of prompts, replies and errors can be
// selected and copied.
#include <cstdint>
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
// are parsed and laid out; the others stand in with a height estimated from
// their length. So a reply of any length, with or without spaces, costs what the
// screenful shown costs. Paragraphs longer than `markdownLimit` are shown plain.
// What is selected and copied is the text as shown, whole. The text never takes
// the keyboard, but each web link in it is a stop that Tab reaches in order, and
// Return or Space opens it; a reply without links is no stop at all.
class ReplyText final : public QWidget {
    Q_OBJECT
public:
    // The most bytes a section holds (one paragraph of Markdown may hold more).
    static constexpr std::size_t sectionBytes = 2048;
    // A paragraph longer than this is shown as typed, without Markdown.
    static constexpr std::size_t markdownLimit = 16 * 1024;

    // `text` stays owned by the caller and must outlive this view or the next setReply.
    explicit ReplyText(const std::string* text, QWidget* parent = nullptr);
    // Shows `text`; `goesOn`: it is the text shown before with more at its end.
    void setReply(const std::string* text, bool goesOn);

    // Lays out what lies between `top` and `bottom` (own coordinates). Returns by
    // how much the height of what lay above `anchor` changed, so a list can keep
    // what it shows in place.
    int reveal(int top, int bottom, int anchor);
    // The height at `width` estimated from the text's length alone.
    static int estimateHeight(std::string_view text, int width);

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
    // The address of the link the keyboard is on, if any.
    std::optional<std::string> focusedLink() const;
    // Where that link is drawn, in own coordinates (empty while it is not laid out).
    QRect focusedLinkRect() const;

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

private:
    struct Shown;
    struct Section {
        std::size_t begin = 0, end = 0;  // bytes of the text
        int newlines = 0;
        bool markdown = false;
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
    void cut(std::size_t from);
    void appendPlain(std::size_t begin, std::size_t end);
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
    // The height of a row showing `message` at `width`, estimated without building it.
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
};

}  // namespace Tollbeam
