/*
 * Builds the scrolling settings column and the rows and groups in it, each acting on an
 * AppSettings, a KeepAwake and a play function handed in through SettingsContext. Control runs in
 * a loop: a tap makes IslandSwitch emit flipped without moving, a handler changes the setting, and
 * the setting's change signal then moves the switch. A refused or failed change therefore leaves
 * the view as it was. KeepAwakeRows adds one detour, since turning on the lid-closed setting may
 * first have to install a helper, which finishes in a callback. Constructors show the current
 * state once by hand, because the signals report only later changes.
 */
#include "Controls/SettingsPanel.hpp"

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Model/AwayMode.hpp"
#include "Controls/Controls.hpp"
#include "Controls/EdgeFade.hpp"
#include "Model/KeepAwake.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

namespace {

// Each channel, alpha included, goes linearly from a at t = 0 to b at t = 1: alphas 0.2 and 0.8 at
// t = 0.5 give 0.5. t is not clamped here, so the caller must keep it in 0 to 1 or a channel can
// leave the range fromRgbF accepts.
QColor mix(const QColor& a, const QColor& b, qreal t) {
    auto lerp = [t](qreal x, qreal y) { return x + (y - x) * t; };
    return QColor::fromRgbF(float(lerp(a.redF(), b.redF())), float(lerp(a.greenF(), b.greenF())),
                            float(lerp(a.blueF(), b.blueF())), float(lerp(a.alphaF(), b.alphaF())));
}

// Text that acts as a button, in the platform's plain style.
class TextButton final : public QAbstractButton {
public:
    // The fixed size policy makes a layout use sizeHint() as the exact size, so the clickable area
    // is no larger than the text.
    TextButton(const QString& text, qreal points, const QColor& color, QWidget* parent)
        : QAbstractButton(parent), color_(color) {
        setText(text);
        setFont(Style::font(points));
        setCursor(Qt::PointingHandCursor);
        KeyFocus::attach(this, {KeyFocus::rounded(4)});
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Rounded up because text widths are fractional: an advance of 61.2 needs 62 pixels, and 61
    // would cut the last glyph.
    QSize sizeHint() const override {
        const QFontMetricsF m(font());
        return QSize(qCeil(m.horizontalAdvance(text())), qCeil(m.height()));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(font());
        // The pressed look fades a copy, so color_ keeps its full alpha for the next paint: a
        // colour with alpha 0.5 is drawn at 0.3 while held down.
        QColor c = color_;
        if (isDown()) c.setAlphaF(c.alphaF() * 0.6f);
        p.setPen(c);
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    QColor color_;
};

// A filled circle of the given diameter.
class Dot final : public QWidget {
public:
    // The widget is rounded up to whole pixels while the circle keeps its exact diameter, so a
    // fractional dot is not clipped.
    Dot(qreal diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
        setFixedSize(qCeil(diameter), qCeil(diameter));
    }
    // An unchanged colour returns early, so KeepAwakeRows::refresh() can call this on every status
    // change without causing a repaint.
    void setColor(const QColor& c) {
        if (c == color_) return;
        color_ = c;
        update();
    }
    QColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        p.drawEllipse(QRectF(0, 0, diameter_, diameter_));
    }

private:
    qreal diameter_;
    QColor color_;
};

// Installs the layout on owner, which must not have one already, since Qt keeps the first. Margins
// are set to zero because the style's defaults would otherwise indent each nested group further.
QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

// MARK: - Helpers

SettingsContext SettingsContext::resolved() const {
    // Works on a copy and fills only the empty members, so a caller can replace one service and
    // keep the shared others. Resolving a resolved context changes nothing, which lets
    // SettingsPanel pass its own on to KeepAwakeRows, which resolves again.
    SettingsContext out = *this;
    if (!out.settings) out.settings = &AppSettings::shared();
    if (!out.awake) out.awake = &KeepAwake::shared();
    // The shared alert is looked up when a sound is played, not here. The name is optional: the
    // Test button passes none, the picker passes its choice.
    if (!out.play) out.play = [](const std::optional<std::string>& name) { AwayAlert::shared().play(name); };
    return out;
}

QLabel* makeLabel(const QString& text, qreal points, int weight, const QColor& color, bool wrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps Qt from guessing at rich text, so a "<" in a status or an error message
    // shows as typed.
    label->setTextFormat(Qt::PlainText);
    label->setFont(Style::font(points, QFont::Weight(weight)));
    label->setWordWrap(wrap);
    // The colour goes into the label's own palette as WindowText, the role QLabel draws its text
    // with.
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    return label;
}

// The arguments run top, bottom, left, right, while setContentsMargins takes left, top, right,
// bottom; keep the reordering below when changing either. The box takes over w as its child but
// has no parent itself, so the caller must add it to a layout or give it one.
QWidget* padded(QWidget* w, int top, int bottom, int left, int right) {
    auto* box = new QWidget;
    auto* layout = column(box, 0);
    layout->setContentsMargins(left, top, right, bottom);
    layout->addWidget(w);
    return box;
}

// The style sheet is set on the scroll bar and not on the area, because a sheet on the area would
// cascade to every widget inside it. The 3px radius is half the 6px width, which gives the handle
// round ends.
void applyThinScrollBar(QScrollArea* area) {
    area->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,64); border-radius: 3px; min-height: 20px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
}

// MARK: - IslandSwitch

IslandSwitch::IslandSwitch(bool on, QWidget* parent)
    : QAbstractButton(parent), on_(on), position_(on ? 1 : 0), animation_(new QVariantAnimation(this)) {
    KeyFocus::attach(this, {KeyFocus::capsule()});
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleDescription(on ? QStringLiteral("On") : QStringLiteral("Off"));
    animation_->setDuration(flipMs);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        position_ = v.toReal();
        update();
    });
    // A click only reports the wanted state; on_ stays until the owner calls setOn(). An owner
    // that ignores the signal leaves the switch where it was.
    connect(this, &QAbstractButton::clicked, this, [this] { Q_EMIT flipped(!on_); });
}

// Takes the new state at once and lets only the painted position follow. It does not emit flipped,
// so a setting's change signal can call it without starting a loop.
void IslandSwitch::setOn(bool on) {
    if (on == on_) return;
    on_ = on;
    setAccessibleDescription(on ? QStringLiteral("On") : QStringLiteral("Off"));
    const qreal target = on ? 1 : 0;
    // Stopping leaves position_ where it is, and the new run starts there: a switch turned off
    // while its knob is at 0.7 slides from 0.7 back to 0 instead of jumping to an end first.
    animation_->stop();
    // A hidden switch, reduced motion or a snapshot gets the end position directly, so no
    // half-finished flip is shown.
    if (isVisible() && !Style::reduceMotion() && !Style::isSnapshot(this)) {
        animation_->setStartValue(position_);
        animation_->setEndValue(target);
        animation_->start();
    } else {
        position_ = target;
        update();
    }
}

QSize IslandSwitch::sizeHint() const { return QSize(int(trackWidth), int(trackHeight)); }

// Clicks in the corners of the rectangle, outside the painted capsule, do not count.
bool IslandSwitch::hitButton(const QPoint& pos) const { return Style::capsule(rect()).contains(pos); }

void IslandSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0, 0, trackWidth, trackHeight);
    // The clamp keeps the knob inside the track and the mixed colours in range.
    const qreal t = std::clamp(position_, qreal(0), qreal(1));
    p.fillPath(Style::capsule(track), mix(QColor(255, 255, 255, qRound(0.16 * 255)), QColor(255, 255, 255, qRound(0.9 * 255)), t));
    const qreal inset = 2;
    // The knob travels the track's width less both insets and its own width, so it ends 2 from the
    // left edge at t = 0 and 2 from the right edge at t = 1. Its top inset is also 2, so it is
    // vertically centred only while trackHeight equals knob + 4.
    const qreal x = track.left() + inset + t * (trackWidth - 2 * inset - knob);
    const QRectF knobRect(x, track.top() + inset, knob, knob);
    // A soft shadow half a point below the knob.
    p.setPen(Qt::NoPen);
    // Two ellipses stand in for a blur: a wider one at half strength, then a tighter one at full
    // strength. Both must come before the knob, which covers their middle.
    p.setBrush(QColor(0, 0, 0, qRound(0.25 * 255 * 0.5)));
    p.drawEllipse(knobRect.translated(0, 0.5).adjusted(-1, -1, 1, 1));
    p.setBrush(QColor(0, 0, 0, qRound(0.25 * 255)));
    p.drawEllipse(knobRect.translated(0, 0.5).adjusted(-0.5, -0.5, 0.5, 0.5));
    // The knob darkens while the track brightens, white on a faint track when off and black on a
    // nearly white one when on, so it stands out at both ends.
    p.setBrush(mix(QColor(255, 255, 255), QColor(0, 0, 0), t));
    p.drawEllipse(knobRect);
}

// MARK: - SettingRow

SettingRow::SettingRow(const QString& title, const QString& detail, bool on, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->setContentsMargins(0, 0, 0, 0);
    title_ = makeLabel(title, 12, QFont::Medium, Ink::primary(), true, this);
    title_->setObjectName(QStringLiteral("settingTitle"));
    detail_ = makeLabel(detail, 10.5, QFont::Normal, Ink::tertiary(), true, this);
    detail_->setObjectName(QStringLiteral("settingDetail"));
    texts->addWidget(title_);
    texts->addWidget(detail_);
    // The stretch gives the texts all the width that the spacing and the switch leave, and long
    // texts wrap within it.
    row->addLayout(texts, 1);
    // The row's 10 pt spacing on both sides of a flexible space of at least 8.
    row->addSpacing(10 + 8 + 10);
    switch_ = new IslandSwitch(on, this);
    // The switch has no text of its own, so a screen reader needs the row's title as its name.
    switch_->setAccessibleName(title);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // The signal is passed on unchanged. The row does not move its switch either; that takes a
    // later setOn().
    connect(switch_, &IslandSwitch::flipped, this, &SettingRow::flipped);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void SettingRow::setDetail(const QString& detail) { detail_->setText(detail); }

// MARK: - DimmedGroup

DimmedGroup::DimmedGroup(QWidget* parent) : QWidget(parent), effect_(new QGraphicsOpacityEffect(this)) {
    // The effect is installed once with its dimmed opacity and then only switched on and off.
    // While disabled it draws the group unchanged.
    effect_->setOpacity(dimmedOpacity);
    effect_->setEnabled(false);
    setGraphicsEffect(effect_);
}

// Disabling the group also disables the widgets in it, so a dimmed switch cannot be flipped, by
// mouse or by keyboard.
void DimmedGroup::setDimmed(bool dimmed) {
    setEnabled(!dimmed);
    effect_->setEnabled(dimmed);
}

// The effect reports dimmedOpacity even while it is off, hence the check: a group that is not
// dimmed answers 1.
qreal DimmedGroup::opacity() const { return effect_->isEnabled() ? effect_->opacity() : 1.0; }

// MARK: - AwayModeRows

AwayModeRows::AwayModeRows(SettingsContext context, QWidget* parent)
    : QWidget(parent), context_(context.resolved()) {
    AppSettings& s = *context_.settings;
    auto* layout = column(this, 4);
    layout->addWidget(SettingRow::bound(QStringLiteral("Away mode"),
                                        QStringLiteral("Play a sound when an agent asks for permission or has a question."),
                                        s, &AppSettings::awayMode, &AppSettings::setAwayMode,
                                        &AppSettings::awayModeChanged, this));
    // Everything that matters only in away mode sits in this group, so one setDimmed() call covers
    // both switches and the sound row.
    group_ = new DimmedGroup(this);
    group_->setObjectName(QStringLiteral("awayGroup"));
    auto* rows = column(group_, 4);
    rows->addWidget(SettingRow::bound(QStringLiteral("Also when an agent finishes"),
                                      QStringLiteral("Sound when it's done and waiting for your next message."), s,
                                      &AppSettings::awayOnFinish, &AppSettings::setAwayOnFinish,
                                      &AppSettings::awayOnFinishChanged, group_));
    rows->addWidget(SettingRow::bound(QStringLiteral("Remind me every 2 minutes"),
                                      QStringLiteral("Repeat while an approval or question is still waiting."), s,
                                      &AppSettings::awayRepeat, &AppSettings::setAwayRepeat,
                                      &AppSettings::awayRepeatChanged, group_));

    auto* sound = new QWidget(group_);
    auto* soundRow = new QHBoxLayout(sound);
    soundRow->setContentsMargins(0, 3, 0, 3);
    soundRow->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(makeLabel(QStringLiteral("Sound"), 12, QFont::Medium, Ink::primary(), true, sound));
    texts->addWidget(makeLabel(QStringLiteral("Uses your computer's alert volume."), 10.5, QFont::Normal,
                               Ink::tertiary(), true, sound));
    soundRow->addLayout(texts, 1);
    picker_ = new QComboBox(sound);
    picker_->setObjectName(QStringLiteral("soundPicker"));
    picker_->setFixedWidth(130);
    picker_->setFont(Style::font(12));
    picker_->setAccessibleName(QStringLiteral("Sound"));
    for (const auto& name : AwayAlert::sounds()) picker_->addItem(QString::fromStdString(name));
    // Raised to the number of sounds so that the list need not scroll.
    picker_->setMaxVisibleItems(int(AwayAlert::sounds().size()));
    KeyFocus::attach(picker_, {KeyFocus::rounded(4), [this] { picker_->showPopup(); }});
    soundRow->addWidget(picker_, 0, Qt::AlignVCenter);
    test_ = new PillButton(QStringLiteral("Test"), PillButton::Style::secondary, false,
                           [this] { context_.play(std::nullopt); }, sound);
    test_->setObjectName(QStringLiteral("soundTest"));
    soundRow->addWidget(test_, 0, Qt::AlignVCenter);
    rows->addWidget(sound);
    layout->addWidget(group_);

    showSound();
    // Only a choice the user makes plays; showing the view plays nothing, and
    // choosing the sound already set changes nothing.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        const std::string name = picker_->itemText(index).toStdString();
        if (name == context_.settings->awaySound()) return;
        context_.settings->setAwaySound(name);
        context_.play(name);
    });
    // Keeps the picker right when the sound is changed elsewhere. After the user's own choice it
    // merely selects the same entry again.
    connect(&s, &AppSettings::awaySoundChanged, this, [this] { showSound(); });
    group_->setDimmed(!s.awayMode());
    connect(&s, &AppSettings::awayModeChanged, this, [this](bool on) { group_->setDimmed(!on); });
}

// Selecting by code does not emit activated, so this can run at any time without playing a sound.
void AwayModeRows::showSound() {
    // A stored name that is no offered sound shows no selection.
    picker_->setCurrentIndex(picker_->findText(QString::fromStdString(context_.settings->awaySound())));
}

// MARK: - KeepAwakeRows

QString KeepAwakeRows::lidDetail(bool helperInstalled) {
    // Both limits are read from KeepAwake, so the text follows its constants. The minutes come
    // from a whole-number division: 300 seconds read as 5, but 90 would read as 1.
    if (helperInstalled)
        return QStringLiteral("Stops below ") + QString::number(KeepAwake::batteryFloor) +
               QStringLiteral("% battery and ") + QString::number(KeepAwake::graceSeconds / 60) +
               QString::fromUtf8(" min after agents finish. Don’t put a running computer in a bag.");
    return QStringLiteral("Needs your computer password once, to let Tollbeam switch lid-closed sleep on and off.");
}

KeepAwakeRows::KeepAwakeRows(SettingsContext context, QWidget* parent)
    : QWidget(parent), context_(context.resolved()) {
    AppSettings& s = *context_.settings;
    KeepAwake& awake = *context_.awake;
    auto* layout = column(this, 6);

    keepAwakeRow_ = SettingRow::bound(
        QStringLiteral("Keep the computer awake while agents work"),
        QStringLiteral("No idle sleep while a turn is running. The screen can still turn off."), s,
        &AppSettings::keepAwake, &AppSettings::setKeepAwake, &AppSettings::keepAwakeChanged, this);
    keepAwakeRow_->setObjectName(QStringLiteral("keepAwakeRow"));
    layout->addWidget(keepAwakeRow_);

    lidGroup_ = new DimmedGroup(this);
    auto* lidLayout = column(lidGroup_, 0);
    // Not made with bound() like the row above, which is given the setter: a flip here has to go
    // through setLidClosed, which may need to install the helper before the setting can change.
    lidRow_ = new SettingRow(QString::fromUtf8("…even with the lid closed"), lidDetail(awake.lidHelperInstalled()),
                             s.keepAwakeLidClosed(), lidGroup_);
    lidRow_->setObjectName(QStringLiteral("lidClosedRow"));
    lidLayout->addWidget(lidRow_);
    layout->addWidget(lidGroup_);
    // The switch asks; whether it moves is up to setLidClosed.
    connect(lidRow_, &SettingRow::flipped, this, &KeepAwakeRows::setLidClosed);
    connect(&s, &AppSettings::keepAwakeLidClosedChanged, this, [this](bool on) { lidRow_->setOn(on); });

    error_ = makeLabel(QString(), 10.5, QFont::Normal, Ink::over(), true, this);
    error_->setObjectName(QStringLiteral("setupError"));
    layout->addWidget(error_);

    statusLine_ = new QWidget(this);
    statusLine_->setObjectName(QStringLiteral("awakeStatus"));
    auto* status = new QHBoxLayout(statusLine_);
    status->setContentsMargins(0, 2, 0, 0);
    status->setSpacing(6);
    auto* dot = new Dot(5, statusLine_);
    // Dot is local to this file, so the member is cast back in refresh(). It must therefore keep
    // pointing to a Dot.
    statusDot_ = dot;
    status->addWidget(dot, 0, Qt::AlignVCenter);
    statusText_ = makeLabel(QString(), 10.5, QFont::Normal, Ink::secondary(), true, statusLine_);
    status->addWidget(statusText_, 1);
    layout->addWidget(statusLine_);

    remove_ = new TextButton(QString::fromUtf8("Remove lid-closed permission…"), 10.5, Ink::tertiary(), this);
    remove_->setObjectName(QStringLiteral("removeLidPermission"));
    removeLine_ = padded(remove_, 2);
    removeLine_->setParent(this);
    // Without the alignment Qt would centre the fixed-width button in the wider line.
    removeLine_->layout()->setAlignment(remove_, Qt::AlignLeft);
    layout->addWidget(removeLine_);
    // No row is changed here; the view follows once KeepAwake signals a change.
    connect(remove_, &QAbstractButton::clicked, this, [this] { context_.awake->uninstallLidHelper(); });

    // The three signals share one refresh, which is free to run more often than needed. The
    // lid-closed setting is not among them because its own connection above moves the switch.
    connect(&s, &AppSettings::keepAwakeChanged, this, [this] { refresh(); });
    connect(&awake, &KeepAwake::statusChanged, this, [this] { refresh(); });
    connect(&awake, &KeepAwake::lidHelperInstalledChanged, this, [this] { refresh(); });
    refresh();
}

// Rewrites the rows from the settings, KeepAwake and setupError_ rather than tracking what
// changed, so a new piece of state needs only a line here and a signal that leads here. The lid
// switch's position is left out.
void KeepAwakeRows::refresh() {
    const bool on = context_.settings->keepAwake();
    const KeepAwake& awake = *context_.awake;
    lidGroup_->setDimmed(!on);
    lidRow_->setDetail(lidDetail(awake.lidHelperInstalled()));
    error_->setText(setupError_.value_or(QString()));
    error_->setVisible(setupError_.has_value());
    statusLine_->setVisible(on);
    const KeepAwake::Status& st = awake.status();
    // Failure is tested first, so a status that is both failed and active shows the warning
    // colour.
    static_cast<Dot*>(statusDot_)->setColor(st.failed ? Ink::warn() : st.active ? Ink::thisChat() : Ink::tertiary());
    statusText_->setText(awake.status().text);
    // This asks about the rule, while the detail text asks about the helper, so the offer to
    // remove depends on the rule alone.
    removeLine_->setVisible(awake.lidRuleInstalled());
}

// Handles a requested flip of the lid switch. Turning on without the helper installs it first and
// changes the setting only on success; turning off, or turning on with the helper present, changes
// it at once. The switch itself moves only through keepAwakeLidClosedChanged.
void KeepAwakeRows::setLidClosed(bool on) {
    // One prompt at a time: a flip while the password is asked for is ignored.
    if (installing_) return;
    // Each new attempt drops the last error, and refreshing now hides it before the password
    // prompt instead of after.
    setupError_.reset();
    refresh();
    if (on && !context_.awake->lidHelperInstalled()) {
        // Set before the call, so that a callback that runs before installLidHelper returns still
        // clears it last. Set afterwards, the flag could stay on and block every later flip.
        installing_ = true;
        // The rows may be destroyed before the callback runs, so it reaches them through a
        // QPointer, which becomes null then. The settings are captured separately so that a
        // successful install is still recorded; they must outlive the callback.
        QPointer<KeepAwakeRows> self(this);
        AppSettings* settings = context_.settings;
        context_.awake->installLidHelper([self, settings](std::optional<KeepAwake::SetupError> error) {
            if (self) self->installing_ = false;
            if (error) {
                // The setting stays as it was; the switch never moved.
                if (self) {
                    self->setupError_ = error->description();
                    self->refresh();
                }
                return;
            }
            settings->setKeepAwakeLidClosed(true);
        });
        return;
    }
    context_.settings->setKeepAwakeLidClosed(on);
}

// MARK: - SettingsPanel

SettingsPanel::SettingsPanel(SettingsContext context, QWidget* parent) : QScrollArea(parent) {
    // Resolved before use, since the rows below take a reference to the settings.
    context = context.resolved();
    AppSettings& s = *context.settings;
    setObjectName(QStringLiteral("settingsPanel"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    applyThinScrollBar(this);

    column_ = new QWidget;
    auto* layout = new QVBoxLayout(column_);
    // The right margin keeps the switches clear of the scroll bar.
    layout->setContentsMargins(0, 0, 10, 8);
    layout->setSpacing(6);
    layout->addWidget(new Eyebrow(QStringLiteral("Notch"), Ink::tertiary()));
    layout->addWidget(SettingRow::bound(QStringLiteral("Live cost while agents work"),
                                        QString::fromUtf8("The “Working · $0.84” pill under the notch"), s,
                                        &AppSettings::showWorking, &AppSettings::setShowWorking,
                                        &AppSettings::showWorkingChanged));
    layout->addWidget(SettingRow::bound(QStringLiteral("Prices while I type"),
                                        QStringLiteral("This chat vs. new chat, under the notch"), s,
                                        &AppSettings::showTypingPrices, &AppSettings::setShowTypingPrices,
                                        &AppSettings::showTypingPricesChanged));
    layout->addWidget(SettingRow::bound(QStringLiteral("Pop up when an agent finishes"),
                                        QString::fromUtf8("“✓ Done” with the agent’s last message"), s,
                                        &AppSettings::showFinished, &AppSettings::setShowFinished,
                                        &AppSettings::showFinishedChanged));
    layout->addWidget(padded(new Eyebrow(QStringLiteral("Away"), Ink::tertiary()), 10));
    layout->addWidget(SettingRow::bound(QStringLiteral("Away mode"), QStringLiteral("Play a sound when an agent needs you"),
                                        s, &AppSettings::awayMode, &AppSettings::setAwayMode,
                                        &AppSettings::awayModeChanged));
    layout->addWidget(padded(new Eyebrow(QStringLiteral("Keep agents running"), Ink::tertiary()), 10));
    keepAwake_ = new KeepAwakeRows(context);
    layout->addWidget(keepAwake_);
    // Takes up spare height when the panel is taller than its rows, which keeps them together at
    // the top.
    layout->addStretch(1);
    // Called after the layout is installed, as QScrollArea requires for the widget to show. The
    // scroll area owns the column from here on.
    setWidget(column_);
    // The island's black shows between the rows: the scroll area, its viewport
    // and the column paint nothing (setWidget turns the column's fill on).
    for (QWidget* w : {static_cast<QWidget*>(this), viewport(), column_}) w->setAutoFillBackground(false);

    // Rows that scroll under the last 14 points fade into the island's black.
    fade_ = new EdgeFade(fadeHeight, viewport(), Qt::black);
    fade_->setObjectName(QStringLiteral("settingsFade"));
}

}  // namespace Tollbeam
