#include "Chat/MessageView.hpp"

#include <map>
#include <optional>

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "Chat/Markdown.hpp"
#include "Controls/Controls.hpp"
#include "Controls/Icons.hpp"
#include "Controls/OneLine.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/Models.hpp"

namespace Tollbeam {

namespace {

std::uint64_t measured = 0;

QLabel* symbolLabel(const QString& name, qreal size, const QColor& color) {
    auto* l = new QLabel;
    l->setObjectName(QStringLiteral("symbol.") + name);
    l->setPixmap(Icons::pixmap(name, size, color, 2));
    l->setFixedSize(qCeil(size), qCeil(size));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

void setTextColor(QWidget* w, const QColor& c) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    w->setPalette(pal);
}

// Text the mouse can select and copy, which never takes the keyboard: the reply
// box keeps it, and no caret shows in a message. A selection looks the same
// without the focus as with it.
void selectableByMouse(QWidget* w, Qt::TextInteractionFlags more = {}) {
    if (auto* label = qobject_cast<QLabel*>(w)) label->setTextInteractionFlags(Qt::TextSelectableByMouse | more);
    else if (auto* text = qobject_cast<QTextEdit*>(w)) text->setTextInteractionFlags(Qt::TextSelectableByMouse | more);
    w->setFocusPolicy(Qt::NoFocus);
    QPalette pal = w->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        pal.setColor(QPalette::Inactive, role, pal.color(QPalette::Active, role));
    w->setPalette(pal);
}

QLabel* plainLabel(const std::string& text, const QFont& font, const QColor& color, bool selectable) {
    auto* l = new QLabel(QString::fromStdString(text));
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

// The agent's reply: its Markdown drawn into a document that grows with it. When
// the reply goes on, only its last paragraph and what was added are parsed and
// laid out again, so a streamed reply costs what each piece of it costs.
class ReplyText final : public QTextBrowser {
public:
    explicit ReplyText(const std::string& text) {
        setObjectName(QStringLiteral("assistantText"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setOpenLinks(false);
        setOpenExternalLinks(false);
        setUndoRedoEnabled(false);
        viewport()->setCursor(Qt::IBeamCursor);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        setFont(Style::font(13.5));
        QPalette pal = palette();
        pal.setColor(QPalette::Text, Ink::primary());
        pal.setColor(QPalette::Base, Qt::transparent);
        pal.setColor(QPalette::Link, Ink::cold());
        setPalette(pal);
        selectableByMouse(this, Qt::LinksAccessibleByMouse);
        document()->setDocumentMargin(0);
        document()->setDefaultFont(font());
        document()->setUndoRedoEnabled(false);
        QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
        // Only web addresses open; the parser already left every other link as text.
        connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
            if (Markdown::isOpenableLink(url.toString(QUrl::FullyEncoded).toStdString())) QDesktopServices::openUrl(url);
        });
        // The view lays the document out at its own width as it is resized; only a
        // height at that width that the list does not know yet asks for a new layout.
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                [this](const QSizeF& size) {
                    const int w = qRound(document()->textWidth());
                    const auto known = heights_.find(w);
                    if (known != heights_.end() && known->second == qCeil(size.height())) return;
                    heights_.clear();
                    updateGeometry();
                });
        setReply(text);
    }

    // Shows `text`. When it goes on from what is shown, what came before the last
    // paragraph stays as it is drawn.
    void setReply(const std::string& text) {
        const bool goesOn = !shown_.empty() && text.size() >= shown_.size() &&
                            std::string_view(text).substr(0, shown_.size()) == shown_;
        if (goesOn) {
            QTextCursor c(document());
            c.setPosition(lastPosition_);
            c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            c.removeSelectedText();
            append(text, lastStart_);
        } else {
            document()->clear();
            lastStart_ = 0;
            lastPosition_ = 0;
            append(text, 0);
        }
        shown_ = text;
        heights_.clear();
        updateGeometry();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override {
        ++measured;
        if (const auto known = heights_.find(w); known != heights_.end()) return known->second;
        // A window dragged wider asks for many widths; only the latest few are kept.
        if (heights_.size() >= 8) heights_.clear();
        return heights_[w] = measure(w);
    }
    QSize sizeHint() const override { return QSize(400, heightForWidth(width() > 0 ? width() : 400)); }
    QSize minimumSizeHint() const override { return QSize(40, 0); }

protected:
    // The conversation scrolls, never the reply inside it.
    void wheelEvent(QWheelEvent* e) override { e->ignore(); }

    void changeEvent(QEvent* e) override {
        if (e->type() == QEvent::FontChange) heights_.clear();
        QTextBrowser::changeEvent(e);
    }

private:
    // The document's height at width `w`. A layout asks for widths the view does not
    // have (with and without the list's scroll bar, say): the document is laid out
    // at such a width silently and put back, so asking never changes what is shown
    // and never asks for another layout.
    int measure(int w) const {
        QTextDocument* doc = document();
        if (doc->textWidth() == qreal(w)) return qCeil(doc->size().height());
        const QSignalBlocker quiet(doc->documentLayout());
        const qreal shown = doc->textWidth();
        doc->setTextWidth(w);
        const int h = qCeil(doc->size().height());
        doc->setTextWidth(shown);
        doc->size();  // laid out whole again now, not piece by piece on a timer
        return h;
    }

    // Draws text[from...] at the end of the document; from is where a paragraph starts.
    void append(const std::string& text, std::size_t from) {
        const std::string_view rest = std::string_view(text).substr(from);
        const std::size_t last = Markdown::lastParagraphStart(rest);
        QTextCursor c(document());
        c.movePosition(QTextCursor::End);
        QTextBlockFormat block;
        // 3 points between lines at 13.5.
        block.setLineHeight(118, QTextBlockFormat::ProportionalHeight);
        if (c.position() == 0) c.setBlockFormat(block);
        insert(c, Markdown::render(rest.substr(0, last)), block);
        lastStart_ = from + last;
        lastPosition_ = c.position();
        insert(c, Markdown::render(rest.substr(last)), block);
    }

    void insert(QTextCursor& c, const std::vector<Markdown::Span>& spans, const QTextBlockFormat& block) {
        const QTextCharFormat plain;
        for (const Markdown::Span& s : spans) {
            QTextCharFormat f;
            if (s.emphasis) f.setFontItalic(true);
            if (s.strong) f.setFontWeight(QFont::Bold);
            if (s.code) f.setFontFamilies(QStringList{Style::mono(13).family()});
            if (s.link) {
                f.setAnchor(true);
                f.setAnchorHref(QString::fromUtf8(QUrl(QString::fromStdString(*s.link)).toEncoded()));
                f.setForeground(Ink::cold());
                f.setFontUnderline(true);
            }
            const QString text = QString::fromStdString(s.text);
            qsizetype start = 0;
            for (;;) {
                const qsizetype nl = text.indexOf(QLatin1Char('\n'), start);
                c.insertText(text.mid(start, nl < 0 ? -1 : nl - start), f);
                if (nl < 0) break;
                c.insertBlock(block, plain);
                start = nl + 1;
            }
        }
    }

    std::string shown_;
    mutable std::map<int, int> heights_;  // height by width, for the text shown
    std::size_t lastStart_ = 0;  // where the last paragraph starts in the text
    int lastPosition_ = 0;       // and in the document
};

namespace {

// The user's prompt: a bubble at the right edge that never comes closer than 80
// to the left edge and wraps long text inside.
class UserRow final : public QWidget {
public:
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
        if (label_ && (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange)) remeasure();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::continuousRect(bubble_, 14), Win::cardHi());
    }

private:
    void remeasure() {
        natural_.reset();
        sizes_.clear();
        updateGeometry();
        place();
    }
    // The text's size in a row `w` wide: its natural width, wrapped at the room left.
    // Asking the label lays its text out anew, so each width is asked once per text.
    QSize textSize(int w) const {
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
        const int unwrapped = label_->heightForWidth(1 << 20);
        for (int more = 0; more < 8 && label_->heightForWidth(w) > unwrapped; ++more) ++w;
        natural_ = w;
        return w;
    }
    void place() {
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
        qreal w = 10 + 14 + 8 + QFontMetricsF(nameFont()).horizontalAdvance(name_) + 10;
        if (!detail_.isEmpty()) w += 8 + QFontMetricsF(detailFont()).horizontalAdvance(detail_);
        return QSize(qCeil(w), rowHeight());
    }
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
        p.drawText(QPointF(x, cy + (nm.ascent() - nm.descent()) / 2), name);
        x += nm.horizontalAdvance(name) + 8;
        if (detail_.isEmpty() || x >= r.right() - 10) return;
        const QFontMetricsF dm(detailFont());
        p.setFont(detailFont());
        p.setPen(Ink::tertiary());
        p.drawText(QPointF(x, cy + (dm.ascent() - dm.descent()) / 2),
                   dm.elidedText(detail_, Qt::ElideRight, r.right() - 10 - x));
    }

private:
    static QFont nameFont() { return Style::font(11.5, QFont::DemiBold); }
    static QFont detailFont() { return Style::mono(11.5); }
    static int rowHeight() {
        const qreal line = std::max(QFontMetricsF(nameFont()).height(), QFontMetricsF(detailFont()).height());
        return qCeil(std::max<qreal>(line, 14) + 12);
    }
    QString name_;
    QString detail_;
};

// The error panel: full width, red text on a faint red rounded rectangle.
class ErrorPanel final : public QWidget {
public:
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
    message_ = std::move(message);
    // A streamed reply grows many times a second: only its text changes.
    if (sameKind) {
        if (auto* a = message_.as<ChatMessage::Assistant>(); a && reply_) {
            reply_->setReply(a->text);
            return;
        }
        if (auto* u = message_.as<ChatMessage::User>(); u && text_) {
            static_cast<UserRow*>(body_)->setText(u->text);
            return;
        }
    }
    build();
}

QString MessageView::text() const {
    if (reply_) return reply_->toPlainText();
    return text_ ? text_->text() : QString();
}

QWidget* MessageView::selectableText() const {
    if (reply_) return reply_;
    return text_;
}

QString MessageView::selectedText() const {
    if (reply_) return reply_->textCursor().selection().toPlainText();
    return text_ ? text_->selectedText() : QString();
}

void MessageView::clearSelection() {
    if (reply_ && reply_->textCursor().hasSelection()) {
        QTextCursor c = reply_->textCursor();
        c.clearSelection();
        reply_->setTextCursor(c);
    } else if (text_ && text_->hasSelectedText()) {
        text_->setSelection(0, 0);
    }
}

bool MessageView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress) Q_EMIT selecting();
    return QWidget::eventFilter(watched, event);
}

void MessageView::build() {
    if (body_) {
        layout_->removeWidget(body_);
        delete body_;
        body_ = nullptr;
    }
    text_ = nullptr;
    reply_ = nullptr;
    QWidget* body = nullptr;
    if (auto* u = message_.as<ChatMessage::User>()) {
        auto* row = new UserRow(u->text);
        text_ = row->label();
        body = row;
    } else if (auto* a = message_.as<ChatMessage::Assistant>()) {
        reply_ = new ReplyText(a->text);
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
    if (!body) body = new QWidget;
    if (reply_) reply_->viewport()->installEventFilter(this);
    else if (text_ && text_->textInteractionFlags() & Qt::TextSelectableByMouse) text_->installEventFilter(this);
    body_ = body;
    layout_->addWidget(body);
}

std::uint64_t MessageView::measureCount() { return measured; }

QString MessageView::icon(const std::string& name) {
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
    QStringList parts{QStringLiteral("Done")};
    if (r.cost) parts << QString::fromStdString(RozuVadi::Format::usd(*r.cost));
    if (r.turns) parts << QString::number(*r.turns) + QStringLiteral(" turn") + (*r.turns == 1 ? "" : "s");
    if (r.seconds) parts << QString::fromStdString(RozuVadi::Format::duration(*r.seconds));
    return parts.join(QStringLiteral(" · "));
}

}  // namespace Tollbeam
