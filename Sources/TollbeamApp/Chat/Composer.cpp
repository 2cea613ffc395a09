#include "Chat/Composer.hpp"

#include <QAbstractTextDocumentLayout>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QShortcut>
#include <QTextBlock>
#include <QVBoxLayout>

#include "Controls/Controls.hpp"
#include "Controls/DropShadow.hpp"
#include "Controls/Icons.hpp"
#include "Controls/KeyFocus.hpp"
#include "Chat/PopMenu.hpp"

namespace Tollbeam {

namespace {

QPainterPath boxPath(QSize size) {
    return Style::continuousRect(QRectF(QPointF(0, 0), QSizeF(size)).adjusted(0.5, 0.5, -0.5, -0.5), 18);
}

QColor boxFill() { return QColor(26, 26, 29); }

constexpr qreal chipInset = 9;
constexpr qreal chipSpacing = 6;
constexpr qreal chipSymbol = 11;    // the 10.5 pt symbols
constexpr qreal chevronSymbol = 8;  // the 7.5 pt chevron

QFont chipFont() { return Style::font(12, QFont::Medium); }

}  // namespace

// MARK: - Chip

Chip::Chip(std::optional<QString> icon, std::optional<Brand> brand, QString text, bool showsChevron, QWidget* parent)
    : QWidget(parent), icon_(std::move(icon)), brand_(std::move(brand)), text_(std::move(text)),
      showsChevron_(showsChevron) {
    setObjectName(QStringLiteral("chip"));
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chip::changed() {
    updateGeometry();
    update();
}

void Chip::setIcon(std::optional<QString> icon) {
    if (icon == icon_) return;
    icon_ = std::move(icon);
    changed();
}

void Chip::setBrand(std::optional<Brand> brand) {
    if (brand == brand_) return;
    brand_ = std::move(brand);
    changed();
}

void Chip::setText(QString text) {
    if (text == text_) return;
    text_ = std::move(text);
    changed();
}

QSize Chip::sizeHint() const {
    qreal w = 2 * chipInset + QFontMetricsF(chipFont()).horizontalAdvance(text_);
    if (brand_) w += chipSymbol + chipSpacing;
    if (icon_) w += chipSymbol + chipSpacing;
    if (showsChevron_) w += chipSpacing + chevronSymbol;
    return QSize(qCeil(w), chipHeight);
}

void Chip::enterEvent(QEnterEvent* e) {
    QWidget::enterEvent(e);
    hover_ = true;
    update();
}

void Chip::leaveEvent(QEvent* e) {
    QWidget::leaveEvent(e);
    hover_ = false;
    update();
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    if (hover_) p.fillPath(Style::continuousRect(r, 8), QColor(255, 255, 255, qRound(0.07 * 255)));
    // The row is centred in the chip.
    const qreal content = sizeHint().width() - 2 * chipInset;
    qreal x = r.center().x() - content / 2;
    const qreal cy = r.center().y();
    auto symbol = [&](const QString& name, qreal size, const QColor& color) {
        Icons::paint(p, name, QRectF(x, cy - size / 2, size, size), color, size);
        x += size + chipSpacing;
    };
    if (brand_) symbol(QStringLiteral("cpu"), chipSymbol, Ink::secondary());
    if (icon_) symbol(*icon_, chipSymbol, Ink::secondary());
    const QFont f = chipFont();
    const QFontMetricsF fm(f);
    const qreal tw = fm.horizontalAdvance(text_);
    p.setFont(f);
    p.setPen(QColor(255, 255, 255, qRound((hover_ ? 0.9 : 0.66) * 255)));
    p.drawText(QPointF(x, cy + (fm.ascent() - fm.descent()) / 2), text_);
    x += tw + chipSpacing;
    if (showsChevron_)
        Icons::paint(p, QStringLiteral("chevron.up.chevron.down"),
                     QRectF(x, cy - chevronSymbol / 2, chevronSymbol, chevronSymbol), Ink::tertiary(), chevronSymbol);
}

// MARK: - SendButton

SendButton::SendButton(bool enabled, bool running, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), enabled_(enabled), running_(running), action_(std::move(action)),
      press_(new PressStyle(this)) {
    setObjectName(QStringLiteral("sendButton"));
    setFixedSize(32, 32);
    KeyFocus::attach(this, {KeyFocus::capsule()});
    setAttribute(Qt::WA_Hover);
    // Window-wide, so they act wherever the focus is while the composer is shown.
    stop_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    send_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    sendKeypad_ = new QShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Enter)), this);
    for (QShortcut* s : {stop_, send_, sendKeypad_}) {
        s->setContext(Qt::WindowShortcut);
        s->setAutoRepeat(false);
    }
    connect(stop_, &QShortcut::activated, this, [this] {
        if (running_) trigger();
    });
    const auto sendNow = [this] {
        if (!running_ && enabled_) trigger();
    };
    connect(send_, &QShortcut::activated, this, sendNow);
    connect(sendKeypad_, &QShortcut::activated, this, sendNow);
    connect(this, &QAbstractButton::clicked, this, [this] { trigger(); });
    sync();
}

void SendButton::setState(bool enabled, bool running) {
    if (enabled == enabled_ && running == running_) return;
    enabled_ = enabled;
    running_ = running;
    sync();
    update();
}

void SendButton::sync() {
    setEnabled(active());
    stop_->setEnabled(running_);
    send_->setEnabled(!running_ && enabled_);
    sendKeypad_->setEnabled(!running_ && enabled_);
    setToolTip(running_ ? QStringLiteral("Stop (esc)") : QStringLiteral("Send (Ctrl+↩)"));
}

void SendButton::trigger() {
    if (!active()) return;
    if (action_) action_();
}

void SendButton::enterEvent(QEnterEvent* e) {
    QAbstractButton::enterEvent(e);
    hover_ = true;
    update();
}

void SendButton::leaveEvent(QEvent* e) {
    QAbstractButton::leaveEvent(e);
    hover_ = false;
    update();
}

bool SendButton::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    return d.x() * d.x() + d.y() * d.y() <= 16 * 16;
}

void SendButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0, 0, 32, 32);
    press_->apply(p, r);
    const bool dim = !active();
    QColor fill = dim ? QColor(255, 255, 255, qRound(0.08 * 255))
                      : QColor(255, 255, 255, qRound((hover_ ? 1.0 : 0.92) * 255));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(r);
    const QColor symbolColor = dim ? QColor(255, 255, 255, qRound(0.35 * 255)) : QColor(0, 0, 0);
    if (running_) Icons::paint(p, QStringLiteral("stop.fill"), r, symbolColor, 10);
    else Icons::paint(p, QStringLiteral("arrow.up"), r, symbolColor, 13);
}

// MARK: - PromptEditor

PromptEditor::PromptEditor(QString placeholder, int minHeight, QWidget* parent) : QTextEdit(parent) {
    setObjectName(QStringLiteral("promptEditor"));
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFixedHeight(minHeight);
    setFont(Style::font(14.5));
    setPlaceholderText(placeholder);
    setTabChangesFocus(true);
    // The box's fill shows through.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Ink::primary());
    pal.setColor(QPalette::Disabled, QPalette::Text, Ink::secondary());
    pal.setColor(QPalette::PlaceholderText, Ink::tertiary());
    pal.setColor(QPalette::Disabled, QPalette::PlaceholderText, Ink::tertiary());
    setPalette(pal);
    // The placeholder sits where the first typed line begins.
    document()->setDocumentMargin(0);
    setViewportMargins(5, 1, 0, 0);
    connect(document(), &QTextDocument::blockCountChanged, this, [this] { applyLineSpacing(); });
    applyLineSpacing();
}

void PromptEditor::setText(const QString& text) {
    if (text == toPlainText()) return;
    setPlainText(text);
    applyLineSpacing();
}

void PromptEditor::applyLineSpacing() {
    // Two points between lines, in every paragraph of the draft. The change is
    // merged into the edit that made the paragraph, so undo stays one step.
    QTextCursor c(document());
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
        if (b.blockFormat().lineHeightType() == QTextBlockFormat::LineDistanceHeight) continue;
        c.setPosition(b.position());
        QTextBlockFormat f = b.blockFormat();
        f.setLineHeight(2, QTextBlockFormat::LineDistanceHeight);
        c.joinPreviousEditBlock();
        c.setBlockFormat(f);
        c.endEditBlock();
    }
}

void PromptEditor::focusInEvent(QFocusEvent* e) {
    QTextEdit::focusInEvent(e);
    Q_EMIT focusChanged(true);
}

void PromptEditor::keyPressEvent(QKeyEvent* e) {
    // With nothing selected here, a copy is for what the mouse selected around the box.
    if (e->matches(QKeySequence::Copy) && !textCursor().hasSelection()) {
        e->ignore();
        return;
    }
    QTextEdit::keyPressEvent(e);
}

void PromptEditor::focusOutEvent(QFocusEvent* e) {
    QTextEdit::focusOutEvent(e);
    Q_EMIT focusChanged(false);
}

// MARK: - Composer

Composer::Composer(Options options, QWidget* accessory, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
    setObjectName(QStringLiteral("composer"));
    setAttribute(Qt::WA_TranslucentBackground, false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    editor_ = new PromptEditor(options_.placeholder, options_.height);
    // A stop like the box's buttons; its ring runs round the whole box.
    KeyFocus::attach(editor_, {[](const QWidget& box) { return boxPath(box.size()); }, {}, {}, this});
    auto* editorBox = new QHBoxLayout;
    editorBox->setContentsMargins(14, 14, 14, 4);
    editorBox->addWidget(editor_);
    column->addLayout(editorBox);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(10, 0, 10, 10);
    row->setSpacing(6);
    if (accessory) row->addWidget(accessory, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addStretch(1);
    hint_ = new QLabel(QStringLiteral("Ctrl+↩"));
    hint_->setObjectName(QStringLiteral("sendHint"));
    hint_->setFont(Style::mono(10.5, QFont::Medium));
    QPalette hp = hint_->palette();
    hp.setColor(QPalette::WindowText, Ink::tertiary());
    hint_->setPalette(hp);
    row->addWidget(hint_, 0, Qt::AlignVCenter);
    button_ = new SendButton(options_.canSend, options_.running, [this] { buttonAction(); });
    row->addWidget(button_, 0, Qt::AlignVCenter);
    column->addLayout(row);

    // The shadow lies under the box, so that a caret's blink never blurs it anew.
    shadow_ = new DropShadow(
        this, {QColor(0, 0, 0, qRound(0.25 * 255)), 20, QPointF(0, 4)},
        [](QSize size) { return boxPath(size); }, boxFill());

    connect(editor_, &QTextEdit::textChanged, this, [this] { Q_EMIT textChanged(editor_->toPlainText()); });
    connect(editor_, &PromptEditor::focusChanged, this, [this](bool on) {
        focused_ = on;
        update();
    });
    setState(options_.placeholder, options_.disabled, options_.canSend, options_.running);
}

QString Composer::text() const { return editor_->toPlainText(); }

void Composer::setText(const QString& text) { editor_->setText(text); }

void Composer::setState(const QString& placeholder, bool disabled, bool canSend, bool running) {
    options_.placeholder = placeholder;
    options_.disabled = disabled;
    options_.canSend = canSend;
    options_.running = running;
    if (editor_->placeholderText() != placeholder) editor_->setPlaceholderText(placeholder);
    QWidget* focus = window()->focusWidget();
    const KeyFocus* held = focus ? KeyFocus::of(focus) : nullptr;
    const bool byKeyboard = held && held->fromKeyboard();
    const bool starts = running && !button_->running();
    const bool ends = !running && button_->running();
    if (disabled && editor_->isEnabled()) {
        // The box holds the keyboard while its editor is off (Qt would hand it to
        // the next widget along), so that it can give it back.
        if (focus == editor_) setFocus(Qt::OtherFocusReason);
        editor_->setEnabled(false);
    } else if (!disabled && !editor_->isEnabled()) {
        editor_->setEnabled(true);
        if (focus == this || (!focus && isVisible())) editor_->setFocus(Qt::OtherFocusReason);
    }
    hint_->setVisible(canSend && !running);
    if (starts && (focus == editor_ || focus == this)) {
        // A reply sent from the box runs: the keyboard goes on to Stop, the one
        // control that acts on it now.
        button_->setState(canSend, running);
        button_->setFocus(Qt::ShortcutFocusReason);
        return;
    }
    if (ends && focus == button_ && editor_->isEnabled()) {
        // Stop turns back into Send: the keyboard goes back to the box, with its
        // ring when the keyboard had it on Stop.
        editor_->setFocus(byKeyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
        button_->setState(canSend, running);
        return;
    }
    // A button about to go dim hands the keyboard to the editor rather than to
    // whatever Qt would pick next.
    if (button_->hasFocus() && !(running || canSend)) takeFocus();
    button_->setState(canSend, running);
}

void Composer::takeFocus() {
    if (editor_->isEnabled()) editor_->setFocus(Qt::OtherFocusReason);
    else setFocus(Qt::OtherFocusReason);
}

void Composer::setActions(std::function<void()> send, std::optional<std::function<void()>> stop) {
    options_.send = std::move(send);
    options_.stop = std::move(stop);
}

void Composer::buttonAction() {
    if (options_.running) {
        if (options_.stop && *options_.stop) (*options_.stop)();
        return;
    }
    if (options_.send) options_.send();
}

void Composer::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Focus only when first shown, and never into a disabled editor.
    if (shownOnce_) return;
    shownOnce_ = true;
    if (!options_.disabled) editor_->setFocus(Qt::OtherFocusReason);
}

void Composer::mousePressEvent(QMouseEvent* e) {
    if (editor_->isEnabled()) editor_->setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(e);
}

void Composer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath box = boxPath(size());
    p.fillPath(box, boxFill());
    p.setPen(QPen(QColor(255, 255, 255, qRound((focused_ ? 0.16 : 0.09) * 255)), 1));
    p.drawPath(box);
}

bool Composer::editorRing() const {
    const KeyFocus* kf = KeyFocus::of(editor_);
    return kf && kf->ringShown();
}

// MARK: - Permission menu

namespace PermissionMenu {

QString symbol(PermissionMode mode) {
    switch (mode) {
        case PermissionMode::ask: return QStringLiteral("hand.raised");
        case PermissionMode::acceptEdits: return QStringLiteral("pencil");
        case PermissionMode::plan: return QStringLiteral("list.bullet.clipboard");
    }
    return QStringLiteral("hand.raised");
}

QString tooltip(PermissionMode mode) {
    switch (mode) {
        case PermissionMode::ask:
            return QStringLiteral("Commands and edits need approval. With “Answer Claude from the notch” on, approvals "
                                  "pop up in the notch.");
        case PermissionMode::acceptEdits:
            return QStringLiteral("File edits are applied without asking. Other commands still need approval.");
        case PermissionMode::plan:
            return QStringLiteral("The agent plans but doesn’t change files or run commands.");
    }
    return {};
}

PopMenuButton* make(std::function<PermissionMode()> current, std::function<void(PermissionMode)> choose,
                    QWidget* parent) {
    const PermissionMode now = current();
    auto* chip = new Chip(symbol(now), std::nullopt, QString::fromStdString(toString(now)), true);
    chip->setToolTip(tooltip(now));
    auto entries = [current, choose] {
        std::vector<MenuEntry> list;
        const PermissionMode selected = current();
        for (PermissionMode m : allPermissionModes)
            list.push_back(MenuEntry::item(toString(m), m == selected, [choose, m] { choose(m); }));
        return list;
    };
    auto* button = new PopMenuButton(entries, chip, parent);
    button->setObjectName(QStringLiteral("permissionMenu"));
    return button;
}

void show(PopMenuButton* button, PermissionMode mode) {
    if (!button) return;
    auto* chip = qobject_cast<Chip*>(button->label());
    if (!chip) return;
    chip->setIcon(symbol(mode));
    chip->setText(QString::fromStdString(toString(mode)));
    chip->setToolTip(tooltip(mode));
}

}  // namespace PermissionMenu

}  // namespace Tollbeam
