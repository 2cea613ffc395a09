/*
 * Draws the app's basic widgets by hand with QPainter: labels, rolling amounts, buttons, a pulsing
 * dot, cards and screen titles. The helpers at the top supply shapes, a closed-form spring, digit
 * cells of equal width and one process-wide reduce-motion flag that follows the desktop portal.
 * Springs drive both the press effect and the digit roll: an animation writes a progress value
 * into its owner, asks for a repaint, and the paint code derives offsets and opacity from it. A
 * widget that is hidden or in a snapshot skips these animations and shows a resting state. The
 * flag has one setter, which announces real changes so that dots already on screen can react.
 */
#include "Controls/Controls.hpp"

#include <algorithm>
#include <cmath>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QAbstractScrollArea>
#include <QEasingCurve>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QVBoxLayout>

#include "Controls/Icons.hpp"
#include "RozuVadi/Format.hpp"

namespace Tollbeam {

// MARK: - Style helpers

namespace Style {

// Walks the outline clockwise from the top edge, one corner at a time. An empty rectangle gives an
// empty path, and the radius is limited to half the shorter side.
QPainterPath continuousRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    if (rect.isEmpty()) return path;
    // The smooth corner starts 1.52866 radii before the corner point.
    constexpr qreal reach = 1.52866483;
    const qreal half = std::min(rect.width(), rect.height()) / 2;
    radius = std::clamp(radius, qreal(0), half);
    if (radius <= 0) {
        path.addRect(rect);
        return path;
    }
    // The smooth corner takes up more of the edge than its radius, so two of them can collide on a
    // short side. On a 100 by 40 rectangle half is 20: radius 13 needs 19.9 and stays smooth,
    // radius 14 needs 21.4 and falls back to plain arcs.
    if (radius * reach > half) {
        path.addRoundedRect(rect, radius, radius);
        return path;
    }
    const qreal r = radius;
    // One corner: `c` the corner point, `a` the unit step back along the edge
    // that arrives at it, `b` the unit step along the edge that leaves it.
    auto corner = [&](QPointF c, QPointF a, QPointF b) {
        // Turns curve constants given in radii into points: u counts back along the arriving edge,
        // v forward along the leaving one. For the top right corner, at(reach, 0) lies left of the
        // corner and at(0, reach) below it.
        auto at = [&](qreal u, qreal v) { return c + a * (u * r) + b * (v * r); };
        path.lineTo(at(reach, 0));
        path.cubicTo(at(1.08849323, 0), at(0.86840689, 0.02052440), at(0.66993427, 0.06549600));
        path.lineTo(at(0.63149399, 0.07491100));
        path.cubicTo(at(0.37282392, 0.16905899), at(0.16906013, 0.37282401), at(0.07491176, 0.63149399));
        path.cubicTo(at(0.02052440, 0.86840701), at(0, 1.08849299), at(0, reach));
    };
    // Starts just past the top left corner, because the first line of each corner call draws the
    // straight edge leading to it. The four calls must stay in clockwise order or the edges would
    // cross the shape.
    path.moveTo(rect.left() + reach * r, rect.top());
    corner(rect.topRight(), {-1, 0}, {0, 1});
    corner(rect.bottomRight(), {0, -1}, {-1, 0});
    corner(rect.bottomLeft(), {1, 0}, {0, -1});
    corner(rect.topLeft(), {0, 1}, {1, 0});
    path.closeSubpath();
    return path;
}

// The radius is half the shorter side, so a 60 by 24 rectangle gets fully round ends of radius 12.
QPainterPath capsule(const QRectF& rect) {
    QPainterPath path;
    const qreal r = std::min(rect.width(), rect.height()) / 2;
    path.addRoundedRect(rect, r, r);
    return path;
}

// Position at `t` seconds of a damped spring released at rest from 0 and pulled to 1. The three
// damping cases need separate formulas: below 1 it overshoots and swings back, at exactly 1 the
// general formulas would divide by zero, above 1 it creeps in as two decaying exponentials. A
// response of zero or less means it is there at once.
qreal spring(qreal t, qreal response, qreal dampingFraction) {
    if (t <= 0) return 0;
    if (response <= 0) return 1;
    const qreal w0 = 2 * M_PI / response;
    // Negative damping would make the swing grow without end; zero only keeps it swinging.
    const qreal z = std::max(dampingFraction, qreal(0));
    if (z < 1) {
        const qreal wd = w0 * std::sqrt(1 - z * z);
        return 1 - std::exp(-z * w0 * t) * (std::cos(wd * t) + (z * w0 / wd) * std::sin(wd * t));
    }
    if (z == 1) return 1 - std::exp(-w0 * t) * (1 + w0 * t);
    const qreal s = w0 * std::sqrt(z * z - 1);
    const qreal r1 = -z * w0 + s, r2 = -z * w0 - s;
    return 1 - (r2 * std::exp(r1 * t) - r1 * std::exp(r2 * t)) / (r2 - r1);
}

qreal springSettleTime(qreal response, qreal dampingFraction) {
    if (response <= 0) return 0;
    // The last moment, in milliseconds, at which the spring is still a thousandth
    // or more away from its target.
    constexpr int limitMs = 10000;
    int last = 0;
    // Runs through the whole range instead of stopping at the first close sample, because an
    // overshooting spring passes through its target and leaves it again. A spring that doesn't
    // settle therefore gets roughly the ten-second limit.
    for (int ms = 1; ms <= limitMs; ++ms)
        if (std::abs(spring(ms / 1000.0, response, dampingFraction) - 1) >= 1e-3) last = ms;
    return (last + 1) / 1000.0;
}

namespace {
// The one value all widgets read. It changes only in setReduceMotion, so that each change is
// announced.
bool reduceMotionFlag = false;

// What each desktop's own setting says: GNOME-like desktops switch animations
// off, KDE sets their duration factor to 0.
bool gnomeAnimationsOff = false;
bool kdeAnimationsOff = false;

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString gnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString gnomeKey = QStringLiteral("enable-animations");
const QString kdeGlobals = QStringLiteral("org.kde.kdeglobals.KDE");
const QString kdeKey = QStringLiteral("AnimationDurationFactor");

// Both the first reading and later announcements end here. A value of an unexpected type leaves
// the earlier state as it was.
void applyDesktopSetting(const QString& ns, const QString& key, QVariant v) {
    // The portal's Read wraps the value in a second variant.
    if (v.canConvert<QDBusVariant>()) v = qvariant_cast<QDBusVariant>(v).variant();
    if (ns == gnomeInterface && key == gnomeKey) {
        if (v.typeId() != QMetaType::Bool) return;
        gnomeAnimationsOff = !v.toBool();
    } else if (ns == kdeGlobals && key == kdeKey) {
        bool ok = false;
        const double factor = v.toDouble(&ok);
        if (!ok) return;
        kdeAnimationsOff = factor == 0;
    } else {
        // The portal announces changes of other settings through the same signal, so anything but
        // the two known keys is passed over.
        return;
    }
    // The two desktops' answers are kept apart and joined here. If KDE's factor is 0, a GNOME
    // value saying animations are on doesn't bring motion back.
    setReduceMotion(gnomeAnimationsOff || kdeAnimationsOff);
}

// Receives the portal's announcements of changed settings.
class PortalSettingsListener : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void settingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
        applyDesktopSetting(ns, key, value.variant());
    }
};
}  // namespace

// Created on first use and never deleted, so widgets destroyed late in the program's exit can
// still refer to it.
ReduceMotion& ReduceMotion::shared() {
    static auto* instance = new ReduceMotion;
    return *instance;
}

bool reduceMotion() { return reduceMotionFlag; }

// Returns early when nothing changes, so listeners hear only real flips. The flag is set before
// the signal goes out, because slots may ask reduceMotion() and must get the new value.
void setReduceMotion(bool on) {
    if (on == reduceMotionFlag) return;
    reduceMotionFlag = on;
    Q_EMIT ReduceMotion::shared().changed(on);
}

void watchReduceMotion() { watchReduceMotion(QDBusConnection::sessionBus()); }

// Subscribes to changes first and asks for the current values second, so a change made in between
// isn't lost. Nothing here blocks: until a reply arrives the flag keeps its value.
void watchReduceMotion(const QDBusConnection& connection) {
    // The desktop portal answers for GNOME-like and KDE desktops alike; without a
    // session bus or portal, animations stay on.
    QDBusConnection bus = connection;
    if (!bus.isConnected()) return;
    static auto* listener = new PortalSettingsListener;
    // The bus finds the slot by its parameter types' names, and QDBusVariant's
    // name is known only once the type is registered; unregistered, the connect
    // fails without a word and no change would ever be followed.
    qRegisterMetaType<QDBusVariant>();
    if (!bus.connect(portalService, portalPath, portalSettings, QStringLiteral("SettingChanged"), listener,
                     SLOT(settingChanged(QString, QString, QDBusVariant))))
        qWarning("Tollbeam: can't follow the desktop's animation setting");
    for (const auto& [ns, key] : {std::pair{gnomeInterface, gnomeKey}, std::pair{kdeGlobals, kdeKey}}) {
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, portalSettings,
                                                           QStringLiteral("Read"));
        call << ns << key;
        // The call gives up after two seconds. The watcher has no parent, so the handler below
        // must delete it after reading the reply.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [ns, key](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<QDBusVariant> reply = *w;
            // An error, such as a missing portal, an unknown key or a timeout, counts as no answer
            // and changes nothing.
            if (!reply.isError()) applyDesktopSetting(ns, key, reply.value().variant());
            w->deleteLater();
        });
    }
}

namespace {
// ASCII digits only, matching the ten that digitWidth measures. QChar::isDigit would also accept
// other scripts' digits, which may be wider than the cell.
bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// The widest digit sets the cell for all ten, so an amount keeps its width when only its digits
// change.
qreal digitWidth(const QFontMetricsF& m) {
    qreal w = 0;
    for (char d = '0'; d <= '9'; ++d) w = std::max(w, m.horizontalAdvance(QLatin1Char(d)));
    return w;
}

// The spacing the font itself puts after a character of the given advance.
// The metrics of single characters leave it out, so it is added here.
qreal fontSpacing(const QFont& f, qreal advance) {
    // Absolute spacing is a length in pixels, the other kind a percentage of the advance. Both 0,
    // the default of an untouched font, and 100 mean no change; 110 on an advance of 8 adds 0.8.
    if (f.letterSpacingType() == QFont::AbsoluteSpacing) return f.letterSpacing();
    const qreal percent = f.letterSpacing();
    return percent == 0 || percent == 100 ? 0 : advance * (percent - 100) / 100;
}

// Advance of each character (grapheme clusters are not split: the strings
// drawn here are formatted amounts and short texts).
std::vector<qreal> advances(const QString& text, const QFont& font, qreal tracking) {
    const QFontMetricsF m(font);
    const qreal dw = digitWidth(m);
    std::vector<qreal> out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size()) {
            const qreal a = m.horizontalAdvance(text.mid(i, 2));
            out.push_back(a + fontSpacing(font, a) + tracking);
            // The second half of a surrogate pair gets a zero entry, so the list has one entry per
            // UTF-16 unit and an index into the text is also an index into the advances.
            out.push_back(0);
            ++i;
            continue;
        }
        const qreal a = isDigit(c) ? dw : m.horizontalAdvance(c);
        out.push_back(a + fontSpacing(font, a) + tracking);
    }
    return out;
}

// Draws one character centred in its cell (digits) or at the cell's start.
void drawChar(QPainter& p, qreal x, qreal baseline, const QString& text, qsizetype i, const QFontMetricsF& m,
              qreal dw) {
    const QChar c = text[i];
    if (isDigit(c)) {
        // Centres a narrow digit in the shared cell: one 5 wide in a cell of 8 starts 1.5 in.
        const qreal w = m.horizontalAdvance(c);
        p.drawText(QPointF(x + (dw - w) / 2, baseline), QString(c));
    } else if (c.isHighSurrogate() && i + 1 < text.size()) {
        p.drawText(QPointF(x, baseline), text.mid(i, 2));
    } else if (!c.isLowSurrogate()) {
        // A low surrogate draws nothing, since the pair was already drawn at its high half.
        p.drawText(QPointF(x, baseline), QString(c));
    }
}
}  // namespace

// Sum of the same advances drawTabular steps by, so measuring and drawing agree. Tracking after
// the last character is included.
qreal tabularWidth(const QString& text, const QFont& font, qreal tracking) {
    qreal w = 0;
    for (qreal a : advances(text, font, tracking)) w += a;
    return w;
}

// `origin` is the left end of the baseline, not the top left corner. The painter's font is
// restored afterwards, while its pen and opacity are used as the caller set them.
void drawTabular(QPainter& p, QPointF origin, const QString& text, const QFont& font, qreal tracking) {
    const QFontMetricsF m(font);
    const qreal dw = digitWidth(m);
    const auto adv = advances(text, font, tracking);
    p.save();
    p.setFont(font);
    qreal x = origin.x();
    for (qsizetype i = 0; i < text.size(); ++i) {
        drawChar(p, x, origin.y(), text, i, m, dw);
        x += adv[static_cast<size_t>(i)];
    }
    p.restore();
}

}  // namespace Style

// MARK: - SpringAnimation

SpringAnimation::SpringAnimation(qreal response, qreal dampingFraction, QObject* parent)
    : QVariantAnimation(parent), response_(response), damping_(dampingFraction) {
    // The length comes from the spring itself, so the motion isn't cut off while still visible. At
    // least one millisecond keeps the duration above zero for an instant spring.
    setDuration(std::max(1, qRound(Style::springSettleTime(response, dampingFraction) * 1000)));
    setStartValue(0.0);
    setEndValue(0.0);
}

// Can be called while a run is under way. The new run begins at `from` at rest; the speed of the
// old one isn't carried over, only the position if the caller passes it.
void SpringAnimation::animate(qreal from, qreal to) {
    stop();
    setStartValue(from);
    setEndValue(to);
    start();
}

// Replaces Qt's straight blend between the two values with the spring's curve. With damping below
// 1 the result may go past `to` for a while, so users of the value must cope with that.
QVariant SpringAnimation::interpolated(const QVariant& from, const QVariant& to, qreal progress) const {
    const qreal a = from.toReal(), b = to.toReal();
    // The spring may still be up to a thousandth off when the time is over, so the last step
    // returns the target exactly.
    if (progress >= 1) return b;
    // Turns progress back into seconds: 0.5 of a 600 ms run is the spring's position at 0.3 s.
    const qreal f = Style::spring(progress * duration() / 1000.0, response_, damping_);
    return a + (b - a) * f;
}

// MARK: - PressStyle

PressStyle::PressStyle(QAbstractButton* button)
    : QObject(button), button_(button), animation_(new SpringAnimation(response, dampingFraction, this)) {
    // The animation only stores how far the button is pressed, 0 to 1; the button reads it through
    // apply() at its next paint.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        amount_ = v.toReal();
        button_->update();
    });
    connect(button, &QAbstractButton::pressed, this, [this] { setPressed(true); });
    connect(button, &QAbstractButton::released, this, [this] { setPressed(false); });
}

// The spring can carry the amount slightly outside 0 to 1, which would give an opacity QPainter
// doesn't accept.
qreal PressStyle::opacity() const { return std::clamp(1 - (1 - pressedOpacity) * amount_, qreal(0), qreal(1)); }

// Call it before drawing the button's face. It multiplies the opacity already set, so a disabled
// button's dimming is kept, and shrinks about the centre by moving the origin there and back. The
// painter stays changed afterwards.
void PressStyle::apply(QPainter& p, const QRectF& rect) const {
    p.setOpacity(p.opacity() * opacity());
    const QPointF c = rect.center();
    p.translate(c);
    p.scale(scale(), scale());
    p.translate(-c);
}

void PressStyle::setPressed(bool pressed) {
    const qreal target = pressed ? 1 : 0;
    // Nobody would see the motion here, and a snapshot must not catch it halfway, so the end state
    // is taken at once.
    if (Style::isSnapshot(button_) || !button_->isVisible()) {
        animation_->stop();
        amount_ = target;
        button_->update();
        return;
    }
    // Starts from the present amount, so a release in the middle of a press turns round without a
    // jump.
    animation_->animate(amount_, target);
}

// MARK: - OneLineLabel and Eyebrow

OneLineLabel::OneLineLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setWordWrap(false);
    // Plain text, so a name containing markup shows its characters instead of being formatted.
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Lets a layout shrink the label down to a lone ellipsis; without this the full text would hold
// the row open and paintEvent would have nothing to shorten.
QSize OneLineLabel::minimumSizeHint() const {
    return QSize(qCeil(QFontMetricsF(font()).horizontalAdvance(QStringLiteral("…"))), sizeHint().height());
}

void OneLineLabel::setParagraphDirection(Qt::LayoutDirection direction) {
    if (direction == direction_) return;
    direction_ = direction;
    update();
}

void OneLineLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Left to right whatever the first letter, unless the app wrote the text in
    // the user's language: a name from an agent's logs that starts with a
    // right-to-left letter would otherwise turn the line around.
    p.setLayoutDirection(direction_);
    p.setFont(font());
    // Uses the Active colour even when the window isn't the active one, so the text doesn't change
    // shade as focus moves to another window.
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QRect r = contentsRect();
    const QString shown = QFontMetrics(font()).elidedText(text(), Qt::ElideRight, r.width());
    // Left and right stay where they are whatever the direction.
    p.drawText(r, static_cast<int>(alignment()) | Qt::AlignAbsolute | Qt::TextSingleLine, shown);
}

QFont Eyebrow::captionFont() {
    QFont f = Style::font(9, QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.9);
    return f;
}

// The base class gets an empty text, and the real one goes through this class's setText below,
// which turns it to capitals.
Eyebrow::Eyebrow(const QString& text, const QColor& color, QWidget* parent) : OneLineLabel(QString(), parent) {
    setFont(captionFont());
    setColor(color);
    setText(text);
}

// QLabel::setText isn't virtual, so a call through a QLabel pointer skips the capitals.
void Eyebrow::setText(const QString& text) { QLabel::setText(text.toUpper()); }

void Eyebrow::setColor(const QColor& color) {
    if (color == color_ && color_.isValid()) return;
    color_ = color;
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, color);
    setPalette(pal);
    update();
}

// MARK: - Figure

Figure::Figure(std::optional<double> value, qreal size, bool emphasis, QWidget* parent)
    : QLabel(parent), value_(value), size_(size), emphasis_(emphasis), roll_(new RollingDigits(this)) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFont(fontAt(1));
    QLabel::setText(QString::fromStdString(RozuVadi::Format::usd(value)));
}

QFont Figure::fontAt(qreal scale) const { return Style::font(size_ * scale, QFont::Light); }

// Only asks for a repaint, as emphasis doesn't enter the font or the size hint.
void Figure::setEmphasis(bool on) {
    if (on == emphasis_) return;
    emphasis_ = on;
    update();
}

void Figure::setValue(std::optional<double> value) {
    const QString next = QString::fromStdString(RozuVadi::Format::usd(value));
    // A missing value counts as 0 for the direction of the roll, so going from 5 to no value rolls
    // down.
    const double before = value_.value_or(0), after = value.value_or(0);
    value_ = value;
    // The stored value is already updated, but when both amounts format to the same text there is
    // nothing to roll.
    if (next == text()) return;
    const QString previous = text();
    // The label holds the new text before the roll starts; the old one survives only as the
    // argument to roll(), which is why it is copied first.
    QLabel::setText(next);
    updateGeometry();
    roll_->roll(previous, after < before);
}

QSize Figure::sizeHint() const {
    const QFont f = fontAt(1);
    return QSize(qCeil(Style::tabularWidth(text(), f, tracking)), qCeil(QFontMetricsF(f).height()));
}

QSize Figure::minimumSizeHint() const {
    const QFont f = fontAt(minimumScale);
    return QSize(qCeil(QFontMetricsF(f).horizontalAdvance(QStringLiteral("…"))), sizeHint().height());
}

qreal Figure::fittedScale() const {
    const qreal ideal = Style::tabularWidth(text(), fontAt(1), tracking);
    const qreal avail = contentsRect().width();
    if (ideal <= avail || ideal <= 0) return 1;
    // Shrinks in proportion: a text 120 wide in 100 of room is drawn at 0.83, unless that is below
    // the minimum scale. What still doesn't fit is shortened in paintEvent.
    return std::max(minimumScale, avail / ideal);
}

void Figure::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(color());
    const QRectF r = contentsRect();
    const qreal s = fittedScale();
    const QFont f = fontAt(s);
    const QFontMetricsF m(f);
    const qreal tr = tracking * s;
    QString shown = text();
    bool elided = false;
    // Each round drops one more character: "$1,234" becomes "$1,23…", then "$1,2…", where the
    // ellipsis and the digit before it go together. The hundredth of a pixel absorbs rounding from
    // the scaling.
    while (!shown.isEmpty() && Style::tabularWidth(shown, f, tr) > r.width() + 0.01) {
        shown.chop(shown.endsWith(QStringLiteral("…")) ? 2 : 1);
        shown += QStringLiteral("…");
        elided = true;
        // A lone ellipsis is as short as it gets. Without this exit a very narrow widget would
        // rebuild the same string forever.
        if (shown == QStringLiteral("…")) break;
    }
    const qreal width = Style::tabularWidth(shown, f, tr);
    qreal x = r.left();
    if (alignment() & Qt::AlignRight) x = r.right() - width;
    else if (alignment() & Qt::AlignHCenter) x = r.center().x() - width / 2;
    // Puts the middle of the line's ascent and descent at the centre: with 10 above and 4 below,
    // the baseline lies 3 under it.
    const qreal baseline = r.center().y() + (m.ascent() - m.descent()) / 2;

    // A shortened text no longer lines up from the right with the previous amount, so it is drawn
    // still.
    if (elided) Style::drawTabular(p, {x, baseline}, shown, f, tr);
    else roll_->draw(p, {x, baseline}, shown, f, tr);
}

// MARK: - RollingDigits

RollingDigits::RollingDigits(QWidget* host) : QObject(host), host_(host) {}

// Starts the change from `before` to whatever text the host draws from now on, so the host must
// have its new text set already. With no visible host the change ends at once and the old text is
// dropped.
void RollingDigits::roll(const QString& before, bool countsDown) {
    if (!host_->isVisible() || Style::isSnapshot(host_)) {
        if (transition_) transition_->stop();
        progress_ = 1;
        previous_.clear();
        host_->update();
        return;
    }
    previous_ = before;
    countsDown_ = countsDown;
    if (!transition_) {
        transition_ = new SpringAnimation(response, dampingFraction, this);
        connect(transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            progress_ = v.toReal();
            host_->update();
        });
        connect(transition_, &QAbstractAnimation::finished, this, [this] {
            // Sets the end value outright, so the roll can't be left a fraction short.
            progress_ = 1;
            host_->update();
        });
    }
    progress_ = 0;
    transition_->animate(0, 1);
}

void RollingDigits::draw(QPainter& p, QPointF origin, const QString& shown, const QFont& f, qreal tr) const {
    if (!rolling()) {
        Style::drawTabular(p, origin, shown, f, tr);
        return;
    }
    const QFontMetricsF m(f);
    const qreal x = origin.x(), baseline = origin.y();
    const qreal width = Style::tabularWidth(shown, f, tr);
    const QString& before = previous_;
    const qreal oldWidth = Style::tabularWidth(before, f, tr);
    // Lines up the right ends, since amounts grow on the left. With a new width of 50 and an old
    // one of 40, the old text starts 10 further right.
    const qreal oldX = x + width - oldWidth;
    auto positions = [&](const QString& t, qreal start) {
        std::vector<qreal> xs;
        qreal at = start;
        for (qsizetype i = 0; i < t.size(); ++i) {
            xs.push_back(at);
            at += Style::tabularWidth(QString(t[i]), f, tr);
        }
        return xs;
    };
    const auto newXs = positions(shown, x);
    const auto oldXs = positions(before, oldX);
    // With reduced motion the characters stay in place and only cross-fade.
    const qreal travel = m.ascent() * 0.7 * (Style::reduceMotion() ? 0 : 1);
    const qreal dir = countsDown_ ? -1 : 1;  // up when counting up
    // The spring may pass 1, which would make the old character's opacity negative.
    const qreal t = std::clamp(progress_, qreal(0), qreal(1));
    // Compares positions counted from the right. From "$9.50" to "$10.50" the ".50" stands still,
    // "9" turns into "0", "$" into "1", and a new "$" fades in. A matching character whose place
    // has moved isn't treated as the same, or it would jump.
    auto sameAt = [&](qsizetype fromRightNew) {
        const qsizetype i = shown.size() - 1 - fromRightNew;
        const qsizetype j = before.size() - 1 - fromRightNew;
        return j >= 0 && i >= 0 && shown[i] == before[j] && std::abs(newXs[size_t(i)] - oldXs[size_t(j)]) < 0.01;
    };
    // The caller's opacity (a pressed button's) carries through the fades.
    const qreal base = p.opacity();
    p.setFont(f);
    for (qsizetype k = 0; k < std::max(shown.size(), before.size()); ++k) {
        const qsizetype i = shown.size() - 1 - k;
        const qsizetype j = before.size() - 1 - k;
        if (sameAt(k)) {
            Style::drawTabular(p, {newXs[size_t(i)], baseline}, QString(shown[i]), f, tr);
            continue;
        }
        // The old character leaves as the new one enters from the opposite side. Counting up with
        // a travel of 10, at a quarter of the way the old one is 2.5 higher at 75 % and the new
        // one 7.5 below its place at 25 %.
        if (j >= 0) {
            p.setOpacity(base * (1 - t));
            Style::drawTabular(p, {oldXs[size_t(j)], baseline - dir * travel * t}, QString(before[j]), f, tr);
        }
        if (i >= 0) {
            p.setOpacity(base * t);
            Style::drawTabular(p, {newXs[size_t(i)], baseline + dir * travel * (1 - t)}, QString(shown[i]), f, tr);
        }
        p.setOpacity(base);
    }
}

// MARK: - PillButton

PillButton::PillButton(const QString& title, Style style, bool disabled, std::function<void()> action,
                       QWidget* parent)
    : QAbstractButton(parent), style_(style), press_(new PressStyle(this)) {
    setText(title);
    setEnabled(!disabled);
    KeyFocus::attach(this, {KeyFocus::capsule()});
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(labelFont());
    // An empty action isn't connected, because calling an empty std::function throws.
    if (action) connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

QFont PillButton::labelFont() const {
    return Tollbeam::Style::font(12, style_ == Style::primary ? QFont::DemiBold : QFont::Medium);
}

// The label's weight depends on the style, so the width can change too and the layout has to be
// told.
void PillButton::setStyle(Style style) {
    style_ = style;
    setFont(labelFont());
    updateGeometry();
    update();
}

QSize PillButton::sizeHint() const {
    const QFontMetricsF m(labelFont());
    return QSize(qCeil(m.horizontalAdvance(text()) + 2 * horizontalPadding()), qCeil(m.height() + 12));
}

// Limits clicks to the drawn capsule; the corners of the rectangle outside it don't respond.
bool PillButton::hitButton(const QPoint& pos) const { return Tollbeam::Style::capsule(rect()).contains(pos); }

void PillButton::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange) update();
    QAbstractButton::changeEvent(e);
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Must come before apply(), which multiplies the opacity it finds.
    if (!isEnabled()) p.setOpacity(disabledOpacity);
    const QRectF r = rect();
    press_->apply(p, r);
    QColor fg;
    switch (style_) {
    case Style::primary:
        p.fillPath(Tollbeam::Style::capsule(r), QColor(255, 255, 255));
        fg = QColor(0, 0, 0);
        break;
    case Style::secondary:
        p.fillPath(Tollbeam::Style::capsule(r), QColor(255, 255, 255, qRound(0.11 * 255)));
        fg = Ink::primary();
        break;
    case Style::quiet:
        fg = Ink::secondary();
        break;
    }
    p.setPen(fg);
    p.setFont(labelFont());
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text());
}

// MARK: - PulseDot

class PulseDot::Halo : public QWidget {
public:
    // The ring grows beyond the dot's own small rectangle, where a widget can't paint, so it gets
    // a widget of its own on an ancestor. It takes no mouse events, leaving whatever lies beneath
    // clickable.
    Halo(PulseDot* dot, QWidget* parent) : QWidget(parent), dot_(dot) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setObjectName(QStringLiteral("pulseHalo"));
    }
    static constexpr int side = 24;  // holds ringBounds()

protected:
    void paintEvent(QPaintEvent*) override {
        // The halo belongs to an ancestor, not to the dot, so the pointer to the dot is checked
        // before use.
        if (!dot_) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        PulseDot::paint(p, QRectF(rect()).center(), dot_->color(), dot_->phase(), false, true);
    }

private:
    QPointer<PulseDot> dot_;
};

// Keeps the halo in place when the dot was laid out without being shown (an
// offscreen render), where no move events arrive: the host paints first.
class PulseDot::HaloSync : public QObject {
public:
    HaloSync(QObject* parent, std::function<void()> sync) : QObject(parent), sync_(std::move(sync)) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint || e->type() == QEvent::LayoutRequest) sync_();
        // Only watches: returning false lets the host handle the event as usual.
        return false;
    }

private:
    std::function<void()> sync_;
};

PulseDot::PulseDot(const QColor& color, QWidget* parent)
    : QWidget(parent), color_(color), animation_(new QVariantAnimation(this)) {
    setFixedSize(qRound(diameter), qRound(diameter));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(pulseMs);
    // The pulse repeats a fixed number of times and then ends with the ring faded out, so the dot
    // doesn't keep the screen repainting.
    animation_->setLoopCount(pulses);
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    animation_->setEasingCurve(easeOut);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        phase_ = v.toReal();
        if (halo_) halo_->update();
    });
    connect(animation_, &QAbstractAnimation::finished, this, [this] {
        phase_ = 1;
        if (halo_) halo_->update();
    });
    connect(&Style::ReduceMotion::shared(), &Style::ReduceMotion::changed, this, [this](bool on) { followReduceMotion(on); });
    syncHalo();
}

// Applies a change of the setting to a dot that already exists. A hidden dot isn't started here;
// its next Show event does that.
void PulseDot::followReduceMotion(bool on) {
    if (on) {
        // The pulse stops: the ring rests as a steady halo.
        animation_->stop();
        phase_ = 0;
    } else if (isVisible() && !Style::isSnapshot(this) && animation_->state() != QAbstractAnimation::Running) {
        // Motion is back while the dot is on screen: the halo pulses away as on arrival.
        phase_ = 0;
        animation_->start();
    }
    update();
    if (halo_) halo_->update();
}

// The halo's parent is an ancestor that may outlive the dot, so it has to be deleted here. If the
// ancestor went first, the guarded pointer is null and the delete does nothing.
PulseDot::~PulseDot() { delete halo_.data(); }

void PulseDot::setColor(const QColor& color) {
    color_ = color;
    update();
    if (halo_) halo_->update();
}

// Shared by the dot and its halo, which choose their part with the two flags. At phase 0 the ring
// is at its own size and strongest; at 0.5 it is halfway grown at half that opacity; at 1 it is
// gone.
void PulseDot::paint(QPainter& p, QPointF centre, const QColor& color, qreal phase, bool dot, bool ring) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal r = diameter / 2;
    if (dot) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(centre, r, r);
    }
    const qreal opacity = ringOpacity * (1 - phase);
    if (ring && opacity > 0.001) {
        const qreal scale = 1 + (ringScale - 1) * phase;
        p.setOpacity(p.opacity() * opacity);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(color, ringWidth * scale));
        p.drawEllipse(centre, r * scale, r * scale);
    }
    p.restore();
}

QRect PulseDot::ringBounds(QPointF centre) {
    // The grown ring's outer edge, one pixel more for antialiasing.
    const qreal reach = (diameter / 2 + ringWidth / 2) * ringScale + 1;
    return QRectF(centre.x() - reach, centre.y() - reach, 2 * reach, 2 * reach).toAlignedRect();
}

void PulseDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The ring is the halo's, when the dot has one.
    paint(p, QRectF(rect()).center(), color_, phase_, true, !halo_);
}

// Brings the halo's host, place and visibility in line with the dot. It is safe to repeat, and has
// to be: it runs on the dot's own events and on paints and layout requests of the host.
void PulseDot::syncHalo() {
    QWidget* parent = parentWidget();
    if (!parent) {
        delete halo_.data();
        return;
    }
    // The halo lives on the nearest ancestor that holds the whole grown ring,
    // short of a window or a scrolled viewport, so small rows do not clip it.
    const QPoint centre = geometry().center();
    // QRect::center() rounds down for even sizes, which the added 1 makes up for. A dot over
    // pixels 48 to 53 reports 50 while its true centre is 51; the halo then starts at 39, and 39 +
    // 12 is 51.
    QRect want(centre.x() - Halo::side / 2 + 1, centre.y() - Halo::side / 2 + 1, Halo::side, Halo::side);
    QWidget* host = parent;
    auto isViewport = [](QWidget* w) {
        auto* area = qobject_cast<QAbstractScrollArea*>(w->parentWidget());
        return area && area->viewport() == w;
    };
    while (!host->rect().contains(want) && !host->isWindow() && host->parentWidget() && !isViewport(host)) {
        // Moves the rectangle into the parent's coordinates before stepping up; in the other order
        // it would be shifted by the wrong widget's position.
        want.translate(host->pos());
        host = host->parentWidget();
    }
    bool rehosted = false;
    if (!halo_) {
        halo_ = new Halo(this, host);
        // The filter is a child of the halo, so it goes when the halo goes and can't call back for
        // a halo that no longer exists.
        haloSync_ = new HaloSync(halo_, [this] { syncHalo(); });
        host->installEventFilter(haloSync_);
        rehosted = true;
    } else if (halo_->parentWidget() != host) {
        // The filter moves along with the halo; left on the old host, it would go on syncing from
        // paints that no longer matter.
        if (QWidget* old = halo_->parentWidget()) old->removeEventFilter(haloSync_);
        halo_->setParent(host);
        host->installEventFilter(haloSync_);
        rehosted = true;
    }
    if (halo_->geometry() != want) halo_->setGeometry(want);
    // Asks whether the dot would show if the host did, which also gives the right answer before
    // the window is on screen. Changing the parent hides a widget, so a moved halo is shown again
    // here.
    const bool visible = isVisibleTo(host);
    if (halo_->isHidden() == visible) halo_->setVisible(visible);
    if (rehosted) halo_->raise();
}

bool PulseDot::event(QEvent* e) {
    switch (e->type()) {
    case QEvent::ParentChange:
    case QEvent::Move:
    case QEvent::Resize:
        syncHalo();
        break;
    case QEvent::Show:
        // The halo is placed and raised before the pulse starts. With reduced motion or in a
        // snapshot the phase stays at 0, which leaves the ring as a steady halo.
        syncHalo();
        if (halo_) halo_->raise();
        animation_->stop();
        phase_ = 0;
        if (!Style::reduceMotion() && !Style::isSnapshot(this)) animation_->start();
        break;
    case QEvent::Hide:
        // Resets the phase, so no animation runs for a hidden dot and it comes back with a fresh
        // pulse.
        animation_->stop();
        phase_ = 0;
        syncHalo();
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

// MARK: - Card

Card::Card(QWidget* content, int padding, QWidget* parent) : QWidget(parent), padding_(padding) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(padding, padding, padding, padding);
    layout_->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    if (content) setContent(content);
}

// The card owns its content: the previous widget is deleted at once, so don't call this from a
// signal handler of that widget. Null leaves the card empty.
void Card::setContent(QWidget* content) {
    // Without this check, setting the same widget again would delete it and then add the dangling
    // pointer.
    if (content_ == content) return;
    if (content_) {
        layout_->removeWidget(content_);
        delete content_;
    }
    content_ = content;
    if (content_) layout_->addWidget(content_);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    p.fillPath(Style::continuousRect(r, radius), Win::card());
    // The border lies inside the shape: the stroke is inset by half its width.
    p.setPen(QPen(Win::stroke(), 1));
    p.setBrush(Qt::NoBrush);
    // The radius shrinks by the same half pixel as the rectangle, which keeps the border's curve
    // parallel to the card's edge.
    p.drawPath(Style::continuousRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
}

// MARK: - ScreenTitle

ScreenTitle::ScreenTitle(const QString& title, const std::optional<QString>& subtitle, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    title_ = new QLabel(title, this);
    title_->setObjectName(QStringLiteral("screenTitle"));
    title_->setFont(Style::font(24, QFont::Bold));
    title_->setWordWrap(true);
    title_->setTextFormat(Qt::PlainText);
    subtitle_ = new QLabel(this);
    subtitle_->setObjectName(QStringLiteral("screenSubtitle"));
    subtitle_->setFont(Style::font(13));
    subtitle_->setWordWrap(true);
    subtitle_->setTextFormat(Qt::PlainText);
    for (auto [label, color] : {std::pair{title_, Ink::primary()}, std::pair{subtitle_, Ink::secondary()}}) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, color);
        label->setPalette(pal);
    }
    column->addWidget(title_);
    column->addWidget(subtitle_);
    setSubtitle(subtitle);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ScreenTitle::setTitle(const QString& title) { title_->setText(title); }

// No subtitle hides the label, and the layout then gives up its row and the spacing. An empty
// string is still a subtitle and keeps the label visible.
void ScreenTitle::setSubtitle(const std::optional<QString>& subtitle) {
    subtitle_->setText(subtitle.value_or(QString()));
    subtitle_->setVisible(subtitle.has_value());
}

// MARK: - WideButton

namespace {
constexpr qreal wideIconSize = 12;
constexpr qreal wideSpacing = 8;
QFont wideFont() { return Style::font(13, QFont::DemiBold); }
}  // namespace

WideButton::WideButton(const QString& title, const QString& icon, bool primary, std::function<void()> action,
                       QWidget* parent)
    : QAbstractButton(parent), icon_(icon), primary_(primary), press_(new PressStyle(this)) {
    setText(title);
    KeyFocus::attach(this, {KeyFocus::rounded(radius)});
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(wideFont());
    if (action) connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

// The size hint includes the icon's room, so the layout is told as well; setPrimary below changes
// only colours and needs just a repaint.
void WideButton::setIconName(const QString& icon) {
    icon_ = icon;
    updateGeometry();
    update();
}

void WideButton::setPrimary(bool primary) {
    primary_ = primary;
    update();
}

QSize WideButton::sizeHint() const {
    // A label 80 wide with an icon asks for 80 + 20 + 32 = 132. An unknown icon name takes no
    // room.
    const qreal label = QFontMetricsF(wideFont()).horizontalAdvance(text()) +
                        (Icons::has(icon_) ? wideIconSize + wideSpacing : 0);
    return QSize(qCeil(label + 2 * 16), buttonHeight);
}

// Allows shrinking to a square; the title is then shortened when painted.
QSize WideButton::minimumSizeHint() const { return QSize(buttonHeight, buttonHeight); }

// The whole rectangle takes clicks, rounded corners included, unlike the pill button.
bool WideButton::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void WideButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF r = rect();
    press_->apply(p, r);
    p.fillPath(Style::continuousRect(r, radius),
               primary_ ? QColor(255, 255, 255) : QColor(255, 255, 255, qRound(0.07 * 255)));
    const QColor fg = primary_ ? QColor(0, 0, 0) : Ink::primary();
    const QFont f = wideFont();
    const QFontMetricsF m(f);
    const bool withIcon = Icons::has(icon_);
    const qreal iconSpace = withIcon ? wideIconSize + wideSpacing : 0;
    // Keeps at least 8 pixels free on each side: a button 100 wide with an icon leaves 100 - 20 -
    // 16 = 64 for the title. The lower bound of 0 covers buttons narrower than that.
    const QString title = m.elidedText(text(), Qt::ElideRight, std::max(qreal(0), r.width() - iconSpace - 16));
    // Icon and title are centred as one group, measured after shortening so that the group stays
    // in the middle.
    const qreal total = iconSpace + m.horizontalAdvance(title);
    qreal x = r.center().x() - total / 2;
    if (withIcon) {
        Icons::paint(p, icon_, QRectF(x, r.center().y() - wideIconSize / 2, wideIconSize, wideIconSize), fg);
        x += iconSpace;
    }
    p.setPen(fg);
    p.setFont(f);
    p.drawText(QPointF(x, r.center().y() + (m.ascent() - m.descent()) / 2), title);
}

SymbolView::SymbolView(QString name, qreal size, QColor color, QSizeF box, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(std::move(color)) {
    // Rounds the box up, so a fractional size such as 12.5 becomes 13 and the drawing area isn't
    // smaller than asked for.
    setFixedSize(qCeil(box.width()), qCeil(box.height()));
    setObjectName(name_);
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    Icons::paint(p, name_, QRectF(rect()), color_, size_);
}

}  // namespace Tollbeam

#include "Controls.moc"
