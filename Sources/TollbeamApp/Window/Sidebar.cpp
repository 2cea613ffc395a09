/*
 * Draws and drives the main window's left column: a new-chat button, the section items with a
 * folding list of chats, the away switch and a card with today's spend. Sidebar listens to the
 * window, the settings and the model; refresh pushes selection and badges into the items, while
 * rebuildChatRows replaces the chat rows when the list, the chosen chat or the folding changes.
 * The controls paint themselves, the switch and the spend card reading settings and model as they
 * do so. Choices of text, count and width sit in SidebarRules as plain functions that need no
 * widget.
 */
#include "Window/Sidebar.hpp"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScopeGuard>
#include <QPainterPath>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "Model/AppModel.hpp"
#include "Controls/Controls.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Controls/Icons.hpp"
#include "RozuVadi/Format.hpp"
#include "Model/Settings.hpp"
#include "Controls/BrandMark.hpp"
#include "Controls/OneLine.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

namespace {

// `opacity` runs from 0 to 1 and is rounded to a whole alpha step: 0.08 becomes 20 of 255.
QColor white(qreal opacity) { return QColor(255, 255, 255, qRound(opacity * 255)); }

// `tracking` is an absolute distance added between letters, not a percentage; at 0 the font's own
// spacing stays untouched.
QFont fontOf(qreal points, QFont::Weight weight, qreal tracking = 0) {
    QFont f = Style::font(points, weight);
    if (tracking != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return f;
}

QString usd(double v) { return QString::fromStdString(RozuVadi::Format::usd(v)); }

// One line of plain text, cut with an ellipsis on a character boundary.
void drawLine(QPainter& p, const QRectF& box, const QString& text, const QFont& font, const QColor& color,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    p.setFont(font);
    p.setPen(color);
    // Flattened before it is measured, so that the ellipsis is placed for the same single line
    // that is drawn.
    const QString flat = oneLine(text);
    const QString shown = QFontMetricsF(font).elidedText(flat, Qt::ElideRight, box.width());
    p.drawText(box, int(align) | Qt::TextSingleLine, shown);
}

// One line with monospaced digits, centred vertically in `box` and placed across
// it by `align` (left, centre or right); the pen gives the colour.
void drawTabularLine(QPainter& p, const QRectF& box, const QString& text, const QFont& font, Qt::Alignment align) {
    // The text is not shortened here. One wider than the box runs out of it, to the left when
    // aligned right, so callers size the box from tabularWidth.
    const QFontMetricsF m(font);
    const qreal w = Style::tabularWidth(text, font);
    const qreal x = align & Qt::AlignRight     ? box.right() - w
                    : align & Qt::AlignHCenter ? box.center().x() - w / 2
                                               : box.left();
    // The pen position is a baseline, hence half the difference of ascent and descent. With ascent
    // 10, descent 3 and a centre at 8 the baseline is 11.5, and the line spans 1.5 to 14.5, which
    // is centred on 8.
    Style::drawTabular(p, QPointF(x, box.center().y() + (m.ascent() - m.descent()) / 2), text, font);
}

void drawSymbol(QPainter& p, const QString& name, const QRectF& box, const QColor& color, qreal size) {
    Icons::paint(p, name, box, color, size);
}

// The ease-out curve of the sidebar's hover and switch changes.
QEasingCurve easeOut() {
    // The control points are those of the CSS ease-out: a quick start that settles gently.
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return c;
}

// A widget that is not visible jumps to its end state, as nobody would see the frames between.
bool animationsOff(const QWidget* w) { return Style::reduceMotion() || Style::isSnapshot(w) || !w->isVisible(); }

}  // namespace

// Eases a 0…1 amount (hover, a switch's knob) towards its target and repaints.
class EaseAmount : public QVariantAnimation {
public:
    // Being a child of the widget it repaints, the animation goes with it. It starts settled at 0
    // or 1 without a run.
    EaseAmount(QWidget* w, int ms, bool on = false) : QVariantAnimation(w), widget_(w), target_(on ? 1 : 0) {
        setDuration(ms);
        setEasingCurve(easeOut());
        connect(this, &QVariantAnimation::valueChanged, w, [w] { w->update(); });
    }
    // Outside a run the target itself is the answer; the animation's current value may still be
    // that of an earlier or interrupted run.
    qreal amount() const { return state() == Running ? currentValue().toReal() : target_; }
    // Turning back midway continues from the amount on screen. At 0.6 on the way to 1, to(false)
    // runs from 0.6 to 0, over the full duration.
    void to(bool on) {
        const qreal target = on ? 1 : 0;
        if (target == target_) return;
        // Has to be read before the target changes and the run stops, since amount() returns the
        // new target from then on and the change would jump.
        const qreal from = amount();
        target_ = target;
        stop();
        // The target is already stored, so a single repaint shows the end state.
        if (animationsOff(widget_)) {
            widget_->update();
            return;
        }
        setStartValue(from);
        setEndValue(target);
        start();
    }

private:
    QWidget* widget_;
    qreal target_;
};

// ---- rules

namespace SidebarRules {

// Away mode comes before a working agent, so with both the line speaks of away mode only.
QString subtitle(bool awayMode, bool agentWorking) {
    if (awayMode) return QStringLiteral("Away · sound on");
    if (agentWorking) return QStringLiteral("Agent working");
    return QStringLiteral("All quiet");
}

// Zero and negative counts give no badge, so callers can pass a raw count.
std::optional<SidebarBadge> countBadge(long long count) {
    if (count <= 0) return std::nullopt;
    return SidebarBadge{QString::number(count), false};
}

// Blocking requests push the other count aside instead of adding to it: 2 and 5 give a strong "2",
// 0 and 5 a plain "5", 0 and 0 nothing.
std::optional<SidebarBadge> actionsBadge(long long blocking, long long yourTurn) {
    if (blocking > 0) return SidebarBadge{QString::number(blocking), true};
    return countBadge(yourTurn);
}

int visibleChatCount(int total, bool showAll) {
    if (total <= 0) return 0;
    return showAll ? total : std::min(total, visibleChatLimit);
}

// The label names the whole count, not just the hidden rest. When the chats fit within the limit
// there is no button, whatever `showAll` says.
std::optional<QString> showAllLabel(int total, bool showAll) {
    if (total <= visibleChatLimit) return std::nullopt;
    return showAll ? QStringLiteral("Show less") : QStringLiteral("Show all ") + QString::number(total);
}

// 1.25 of a budget of 10 is 12.5 percent and gives 13. The result may pass 100. `!(budget > 0)` is
// written this way round so that it also catches a budget that is not a number.
long long budgetPercent(double today, double budget) {
    if (!(budget > 0) || !std::isfinite(today)) return 0;
    // A hand-edited tiny budget makes the ratio astronomically large (or infinite):
    // clamped first, since rounding a double beyond the integer range is undefined.
    constexpr double limit = 1e15;
    const double pct = today / budget * 100;
    // A clamp lets NaN through unchanged, and rounding NaN gives no specified result.
    if (std::isnan(pct)) return 0;
    return std::llround(std::clamp(pct, -limit, limit));  // halves away from zero
}

// Unlike the bar, the caption goes on past the full budget: 15 against 10 reads 150%.
QString budgetCaption(double today, double budget) {
    return QString::number(budgetPercent(today, budget)) + QStringLiteral("% of ") + usd(budget) +
           QStringLiteral(" budget");
}

// On a track of 184, half the budget gives 92 and twice the budget 184. At zero a stub of 3 stays
// visible, unless the track itself is narrower than that.
qreal budgetBarWidth(double today, double budget, qreal trackWidth) {
    double ratio = budget > 0 && std::isfinite(today) ? std::min(today / budget, 1.0) : 0;
    // Catches negative spend as well as NaN, so the stub is drawn for both.
    if (!(ratio > 0)) ratio = 0;
    return std::min(trackWidth, std::max(ratio * trackWidth, 3.0));
}

// A folder of /home/u/app shows as "app". With a slash at the end the file name is empty, and the
// whole path is shown instead.
QString chatTooltip(const QString& title, const QString& folder) {
    QString name = QFileInfo(folder).fileName();
    if (name.isEmpty()) name = folder;
    return title + QStringLiteral(" · ") + name;
}

}  // namespace SidebarRules

// ---- SidebarItem

SidebarItem::SidebarItem(MainSection section, QWidget* parent) : QAbstractButton(parent), section_(section) {
    setObjectName(QStringLiteral("sidebarItem.") + rawValue(section));
    // paintEvent draws this text itself; as the button's text it is also what assistive tools read
    // out.
    setText(rawValue(section));
    setFixedHeight(32);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    hoverFade_ = new EaseAmount(this, 120);
}

// refresh calls this on each item every time, so an unchanged state returns without a repaint.
void SidebarItem::setSelected(bool on) {
    if (on == selected_) return;
    selected_ = on;
    update();
}
void SidebarItem::setBadge(std::optional<SidebarBadge> badge) {
    badge_ = std::move(badge);
    update();
}
// Three states: no value draws no chevron, false points it to the right, true points it down.
void SidebarItem::setDisclosure(std::optional<bool> open) {
    disclosure_ = open;
    update();
}
void SidebarItem::enterEvent(QEnterEvent* e) {
    hover_ = true;
    hoverFade_->to(true);
    QAbstractButton::enterEvent(e);
}
void SidebarItem::leaveEvent(QEvent* e) {
    hover_ = false;
    hoverFade_->to(false);
    QAbstractButton::leaveEvent(e);
}

void SidebarItem::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The visible pill stops 10 short of each side; joinKeyboard uses the same inset for the focus
    // ring, so the two have to change together.
    const QRectF label = QRectF(rect()).adjusted(10, 0, -10, 0);
    const qreal hover = hoverFade_->amount();
    // Selection has a fixed fill and takes precedence; otherwise the fill grows with the hover
    // amount up to 0.045.
    if (selected_ || hover > 0)
        p.fillPath(Style::continuousRect(label, 9), white(selected_ ? 0.08 : 0.045 * hover));
    qreal x = label.left() + 10;
    const qreal right = label.right() - 10;
    const qreal cy = label.center().y();
    drawSymbol(p, symbolName(section_), QRectF(x, cy - 9, 18, 18), selected_ ? Ink::primary() : Ink::secondary(), 12.5);
    x += 18 + 10;

    // The right edge still free. Chevron and badge are laid from right to left, each taking its
    // width and a gap of 10 off it, and the title gets what remains.
    qreal trailing = right;
    if (disclosure_) {
        const QRectF box(trailing - 16, cy - 8, 16, 16);
        p.save();
        // The origin moves to the middle of the box so that the quarter turn pivots there and the
        // chevron stays in place.
        p.translate(box.center());
        if (*disclosure_) p.rotate(90);
        drawSymbol(p, QStringLiteral("chevron.right"), QRectF(-8, -8, 16, 16), Ink::tertiary(), 9);
        p.restore();
        trailing -= 16 + 10;
    }
    if (badge_) {
        const QFont f = fontOf(10.5, QFont::Medium);
        const qreal tw = Style::tabularWidth(badge_->text, f);
        // The minimum of 18 keeps a single digit from making a sliver: digits 6 wide give 18 for
        // one and 24 for two.
        const qreal w = std::max<qreal>(18, tw + 12);
        const QRectF box(trailing - w, cy - 8, w, 16);
        p.fillPath(Style::capsule(box), white(badge_->strong ? 0.85 : 0.08));
        p.setPen(badge_->strong ? QColor(Qt::black) : Ink::secondary());
        drawTabularLine(p, box, badge_->text, f, Qt::AlignHCenter);
        trailing -= w + 10;
    }
    // Hover eases the opacity from 0.66 to 0.85; halfway through it is 0.755.
    const QColor textColour = selected_ ? Ink::primary() : white(0.66 + (0.85 - 0.66) * hover);
    // Adding 10 takes back the gap already taken off `trailing`, and 4 are kept free, so the title
    // ends 4 before the badge or chevron. With neither it ends 4 inside the pill's edge. A very
    // narrow sidebar gives a width of 0, not a negative one.
    drawLine(p, QRectF(x, label.top(), std::max<qreal>(0, trailing - 4 - x + 10), label.height()), text(),
             fontOf(13, selected_ ? QFont::DemiBold : QFont::Normal), textColour);
}

// ---- SidebarGroupLabel

SidebarGroupLabel::SidebarGroupLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    setObjectName(QStringLiteral("sidebarGroup.") + text);
    setFixedHeight(sizeHint().height());
}

QSize SidebarGroupLabel::sizeHint() const {
    // Must be the font paintEvent uses, since the fixed height is derived from it. The 6 added are
    // the 2 above and 4 below the text there.
    const QFontMetricsF fm(fontOf(9.5, QFont::DemiBold, 1.1));
    return {216, int(std::ceil(fm.height())) + 6};
}

void SidebarGroupLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Capitals are made only for drawing; text_ keeps the spelling it was given.
    drawLine(p, QRectF(rect()).adjusted(20, 2, -20, -4), text_.toUpper(), fontOf(9.5, QFont::DemiBold, 1.1), white(0.28));
}

// ---- NewChatButton

NewChatButton::NewChatButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("newChatButton"));
    setText(QStringLiteral("New chat"));
    setFixedHeight(32);
    setCursor(Qt::PointingHandCursor);
    // Owned by the button as its child; paintEvent looks it up again by type.
    new PressStyle(this);
    // The shortcut goes through click(), so it emits the same clicked signal as the mouse. Its
    // window context makes it work wherever in the window the focus is.
    shortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
    shortcut_->setContext(Qt::WindowShortcut);
    connect(shortcut_, &QShortcut::activated, this, [this] { click(); });
    hoverFade_ = new EaseAmount(this, 150);
}
void NewChatButton::enterEvent(QEnterEvent* e) {
    hover_ = true;
    hoverFade_->to(true);
    QAbstractButton::enterEvent(e);
}
void NewChatButton::leaveEvent(QEvent* e) {
    hover_ = false;
    hoverFade_->to(false);
    QAbstractButton::leaveEvent(e);
}

void NewChatButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    // Comes before any drawing, so what it does to the painter covers the whole button.
    if (auto* press = findChild<PressStyle*>()) press->apply(p, r);
    // The inset is half the 0.5 pen, which keeps the outline fully inside the widget.
    const QPainterPath shape = Style::continuousRect(r.adjusted(0.25, 0.25, -0.25, -0.25), 9);
    p.fillPath(shape, white(0.06 + 0.03 * hoverFade_->amount()));
    p.setPen(QPen(white(0.08), 0.5));
    p.drawPath(shape);
    const qreal cy = r.center().y();
    drawSymbol(p, QStringLiteral("square.and.pencil"), QRectF(12, cy - 8, 16, 16), Ink::primary(), 12);
    const QFont shortcutFont = fontOf(10.5, QFont::Medium);
    const qreal sw = QFontMetricsF(shortcutFont).horizontalAdvance(QStringLiteral("Ctrl+N"));
    // The extra 1 in width keeps rounding from cutting the shortcut with an ellipsis.
    drawLine(p, QRectF(r.right() - 12 - sw, 0, sw + 1, r.height()), QStringLiteral("Ctrl+N"), shortcutFont,
             Ink::tertiary());
    // 36 is the text's own start, 12 + 16 + 8. The 20 are the right margin of 12 and a gap of 8
    // before the shortcut.
    drawLine(p, QRectF(12 + 16 + 8, 0, r.width() - 36 - sw - 20, r.height()), text(), fontOf(12.5, QFont::DemiBold),
             Ink::primary());
}

// ---- ChatChildRow

ChatChildRow::ChatChildRow(SidebarChat chat, bool selected, QWidget* parent)
    : QAbstractButton(parent), chat_(std::move(chat)), selected_(selected) {
    setObjectName(QStringLiteral("chatRow"));
    setText(chat_.title);
    // Titles and folders come from agents' logs: shown as plain text, never as markup.
    setToolTip(QStringLiteral("<p style='white-space:pre-wrap'>") +
               SidebarRules::chatTooltip(chat_.title, chat_.folder).toHtmlEscaped() + QStringLiteral("</p>"));
    setFixedHeight(27);
    setCursor(Qt::PointingHandCursor);
    // Decided once for the row's lifetime; a chat that starts or stops running gets a new row when
    // setChats rebuilds the list.
    if (chat_.running) {
        dot_ = new PulseDot(Ink::secondary(), this);
        placeDot();
    }
}

// The dot is placed by layout, never while painting: its halo follows it from
// Move events, and a dot first placed during a paint left its halo drawn at the
// row's left edge for that frame.
void ChatChildRow::placeDot() {
    if (!dot_) return;
    const int d = int(PulseDot::diameter);
    // Ends 20 from the right edge, the same place where paintEvent ends the cost.
    dot_->setGeometry(width() - 10 - 10 - d, height() / 2 - d / 2, d, d);
}

// The position is counted from the right edge, so each change of width moves the dot.
void ChatChildRow::resizeEvent(QResizeEvent* e) {
    QAbstractButton::resizeEvent(e);
    placeDot();
}
void ChatChildRow::enterEvent(QEnterEvent* e) {
    hover_ = true;
    update();
    QAbstractButton::enterEvent(e);
}
void ChatChildRow::leaveEvent(QEvent* e) {
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void ChatChildRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF label = QRectF(rect()).adjusted(10, 0, -10, 0);
    if (selected_ || hover_) p.fillPath(Style::continuousRect(label, 8), white(selected_ ? 0.08 : 0.04));
    qreal trailing = label.right() - 10;
    // The dot stands in for the cost: a running chat shows no amount, and a chat at rest with no
    // cost shows neither. In that last case the title has the full width.
    if (dot_) {
        trailing -= PulseDot::diameter + 4;
    } else if (chat_.cost > 0) {
        const QFont f = fontOf(10, QFont::Normal);
        const QString amount = usd(chat_.cost);
        const qreal w = Style::tabularWidth(amount, f) + 1;
        p.setPen(Ink::tertiary());
        drawTabularLine(p, QRectF(trailing - w, label.top(), w, label.height()), amount, f, Qt::AlignRight);
        trailing -= w + 4;
    }
    const QColor colour = selected_ ? Ink::primary() : white(hover_ ? 0.8 : 0.58);
    // The title starts at 36, clear of the tree line drawn at 28.
    const qreal x = label.left() + 26;
    drawLine(p, QRectF(x, label.top(), std::max<qreal>(0, trailing - 4 - x), label.height()), chat_.title,
             fontOf(12, selected_ ? QFont::Medium : QFont::Normal), colour);
}

// ---- AwayToggle

AwayToggle::AwayToggle(AppSettings& settings, QWidget* parent) : QAbstractButton(parent), settings_(settings) {
    setObjectName(QStringLiteral("awayToggle"));
    setText(QStringLiteral("Away mode"));
    setToolTip(QStringLiteral("Play a sound when an agent needs you"));
    setFixedHeight(32);
    setCursor(Qt::PointingHandCursor);
    // Starts where the setting is, so the knob does not slide when the sidebar first appears.
    knob_ = new EaseAmount(this, 150, settings_.awayMode());
    // A click only writes the setting. The knob moves on the change signal, so a change made
    // elsewhere, such as on the settings page, moves it in the same way.
    connect(this, &QAbstractButton::clicked, this, [this] { settings_.setAwayMode(!settings_.awayMode()); });
    connect(&settings_, &AppSettings::awayModeChanged, this, [this] {
        knob_->to(settings_.awayMode());
        update();
    });
}
void AwayToggle::enterEvent(QEnterEvent* e) {
    hover_ = true;
    update();
    QAbstractButton::enterEvent(e);
}
void AwayToggle::leaveEvent(QEvent* e) {
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void AwayToggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = settings_.awayMode();
    const QRectF row = QRectF(rect()).adjusted(10, 0, -10, 0);
    if (hover_) p.fillPath(Style::continuousRect(row, 9), white(0.045));
    const qreal cy = row.center().y();
    drawSymbol(p, on ? QStringLiteral("moon.fill") : QStringLiteral("moon"), QRectF(row.left() + 10, cy - 9, 18, 18),
               on ? Ink::primary() : Ink::secondary(), 12.5);
    // The switch, scaled to 0.85 (a 38 × 22 capsule with a 18-point knob at full size).
    const qreal sw = 38 * 0.85, sh = 22 * 0.85;
    const QRectF track(row.right() - 10 - sw, cy - sh / 2, sw, sh);
    // Knob and track colour glide with this amount, while symbol and text colour follow `on` and
    // switch at once.
    const qreal t = knob_->amount();
    const QColor offFill = white(0.16), onFill = Ink::thisChat();
    // Mixes each channel, alpha included, so the faint white turns into the solid colour without a
    // step in between.
    p.fillPath(Style::capsule(track), QColor::fromRgbF(offFill.redF() + (onFill.redF() - offFill.redF()) * t,
                                                       offFill.greenF() + (onFill.greenF() - offFill.greenF()) * t,
                                                       offFill.blueF() + (onFill.blueF() - offFill.blueF()) * t,
                                                       offFill.alphaF() + (onFill.alphaF() - offFill.alphaF()) * t));
    // Leaves 2 points, scaled, above and below. The height of 18.7 gives a knob of 15.3, which is
    // 18 × 0.85.
    const qreal knob = sh - 4 * 0.85;
    // The knob's left edge at either end of its travel; between them it covers 32.3 - 3.4 - 15.3 =
    // 13.6.
    const qreal left = track.left() + 2 * 0.85, right = track.right() - 2 * 0.85 - knob;
    const qreal kx = left + (right - left) * t;
    QPainterPath k;
    k.addEllipse(QRectF(kx, cy - knob / 2, knob, knob));
    p.fillPath(k, QColor(Qt::white));
    const qreal x = row.left() + 10 + 18 + 10;
    drawLine(p, QRectF(x, row.top(), track.left() - 4 - x, row.height()), text(), fontOf(13, QFont::Normal),
             on ? Ink::primary() : white(hover_ ? 0.85 : 0.66));
}

// ---- SpendCard

namespace {
// sizeHint, placeDot and paintEvent all count with these, so the reserved height and the drawn
// lines agree.
constexpr qreal cardPadding = 14;
constexpr qreal cardSpacing = 8;
constexpr qreal figureHeight = 28;
}  // namespace

SpendCard::SpendCard(AppModel& model, MainWindow& nav, QWidget* parent) : QAbstractButton(parent), model_(model) {
    setObjectName(QStringLiteral("spendCard"));
    setCursor(Qt::PointingHandCursor);
    new PressStyle(this);
    // Hidden before it has a parent, so its halo is never shown for a line that is not there.
    dot_ = new PulseDot(Ink::secondary());
    dot_->hide();
    dot_->setParent(this);
    // The window is the receiver, so the connection ends with whichever of the two goes first.
    connect(this, &QAbstractButton::clicked, &nav, [&nav] { nav.setSection(MainSection::spend); });
    // Today's amount rolls its digits when it changes.
    roll_ = new RollingDigits(this);
    // The first values are stored before connecting, so that the first change has an old text to
    // roll from.
    today_ = model_.todayTotal();
    todayText_ = usd(today_);
    // Connected ahead of `changed`, and Qt runs slots in the order of connection, so todayText_ is
    // already new when the repaint is asked for.
    connect(&model_, &AppModel::todayTotalChanged, this, [this] { followToday(); });
    // The turn line and the budget part change the card's height, so the layout is told to ask for
    // the size again, not just to repaint.
    const auto changed = [this] {
        placeDot();
        dot_->setVisible(turnLine());
        updateGeometry();
        update();
    };
    connect(&model_, &AppModel::todayTotalChanged, this, changed);
    connect(&model_, &AppModel::weekTotalChanged, this, changed);
    connect(&model_, &AppModel::dailyBudgetChanged, this, changed);
    connect(&model_, &AppModel::liveTurnsChanged, this, changed);
    changed();
}

// Compares the shown texts, so a change too small to alter the amount does not roll. The flag
// tells the roll that the sum went down, as it does when a new day starts from zero.
void SpendCard::followToday() {
    const double today = model_.todayTotal();
    const QString text = usd(today);
    if (text != todayText_) roll_->roll(todayText_, today < today_);
    today_ = today;
    todayText_ = text;
}

bool SpendCard::turnLine() const { return model_.primaryLiveTurn().has_value(); }

void SpendCard::placeDot() {
    const int d = int(PulseDot::diameter);
    // The middle lies 7 below the padding, half of the 14-high turn line that the dot belongs to.
    dot_->setGeometry(int(cardPadding), int(cardPadding + 7) - d / 2, d, d);
}

// Adds up what paintEvent draws, top to bottom, and must change with it. The plain card is 28 + 13
// + 8 + 28 = 77 high, a live turn adds 31 and a budget 29, so both together make 137.
QSize SpendCard::sizeHint() const {
    qreal h = cardPadding * 2;
    if (turnLine()) h += 14 + cardSpacing + 1 + cardSpacing;
    h += 13 + cardSpacing + figureHeight;
    if (model_.dailyBudget() > 0) h += cardSpacing + 4 + 4 + 13;
    return {212, int(std::ceil(h))};
}

// The strings paintEvent draws, in reading order and under the same conditions; a line added there
// belongs here too.
QStringList SpendCard::texts() const {
    QStringList out;
    if (auto turn = model_.primaryLiveTurn()) out << QStringLiteral("This turn") << usd(turn->cost);
    out << QStringLiteral("TODAY") << QStringLiteral("7d ") + usd(model_.weekTotal()) << usd(model_.todayTotal());
    if (model_.dailyBudget() > 0) out << SidebarRules::budgetCaption(model_.todayTotal(), model_.dailyBudget());
    return out;
}

void SpendCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    if (auto* press = findChild<PressStyle*>()) press->apply(p, r);
    const QPainterPath shape = Style::continuousRect(r.adjusted(0.25, 0.25, -0.25, -0.25), 12);
    p.fillPath(shape, white(0.04));
    p.setPen(QPen(Win::stroke(), 0.5));
    p.drawPath(shape);

    const QRectF c = r.adjusted(cardPadding, cardPadding, -cardPadding, -cardPadding);
    // Runs down the card as the bottom of what is drawn so far, so an absent turn line lets the
    // rest move up.
    qreal y = c.top();
    if (auto turn = model_.primaryLiveTurn()) {
        const qreal d = PulseDot::diameter;
        const QFont amountFont = fontOf(11, QFont::DemiBold);
        const QString amount = usd(turn->cost);
        const qreal aw = Style::tabularWidth(amount, amountFont) + 1;
        // Leaves room for the dot, a gap of 6 after it and another 6 before the amount.
        drawLine(p, QRectF(c.left() + d + 6, y, c.width() - aw - d - 12, 14), QStringLiteral("This turn"),
                 fontOf(11, QFont::Medium), Ink::secondary());
        p.setPen(Ink::primary());
        drawTabularLine(p, QRectF(c.right() - aw, y, aw, 14), amount, amountFont, Qt::AlignRight);
        y += 14 + cardSpacing;
        p.fillRect(QRectF(c.left(), y, c.width(), 1), Win::stroke());
        y += 1 + cardSpacing;
    }
    // The "Today" caption and the week on one baseline.
    const QFont eyebrow = Eyebrow::captionFont();
    const QFont week = fontOf(10.5, QFont::Normal);
    const QString weekText = QStringLiteral("7d ") + usd(model_.weekTotal());
    const qreal ww = Style::tabularWidth(weekText, week) + 1;
    const QFontMetricsF em(eyebrow), wm(week);
    // The larger descent decides, so neither font reaches below the 13-high strip: descents of 2
    // and 3 put the shared baseline at y + 10.
    const qreal baseline = y + 13 - std::max(em.descent(), wm.descent());
    p.setFont(eyebrow);
    p.setPen(Ink::tertiary());
    p.drawText(QPointF(c.left(), baseline), em.elidedText(QStringLiteral("TODAY"), Qt::ElideRight, c.width() - ww - 4));
    Style::drawTabular(p, QPointF(c.right() - ww, baseline), weekText, week);
    y += 13 + cardSpacing;

    const double today = model_.todayTotal(), budget = model_.dailyBudget();
    // Reaching the budget exactly already counts as over.
    const bool over = budget > 0 && today >= budget;
    const QFont figure = fontOf(22, QFont::Normal);
    const QFontMetricsF fm(figure);
    p.save();
    // Digits on the move pass above and below their line; the clip keeps them off the caption and
    // the bar. The saved state is restored so that the bar is drawn unclipped.
    p.setClipRect(QRectF(c.left(), y, c.width(), figureHeight));
    p.setPen(over ? Ink::over() : Ink::primary());
    // Centres the line in the 28-high strip and goes down by the ascent to its baseline.
    roll_->draw(p, QPointF(c.left(), y + (figureHeight - fm.height()) / 2 + fm.ascent()), todayText_, figure, -0.3);
    p.restore();
    y += figureHeight;

    if (budget > 0) {
        y += cardSpacing;
        const QRectF track(c.left(), y, c.width(), 4);
        p.fillPath(Style::capsule(track), white(0.07));
        const QRectF fill(track.left(), y, SidebarRules::budgetBarWidth(today, budget, track.width()), 4);
        // The warning colour at an alpha of 204, which is 80 percent.
        p.fillPath(Style::capsule(fill), over ? QColor(Ink::over().red(), Ink::over().green(), Ink::over().blue(), 204)
                                       : white(0.45));
        y += 4 + 4;
        drawLine(p, QRectF(c.left(), y, c.width(), 13), SidebarRules::budgetCaption(today, budget),
                 fontOf(10, QFont::Normal), Ink::tertiary());
    }
}

// ---- AppMark

AppMark::AppMark(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("appMark")); }

void AppMark::paintEvent(QPaintEvent*) {
    // Outside an installed bundle there is no application icon of our own: the
    // status item's mark in black on a white rounded square.
    const qreal dpr = devicePixelRatioF();
    const QRectF r = QRectF(rect());
    // Asked for in device pixels to stay sharp: a mark of 26 leaves 16 inside the padding, which
    // is 32 pixels at a ratio of 2.
    const QImage mark = markImage(MarkInk::dark, int(std::ceil((r.width() - 10) * dpr)));
    if (mark.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillPath(Style::continuousRect(r, 6), QColor(Qt::white));
    const QRectF inner = r.adjusted(5, 5, -5, -5);
    // Fitted inside the square without distortion and then centred, so a mark that is not square
    // keeps even margins.
    QSizeF s = QSizeF(mark.size()).scaled(inner.size(), Qt::KeepAspectRatio);
    p.drawImage(QRectF(inner.center() - QPointF(s.width() / 2, s.height() / 2), s), mark);
}

// ---- Sidebar

class Sidebar::Header : public QWidget {
public:
    explicit Header(Sidebar& owner) : owner_(owner) {
        setObjectName(QStringLiteral("sidebarHeader"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(18, 34, 18, 14);
        row->setSpacing(10);
        auto* mark = new AppMark;
        mark->setFixedSize(26, 26);
        row->addWidget(mark);
        row->addStretch(1);
        // 34 above, a row of 30 and 14 below. The fixed height is needed because name and subtitle
        // are painted and the layout knows only the mark.
        setFixedHeight(34 + 30 + 14);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Past the left margin of 18, the 26-wide mark and the spacing of 10; these repeat the
        // layout's numbers above.
        const qreal x = 18 + 26 + 10;
        const qreal w = width() - x - 18;
        // The mark's middle is at 34 + 13 = 47. The two lines are 31 high together and start 15
        // above it, so they sit centred beside the mark.
        const qreal top = 34 + 13 - 15;
        drawLine(p, QRectF(x, top, w, 17), QStringLiteral("Tollbeam"), fontOf(14.5, QFont::DemiBold, -0.2),
                 Ink::primary(), Qt::AlignLeft | Qt::AlignBottom);
        // Asked for on each paint, so an update of the header is enough to show a new subtitle.
        drawLine(p, QRectF(x, top + 17, w, 14), owner_.subtitle(), fontOf(10.5, QFont::Normal), Ink::tertiary(),
                 Qt::AlignLeft | Qt::AlignTop);
    }

private:
    Sidebar& owner_;
};

namespace {
// Tab reaches every control of the sidebar; each ring follows the shape the control draws.
void joinKeyboard(QWidget* root) {
    const QMarginsF label(10, 0, 10, 0);
    for (auto* b : root->findChildren<QAbstractButton*>()) {
        // Controls that already have a ring are skipped, which lets this run again on the chat
        // block after each rebuild.
        if (KeyFocus::of(b)) continue;
        KeyFocus::Shape shape;
        if (qobject_cast<SidebarItem*>(b) || qobject_cast<AwayToggle*>(b)) shape = KeyFocus::rounded(9, label);
        else if (qobject_cast<ChatChildRow*>(b)) shape = KeyFocus::rounded(8, label);
        else if (qobject_cast<NewChatButton*>(b)) shape = KeyFocus::rounded(9);
        else if (qobject_cast<SpendCard*>(b)) shape = KeyFocus::rounded(12);
        else  // the show-all line: its text from 40 points in
            shape = [](const QWidget& w) {
                // Measured whenever the shape is asked for, so the ring fits both "Show all" and
                // "Show less". It starts 6 before the text and ends 6 after it.
                const qreal text = QFontMetricsF(fontOf(11, QFont::Medium))
                                       .horizontalAdvance(static_cast<const QAbstractButton&>(w).text());
                return Style::continuousRect(QRectF(34, 1, text + 12, w.height() - 2), 6);
            };
        KeyFocus::attach(b, {shape});
    }
}
}  // namespace

// The window, model, settings and defaults are kept as references, so all four must outlive the
// sidebar.
Sidebar::Sidebar(MainWindow& nav, AppModel& model, AppSettings& settings, DefaultsStore& defaults, QWidget* parent)
    : QWidget(parent), nav_(nav), model_(model), settings_(settings), defaults_(defaults) {
    setObjectName(QStringLiteral("sidebar"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Win::sidebar());
    pal.setColor(QPalette::WindowText, Ink::primary());
    setPalette(pal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new Header(*this);
    column->addWidget(header_);

    newChat_ = new NewChatButton;
    connect(newChat_, &QAbstractButton::clicked, this, [this] { newChat(); });
    auto* newChatBox = new QWidget;
    auto* ncl = new QVBoxLayout(newChatBox);
    ncl->setContentsMargins(12, 0, 12, 14);
    ncl->addWidget(newChat_);
    column->addWidget(newChatBox);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sidebarScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list has no visible scroll bar, but the wheel still moves it when the window is too low
    // for its rows.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setAutoFillBackground(false);
    auto* ll = new QVBoxLayout(list);
    ll->setContentsMargins(0, 0, 0, 8);
    ll->setSpacing(2);
    // Each item is also recorded in items_, the list refresh walks; an item left out would never
    // be selected or badged.
    const auto addItem = [this, ll](MainSection s) {
        auto* item = new SidebarItem(s);
        items_.push_back(item);
        ll->addWidget(item);
        return item;
    };
    ll->addWidget(new SidebarGroupLabel(QStringLiteral("Workspace")));
    connect(addItem(MainSection::chat), &QAbstractButton::clicked, this, [this] { chatItemClicked(); });
    chatBlock_ = new QWidget;
    chatBlock_->setObjectName(QStringLiteral("chatRows"));
    chatLayout_ = new QVBoxLayout(chatBlock_);
    chatLayout_->setContentsMargins(0, 0, 0, 0);
    chatLayout_->setSpacing(1);
    // Placed directly after the Chat item, so the rows unfold beneath it.
    ll->addWidget(chatBlock_);
    for (MainSection s : {MainSection::actions, MainSection::sessions}) {
        connect(addItem(s), &QAbstractButton::clicked, this, [this, s] { nav_.setSection(s); });
    }
    auto* insights = new QWidget;
    auto* il = new QVBoxLayout(insights);
    il->setContentsMargins(0, 12, 0, 0);
    il->addWidget(new SidebarGroupLabel(QStringLiteral("Insights")));
    ll->addWidget(insights);
    for (MainSection s : {MainSection::spend, MainSection::extensions}) {
        connect(addItem(s), &QAbstractButton::clicked, this, [this, s] { nav_.setSection(s); });
    }
    // Takes the spare height, so that the rows stay together at the top.
    ll->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);

    // From here on the widgets belong to the outer column and stay in place while the list
    // scrolls.
    auto* away = new AwayToggle(settings_);
    column->addWidget(away);
    column->addSpacing(2);
    auto* settingsItem = new SidebarItem(MainSection::settings);
    // Stands outside the scrolling list but still needs its selection from refresh.
    items_.push_back(settingsItem);
    connect(settingsItem, &QAbstractButton::clicked, this, [this] { nav_.setSection(MainSection::settings); });
    column->addWidget(settingsItem);
    column->addSpacing(10);
    spend_ = new SpendCard(model_, nav_);
    auto* spendBox = new QWidget;
    auto* sl = new QVBoxLayout(spendBox);
    sl->setContentsMargins(12, 0, 12, 0);
    sl->addWidget(spend_);
    column->addWidget(spendBox);
    column->addSpacing(14);

    connect(&nav_, &MainWindow::sectionChanged, this, [this] { refresh(); });
    connect(&nav_, &MainWindow::newChatRequested, this, [this] { setSelectedChatId(std::nullopt); });
    connect(&settings_, &AppSettings::awayModeChanged, this, [this] { header_->update(); });
    // Live turns decide both the header's subtitle and the badge of the sessions item.
    connect(&model_, &AppModel::liveTurnsChanged, this, [this] { refresh(); });
    rebuildChatRows();
    refresh();
    // Runs last, when all the controls exist.
    joinKeyboard(this);
}

// Read from the stored defaults each time, so there is no second copy to keep in step; without a
// stored value the list is open.
bool Sidebar::chatsOpen() const { return AppSettings::flag(defaults_, DefaultsKeys::sidebarChatsOpen, true); }

// The order matters: the picture for closing must be taken while the rows are still there, and the
// new value must be stored before the rebuild, which reads it through chatsOpen().
void Sidebar::setChatsOpen(bool on) {
    if (!on) collapseChatBlock();
    defaults_.set(DefaultsKeys::sidebarChatsOpen, on);
    rebuildChatRows();
    refresh();
    // Opened from the Chat item: the rows fade in as the block grows from the top.
    if (on) animateChatBlock(0, true);
}

void Sidebar::collapseChatBlock() {
    // The rows go at once; a picture of them shrinks towards the top and fades.
    if (animationsOff(this) || !chatBlock_->isVisibleTo(this) || chatBlock_->height() <= 0) return;
    auto* layout = qobject_cast<QVBoxLayout*>(chatBlock_->parentWidget()->layout());
    if (!layout) return;
    auto* ghost = new QLabel;
    ghost->setObjectName(QStringLiteral("chatRowsLeaving"));
    ghost->setPixmap(chatBlock_->grab());
    // Aligned to the bottom, the picture loses its upper edge as the label gets lower, so the rows
    // seem to slide up under the Chat item.
    ghost->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    const int height = chatBlock_->height();
    ghost->setFixedHeight(height);
    ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* effect = new QGraphicsOpacityEffect(ghost);
    ghost->setGraphicsEffect(effect);
    // Goes right behind the block, which the following rebuild hides, so the picture takes over
    // its place and the items below do not jump.
    layout->insertWidget(layout->indexOf(chatBlock_) + 1, ghost);
    auto* spring = new SpringAnimation(0.25, 0.85, ghost);
    connect(spring, &QVariantAnimation::valueChanged, ghost, [ghost, effect, height](const QVariant& v) {
        // Clamped because a spring may overshoot, which would give a negative height. At 0.25 a
        // block of 100 is 75 high with an opacity of 0.75.
        const qreal t = std::clamp(v.toReal(), 0.0, 1.0);
        ghost->setFixedHeight(qRound(height * (1 - t)));
        effect->setOpacity(1 - t);
    });
    // The spring is a child of the label and is still emitting here, so the label is deleted
    // later, taking spring and effect with it.
    connect(spring, &QAbstractAnimation::finished, ghost, [ghost] { ghost->deleteLater(); });
    spring->animate(0, 1);
}

// Grows the block from `from` to its full height by moving its maximum height; the rows themselves
// are already complete.
void Sidebar::animateChatBlock(int from, bool fade) {
    if (animationsOff(this) || !chatBlock_->isVisibleTo(this)) return;
    const int to = chatBlock_->sizeHint().height();
    // Only growth is animated, so "Show less" takes effect at once.
    if (to <= from) return;
    // One spring serves all runs, and its connections are made only here; made on each call they
    // would pile up.
    if (!blockSpring_) {
        blockSpring_ = new SpringAnimation(0.25, 0.85, this);
        connect(blockSpring_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            const qreal h = v.toReal();
            chatBlock_->setMaximumHeight(std::max(0, qRound(h)));
            if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(chatBlock_->graphicsEffect())) {
                // Opacity follows the share of the way covered: from 0 to 120, a height of 30
                // gives 0.25. Without a fade there is no effect on the block and this is passed
                // over.
                const qreal span = blockSpring_->endValue().toReal() - blockSpring_->startValue().toReal();
                e->setOpacity(span > 0 ? std::clamp((h - blockSpring_->startValue().toReal()) / span, 0.0, 1.0) : 1);
            }
        });
        connect(blockSpring_, &QAbstractAnimation::finished, this, [this] {
            // The cap has to go, or rows added later would be cut off at the old height.
            chatBlock_->setMaximumHeight(QWIDGETSIZE_MAX);
            chatBlock_->setGraphicsEffect(nullptr);
        });
    }
    // A run still under way must not write heights while the new start is being set.
    blockSpring_->stop();
    if (fade) {
        auto* effect = new QGraphicsOpacityEffect;
        effect->setOpacity(0);
        // The block owns the effect, and setting another one or null deletes it.
        chatBlock_->setGraphicsEffect(effect);
    } else {
        chatBlock_->setGraphicsEffect(nullptr);
    }
    // Set before the spring starts, so that the block is not seen at full height for a frame.
    chatBlock_->setMaximumHeight(from);
    blockSpring_->animate(from, to);
}

QString Sidebar::subtitle() const {
    return SidebarRules::subtitle(settings_.awayMode(), model_.primaryLiveTurn().has_value());
}

void Sidebar::setChats(std::vector<SidebarChat> chats) {
    chats_ = std::move(chats);
    rebuildChatRows();
    refresh();
}

// Rebuilds before refreshing, as the rows take their selection when they are made; no value means
// the blank new chat.
void Sidebar::setSelectedChatId(std::optional<std::string> id) {
    selectedChatId_ = std::move(id);
    rebuildChatRows();
    refresh();
}

// Touches the badges only; the chat rows do not depend on these counts.
void Sidebar::setActionCounts(long long blocking, long long yourTurn) {
    blocking_ = blocking;
    yourTurn_ = yourTurn;
    refresh();
}

// The signal comes last, so listeners find the section and the cleared selection already in place.
// The sidebar hears it too and clears the selection once more, which changes nothing.
void Sidebar::newChat() {
    nav_.setSection(MainSection::chat);
    setSelectedChatId(std::nullopt);
    Q_EMIT nav_.newChatRequested();
}

// The Chat item folds the list only when a click has nothing else to do: the new chat is already
// open and there are chats to fold. From another section or an open chat it starts a new chat,
// unfolding the list if it was closed.
void Sidebar::chatItemClicked() {
    if (nav_.section() == MainSection::chat && !selectedChatId_ && !chats_.empty()) {
        setChatsOpen(!chatsOpen());
        return;
    }
    newChat();
    if (!chatsOpen()) setChatsOpen(true);
}

// Null when no item stands for the section.
SidebarItem* Sidebar::item(MainSection section) const {
    for (auto* i : items_)
        if (i->section() == section) return i;
    return nullptr;
}

// Goes by the layout, not by the block's children: rows just replaced are still children until
// they are deleted, but have left the layout. The show-all button is passed over by its type.
std::vector<ChatChildRow*> Sidebar::chatRows() const {
    std::vector<ChatChildRow*> out;
    for (int i = 0; i < chatLayout_->count(); ++i)
        if (auto* row = qobject_cast<ChatChildRow*>(chatLayout_->itemAt(i)->widget())) out.push_back(row);
    return out;
}

namespace {
// The plain "Show all n" / "Show less" button under the chat rows.
class ShowAllButton : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;
    QSize sizeHint() const override { return {216, 24}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        drawLine(p, QRectF(rect()).adjusted(40, 0, 0, 0), text(), fontOf(11, QFont::Medium), Ink::tertiary());
    }
};

// The tree line drawn over the chat rows.
class TreeLine : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRectF(28, 4, 1, height() - 8), white(0.07));
    }
};
}  // namespace


void Sidebar::rebuildChatRows() {
    // The rows are made anew: the keyboard's place among them is kept.
    std::optional<std::string> focusedChat;
    bool focusedShowAll = false, fromKeyboard = false;
    for (QWidget* w : chatBlock_->findChildren<QAbstractButton*>())
        if (w->hasFocus()) {
            if (auto* row = qobject_cast<ChatChildRow*>(w)) focusedChat = row->chat().id;
            else focusedShowAll = true;
            // Remembered because a focus that came by keyboard has to be given back as such.
            fromKeyboard = KeyFocus::of(w) && KeyFocus::of(w)->fromKeyboard();
        }
    // Runs on both ways out, the early return included. The locals it refers to are declared above
    // it and so are still alive then.
    const auto refocus = qScopeGuard([&] {
        joinKeyboard(chatBlock_);
        if (!focusedChat && !focusedShowAll) return;
        QWidget* again = focusedShowAll ? showAll_ : nullptr;
        // Found again by id, as the row objects are new and the order may have changed. A chat
        // that is gone or now hidden leaves the focus unset.
        for (auto* row : chatRows())
            if (focusedChat && row->chat().id == *focusedChat) again = row;
        if (again) again->setFocus(fromKeyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
    });
    // Taking an item out of a layout frees neither the item nor its widget. The widget is hidden
    // now but deleted later, because a rebuild can start inside the clicked signal of one of these
    // very rows.
    while (QLayoutItem* it = chatLayout_->takeAt(0)) {
        if (QWidget* w = it->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete it;
    }
    for (QObject* child : chatBlock_->children())
        if (auto* line = dynamic_cast<TreeLine*>(child)) line->deleteLater();
    // Cleared before the early return, so it does not point to a button about to be deleted.
    showAll_ = nullptr;
    const bool shown = chatsOpen() && !chats_.empty();
    chatBlock_->setVisible(shown);
    if (!shown) return;
    const int visible = SidebarRules::visibleChatCount(int(chats_.size()), showAllChats_);
    for (int i = 0; i < visible; ++i) {
        const SidebarChat& chat = chats_[size_t(i)];
        // A chosen chat is marked only in the chat section; in other sections the choice is kept
        // but not shown.
        const bool selected = nav_.section() == MainSection::chat && selectedChatId_ == chat.id;
        auto* row = new ChatChildRow(chat, selected);
        // Copied for the handler, since `chat` refers into chats_, which a later setChats
        // replaces.
        const std::string id = chat.id;
        connect(row, &QAbstractButton::clicked, this, [this, id] {
            nav_.setSection(MainSection::chat);
            setSelectedChatId(id);
            Q_EMIT chatChosen(id);
        });
        chatLayout_->addWidget(row);
        row->show();  // at once, not on the layout's deferred show: the block's height counts it
    }
    if (auto label = SidebarRules::showAllLabel(int(chats_.size()), showAllChats_)) {
        auto* button = new ShowAllButton;
        button->setObjectName(QStringLiteral("showAllChats"));
        button->setText(*label);
        button->setFixedHeight(24);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QAbstractButton::clicked, this, [this] {
            // The height before the rebuild is where the growth has to start; afterwards it is
            // lost.
            const int before = chatBlock_->height();
            showAllChats_ = !showAllChats_;
            rebuildChatRows();
            animateChatBlock(before, false);
        });
        chatLayout_->addWidget(button);
        button->show();
        showAll_ = button;
    }
    auto* line = new TreeLine(chatBlock_);
    // The line lies over the left 40 points of the rows, and clicks there must still reach them.
    line->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Sized from the hint because the layout has not yet given the block its new height.
    line->setGeometry(0, 0, 40, chatBlock_->sizeHint().height());
    line->raise();
    line->show();
}

// Brings items, rows and header in line with the current state. It can run at any time and does
// not call itself through the rebuild, which never refreshes.
void Sidebar::refresh() {
    const MainSection section = nav_.section();
    long long running = 0;
    for (const auto& c : chats_) running += c.running ? 1 : 0;
    for (auto* i : items_) {
        const MainSection s = i->section();
        // With a chat chosen its row carries the selection, so the Chat item stays unmarked and
        // only one place is lit.
        i->setSelected(s == section && (s != MainSection::chat || !selectedChatId_));
        switch (s) {
        case MainSection::chat:
            i->setBadge(SidebarRules::countBadge(running));
            // Without chats there is nothing to fold, so the chevron goes.
            i->setDisclosure(chats_.empty() ? std::nullopt : std::optional<bool>(chatsOpen()));
            break;
        case MainSection::actions: i->setBadge(SidebarRules::actionsBadge(blocking_, yourTurn_)); break;
        case MainSection::sessions: i->setBadge(SidebarRules::countBadge((long long)model_.liveTurns().size())); break;
        default: break;
        }
    }
    // A change of section can leave a row wrongly marked or unmarked. The first mismatch rebuilds
    // them all, and the loop must end there because the rows it walks have just been replaced.
    for (auto* row : chatRows())
        if (row->selected() != (section == MainSection::chat && selectedChatId_ == row->chat().id)) {
            rebuildChatRows();
            break;
        }
    header_->update();
}

}  // namespace Tollbeam
