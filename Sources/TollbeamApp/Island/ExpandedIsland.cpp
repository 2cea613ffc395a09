/*
 * Builds the expanded island: a header row of tabs, waiting badge, today's spend and two buttons
 * around the notch, and under it one body that changes with the tab. Clicks do not switch the tab
 * here; they call selectTab_, and the island changes once its owner calls setTab. setTab,
 * setRequests and the model's signals lead to updateHeader, rebuildBody or both, and each of these
 * compares with what is shown, so repeated calls cost little. The cost body is wrapped in
 * LiveCost, which makes a fresh estimate every second while the popover is visible. Small widgets
 * blend between two looks only when IslandFades::animates allows it, and otherwise jump to the new
 * one.
 */
#include "Island/ExpandedIsland.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Island/AppMenu.hpp"
#include "Model/AppModel.hpp"
#include "Controls/BudgetTint.hpp"
#include "Island/AgentsPanel.hpp"
#include "Island/CompactPills.hpp"
#include "Island/CostPanel.hpp"
#include "Island/InboxPanel.hpp"
#include "Island/IslandFades.hpp"
#include "Controls/Controls.hpp"
#include "Controls/PanelText.hpp"
#include "Controls/Icons.hpp"
#include "RozuVadi/Format.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

using RozuVadi::Bridge::Request;

namespace {

// Tab, badge and gear changes ease out over 0.2 s; the body cross-fades as long.
constexpr int kChangeMs = 200;
// The panel's padding under it, above the island's bottom edge.
constexpr int kPanelBottom = 16;

void showAppMenu(QWidget* anchor) { AppMenu::shared().show(anchor); }

// Holds the action behind the "More" button in a function-local static, returned by reference so
// that setMoreMenu can replace it. There is one for the whole process, shared by all islands.
std::function<void(QWidget*)>& moreMenu() {
    static std::function<void(QWidget*)> show = showAppMenu;
    return show;
}

// A 20 × 20 button showing one symbol.
class HeaderButton final : public QAbstractButton {
public:
    HeaderButton(QString symbol, const QString& tip, QWidget* parent)
        : QAbstractButton(parent), symbol_(std::move(symbol)), press_(new PressStyle(this)) {
        setToolTip(tip);
        setFixedSize(20, 20);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    // A new colour is reached over 0.2 s, easing out, while the button is on screen.
    void setColor(const QColor& c) {
        // The test is against the colour being headed for, not the one drawn. updateHeader sets
        // the same colour again on every spend change, and that must not restart a running blend.
        if (c == target_) return;
        // This is the colour drawn now, which may lie midway in an earlier blend, so a change of
        // direction goes on from there without a jump.
        const QColor from = color_;
        target_ = c;
        if (!IslandFades::animates(this)) {
            color_ = c;
            update();
            return;
        }
        if (!blend_) {
            blend_ = new QVariantAnimation(this);
            blend_->setDuration(kChangeMs);
            blend_->setEasingCurve(QEasingCurve::OutCubic);
            connect(blend_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
                color_ = v.value<QColor>();
                update();
            });
        }
        blend_->stop();
        blend_->setStartValue(from);
        blend_->setEndValue(c);
        blend_->start();
    }
    // Returns the colour set last, even while the drawn one is still on its way to it.
    QColor color() const { return target_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        press_->apply(p, rect());
        // An 11 pt semibold symbol is about 13 px tall.
        Icons::paint(p, symbol_, QRectF(rect()), color_, 13);
    }

private:
    QString symbol_;
    QColor color_ = Ink::tertiary();
    QColor target_ = Ink::tertiary();
    QVariantAnimation* blend_ = nullptr;
    PressStyle* press_;
};

// The number of waiting requests after a dot: amber when any blocks.
class InboxBadge final : public QAbstractButton {
public:
    explicit InboxBadge(QWidget* parent) : QAbstractButton(parent), press_(new PressStyle(this)) {
        setToolTip(QStringLiteral("Waiting on you"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    // A new count, dot or emphasis cross-fades from the old one over 0.2 s.
    void set(int count, bool blocking, bool on) {
        // An unchanged state must leave here: going on would copy the current look into before_
        // and fade the badge into itself.
        if (count == count_ && blocking == blocking_ && on == on_) return;
        before_ = {count_, blocking_, on_};
        count_ = count;
        blocking_ = blocking;
        on_ = on;
        setText(QString::number(count));
        // The width depends on the digits and on their weight, so the layout has to ask for the
        // size again.
        updateGeometry();
        // 1 means the new look alone is drawn. It stays so when no animation runs; otherwise the
        // fade below sets it back to 0.
        t_ = 1;
        if (IslandFades::animates(this)) {
            if (!blend_) {
                blend_ = new QVariantAnimation(this);
                blend_->setStartValue(0.0);
                blend_->setEndValue(1.0);
                blend_->setDuration(kChangeMs);
                blend_->setEasingCurve(QEasingCurve::OutCubic);
                connect(blend_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
                    t_ = v.toReal();
                    update();
                });
            }
            blend_->stop();
            t_ = 0;
            blend_->start();
        }
        update();
    }
    QColor dotColor() const { return blocking_ ? Ink::warn() : Ink::thisChat(); }
    bool on() const { return on_; }
    QSize sizeHint() const override {
        // From left to right: 3 px margin, the 5 px dot, a 4 px gap, the digits, 3 px margin.
        // Digits 13.2 px wide give 28.2, rounded up to 29. paintEvent uses the same 3, 5 and 4, so
        // change them together.
        return QSize(qCeil(3 + 5 + 4 + Style::tabularWidth(text(), badgeFont()) + 3), qCeil(QFontMetricsF(font()).height()));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        press_->apply(p, rect());
        const qreal mid = height() / 2.0;
        auto draw = [&](const Look& look, qreal opacity) {
            if (opacity <= 0) return;
            p.setOpacity(opacity);
            p.setPen(Qt::NoPen);
            p.setBrush(look.blocking ? Ink::warn() : Ink::thisChat());
            p.drawEllipse(QRectF(3, mid - 2.5, 5, 5));
            const QFont f = badgeFont(look.on);
            const QFontMetricsF m(f);
            p.setPen(look.on ? Ink::primary() : Ink::secondary());
            Style::drawTabular(p, QPointF(3 + 5 + 4, mid - m.height() / 2 + m.ascent()), QString::number(look.count),
                               f);
        };
        // While t_ is below 1 both looks are painted over each other with opacities that add up to
        // 1; at t_ = 0.25 the old one has 0.75.
        if (t_ < 1) draw(before_, 1 - t_);
        draw({count_, blocking_, on_}, t_);
    }
    QFont badgeFont() const { return badgeFont(on_); }
    static QFont badgeFont(bool on) { return Style::font(11, on ? QFont::DemiBold : QFont::Normal); }

private:
    struct Look {
        int count = 0;
        bool blocking = false;
        bool on = false;
    };
    int count_ = 0;
    bool blocking_ = false;
    bool on_ = false;
    Look before_;
    qreal t_ = 1;
    QVariantAnimation* blend_ = nullptr;
    PressStyle* press_;
};


// A small spinning arc, still in offscreen renders.
class Spinner final : public QWidget {
public:
    // One turn takes 900 ms, and a loop count of -1 repeats it without end, so only hideEvent
    // stops it.
    explicit Spinner(QWidget* parent) : QWidget(parent), spin_(new QVariantAnimation(this)) {
        setFixedSize(14, 14);
        spin_->setStartValue(0.0);
        spin_->setEndValue(360.0);
        spin_->setDuration(900);
        spin_->setLoopCount(-1);
        connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            angle_ = v.toReal();
            update();
        });
    }

protected:
    void showEvent(QShowEvent*) override {
        // Starting on show and stopping on hide keeps the animation from asking for repaints while
        // nobody sees them. In a snapshot or with reduced motion the arc rests at angle 0.
        if (!Style::isSnapshot(this) && !Style::reduceMotion()) spin_->start();
    }
    void hideEvent(QHideEvent*) override { spin_->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The 2 px pen reaches 1 px outside the path, so an inset of 1.5 px keeps the whole ring
        // within the widget.
        const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        p.setPen(QPen(Ink::hairline(), 2));
        p.drawEllipse(r);
        p.setPen(QPen(Ink::secondary(), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. 90 -
        // angle_ therefore starts at the top and moves clockwise as the angle grows: at 90 the
        // start is three o'clock. The negative span draws 100 degrees clockwise from there.
        p.drawArc(r, int((90 - angle_) * 16), -100 * 16);
    }

private:
    QVariantAnimation* spin_;
    qreal angle_ = 0;
};

// The stretches on both sides of the row, and above and below it, keep the spinner and its text
// centred at any body size.
QWidget* loadingRow(QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName("loading");
    auto* outer = new QVBoxLayout(w);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch(1);
    row->addWidget(new Spinner(w), 0, Qt::AlignVCenter);
    auto* text = new QLabel(QStringLiteral("Reading your agent logs…"), w);
    text->setFont(Style::font(12));
    QPalette pal = text->palette();
    pal.setColor(QPalette::WindowText, Ink::secondary());
    text->setPalette(pal);
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addStretch(1);
    outer->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    return w;
}

// Stands in where no panel could be made, so that the callers have a widget to put in their layout
// and need no null checks afterwards.
QWidget* emptyBody(QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName("emptyPanel");
    return w;
}

}  // namespace

QColor todaySpendColor(const AppModel& model) { return budgetTint(model); }

// ---- SpendText --------------------------------------------------------------

SpendText::SpendText(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed); }

QFont SpendText::fontAt(qreal scale) { return Style::font(11 * scale, QFont::Medium); }

void SpendText::set(const QString& text, const QColor& color) {
    // Only the text affects the size hint; a mere colour change needs a repaint but no new layout.
    if (text != text_) {
        text_ = text;
        updateGeometry();
    }
    color_ = color;
    update();
}

// The width of the whole figure at full size, whatever width the widget has now. fitHeader
// subtracts the real width from it to learn how much room is missing.
QSize SpendText::sizeHint() const {
    return {qCeil(Style::tabularWidth(text_, fontAt(1))), qCeil(QFontMetricsF(fontAt(1)).height())};
}

// A minimum width of 1 lets the row squeeze the figure below its natural width, which paintEvent
// answers with a smaller font. The height is not given up.
QSize SpendText::minimumSizeHint() const { return {1, sizeHint().height()}; }

// Finds the font scale at which the text fits the current width, starting from the plain ratio.
// Text 60 px wide in 45 px starts at 0.75; if it still measures too wide the scale goes to 0.735,
// and so on for at most eight steps of 2%.
qreal SpendText::fittedScale() const {
    const qreal full = Style::tabularWidth(text_, fontAt(1));
    // Empty text has no width and leaves here too, which keeps the division below from dividing by
    // zero.
    if (full <= width() || full <= 0) return 1;
    // A font's advances do not shrink quite in proportion: step down until the whole text fits.
    qreal scale = width() / full;
    for (int i = 0; i < 8 && scale > 0.05 && Style::tabularWidth(text_, fontAt(scale)) > width() + 0.01; ++i)
        scale *= 0.98;
    return scale;
}

void SpendText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(color_);
    const QFont f = fontAt(fittedScale());
    const QFontMetricsF m(f);
    const qreal w = Style::tabularWidth(text_, f);
    // Right-aligned, so the figure keeps its distance to the gear as its width changes. If it is
    // still wider than the widget, it starts at the left edge rather than before it.
    Style::drawTabular(p, QPointF(std::max<qreal>(0, width() - w), (height() - m.height()) / 2 + m.ascent()), text_, f);
}

// ---- TextTab ----------------------------------------------------------------

TextTab::TextTab(const QString& title, bool on, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), on_(on), press_(new PressStyle(this)) {
    setText(title);
    setObjectName(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // Calling an empty std::function throws, so a tab without an action gets no connection at all.
    if (action) connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

void TextTab::setOn(bool on) {
    if (on == on_) return;
    on_ = on;
    // The selected title is semibold and takes a different width, so the row has to be laid out
    // again.
    updateGeometry();
    blend_ = 1;
    if (IslandFades::animates(this)) {
        if (!animation_) {
            animation_ = new QVariantAnimation(this);
            animation_->setStartValue(0.0);
            animation_->setEndValue(1.0);
            animation_->setDuration(kChangeMs);
            animation_->setEasingCurve(QEasingCurve::OutCubic);
            connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
                blend_ = v.toReal();
                update();
            });
        }
        // An unfinished fade is stopped and the new one starts from 0. The old look needs no
        // storing, as it is simply the opposite of on_.
        animation_->stop();
        blend_ = 0;
        animation_->start();
    }
    update();
}

QFont TextTab::labelFont(bool on) { return Style::font(11, on ? QFont::DemiBold : QFont::Normal); }

// Sets the space on each side of the title, held between 0 and the normal padding. fitHeader
// narrows it when the header is short of room and sets it back before each measurement.
void TextTab::setInset(qreal inset) {
    inset = std::clamp<qreal>(inset, 0, padding);
    // qFuzzyCompare compares relative to its operands and is of no use near zero, which is a valid
    // inset; adding 1 to both sides moves them away from it.
    if (qFuzzyCompare(inset + 1, inset_ + 1)) return;
    inset_ = inset;
    updateGeometry();
    update();
}

QSize TextTab::sizeHint() const {
    const QFontMetricsF m(labelFont(on_));
    return QSize(qCeil(m.horizontalAdvance(text()) + 2 * inset_), qCeil(m.height()));
}

void TextTab::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    press_->apply(p, rect());
    // The old look fades out as the new one fades in.
    auto draw = [&](bool on, qreal opacity) {
        if (opacity <= 0) return;
        p.setOpacity(opacity);
        p.setFont(labelFont(on));
        p.setPen(on ? Ink::primary() : Ink::tertiary());
        p.drawText(QRectF(rect()).adjusted(inset_, 0, -inset_, 0), Qt::AlignCenter | Qt::TextSingleLine, text());
    };
    // Each look is centred in the same rectangle with its own weight, so the two titles share a
    // middle although their widths differ.
    if (blend_ < 1) draw(!on_, 1 - blend_);
    draw(on_, blend_);
}

// ---- LiveCost ---------------------------------------------------------------

LiveCost::LiveCost(IslandPanelInput input, QWidget* parent)
    : QWidget(parent), input_(std::move(input)), layout_(new QVBoxLayout(this)), timeline_(new QTimer(this)) {
    setObjectName("LiveCost");
    layout_->setContentsMargins(0, 0, 0, 0);
    timeline_->setInterval(1000);
    connect(timeline_, &QTimer::timeout, this, &LiveCost::tick);
    // The panel is built once; every later estimate is set on it.
    IslandPanelInput in = input_;
    // The estimate goes into a copy, so input_ keeps the rest of the input and not a figure that
    // would soon be out of date.
    in.estimate = estimateNow();
    ++estimates_;
    if (auto factory = islandPanelFactory(IslandPanel::cost)) panel_ = factory(in, this);
    if (!panel_) panel_ = emptyBody(this);
    // The island's bottom padding lies inside this body (see rebuildBody): the panel keeps its rows above it.
    if (auto* cost = qobject_cast<CostPanel*>(panel_)) cost->setRoomBelow(kPanelBottom);
    else layout_->setContentsMargins(0, 0, 0, kPanelBottom);
    layout_->addWidget(panel_);
    // Without a model there is nothing to listen to, and followVisibility below leaves the timer
    // stopped.
    if (input_.model) {
        AppModel* m = input_.model;
        connect(m, &AppModel::popoverVisibleChanged, this, &LiveCost::followVisibility);
        // The estimate reads these; a change shows at once.
        for (auto signal : {&AppModel::estimatorChanged, &AppModel::sessionsChanged,
                            &AppModel::selectedSessionIdChanged, &AppModel::liveTurnsChanged})
            connect(m, signal, this, &LiveCost::tick);
    }
    // The popover may already be visible when this is built, in which case no change signal would
    // come to start the timer.
    followVisibility();
}

// Computed for the present moment on each call, so the time left on the cache moves on even when
// nothing in the model changed. Without a model there is no estimate.
std::optional<RozuVadi::Estimate> LiveCost::estimateNow() const {
    return input_.model ? input_.model->estimate(RozuVadi::Bridge::currentTime()) : std::nullopt;
}

// Runs the timer only with a model, a visible popover and no snapshot. An active timer is left
// alone, since starting it again would begin its second anew.
void LiveCost::followVisibility() {
    const bool visible = input_.model && input_.model->popoverVisible() && !input_.snapshot;
    if (visible && !timeline_->isActive()) timeline_->start();
    if (!visible) timeline_->stop();
}

// Called by the timer and by the model's signals alike. The counter goes up with each estimate
// made, including the constructor's; a panel that is not a CostPanel stays as it was built.
void LiveCost::tick() {
    ++estimates_;
    auto e = estimateNow();
    if (auto* cost = qobject_cast<CostPanel*>(panel_)) cost->setEstimate(std::move(e));
}

// ---- ExpandedIsland ---------------------------------------------------------

void ExpandedIsland::setMoreMenu(std::function<void(QWidget*)> show) {
    // An empty function brings back the app menu, so the stored action can be called without a
    // check.
    moreMenu() = show ? std::move(show) : showAppMenu;
}

// The inbox tab without requests shows the cost panel. When the last request goes, the body
// changes to it although tab_ is still inbox.
IslandPanel ExpandedIsland::panelFor(NotchTab tab, bool hasRequests) {
    switch (tab) {
    case NotchTab::next:
        return IslandPanel::cost;
    case NotchTab::agents:
        return IslandPanel::agents;
    case NotchTab::usage:
        return IslandPanel::usage;
    case NotchTab::inbox:
        return hasRequests ? IslandPanel::inbox : IslandPanel::cost;
    case NotchTab::settings:
        return IslandPanel::settings;
    }
    return IslandPanel::cost;
}

// Builds the whole header and the body frame before the two calls at the end, because updateHeader
// and rebuildBody use those widgets without null checks. A missing selectTab becomes a function
// that does nothing, so the click handlers can call it freely; the model may be null, and then no
// signals are connected.
ExpandedIsland::ExpandedIsland(AppModel* model, NotchTab tab, double notchWidth, double band,
                               std::vector<Request> requests, RequestActions actions,
                               std::function<void(NotchTab)> selectTab, NotchController* controller, QWidget* parent)
    : QWidget(parent),
      model_(model),
      controller_(controller),
      tab_(tab),
      notchWidth_(notchWidth),
      band_(band),
      requests_(std::move(requests)),
      actions_(std::move(actions)),
      selectTab_(selectTab ? std::move(selectTab) : [](NotchTab) {}) {
    setObjectName("ExpandedIsland");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new QWidget(this);
    header_->setObjectName("header");
    header_->setFixedHeight(qRound(band_));
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(18, 0, 12, 0);
    row->setSpacing(6);
    // The order here must match the list in updateHeader, which finds the selected button by
    // index.
    const std::pair<const char*, NotchTab> titled[] = {
        {"Now", NotchTab::next}, {"Agents", NotchTab::agents}, {"Usage", NotchTab::usage}};
    for (const auto& [title, t] : titled) {
        auto* button = new TextTab(QString::fromUtf8(title), false, [this, t = t] { selectTab_(t); }, header_);
        tabs_.push_back(button);
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    // Nothing may lie under the notch: the flexible space never shrinks below it.
    gap_ = new QSpacerItem(qCeil(notchWidth_ + 10), 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    // The minimum is the notch plus 10 px, rounded up: a notch of 185.5 gives 196.
    row->addSpacerItem(gap_);
    badge_ = new InboxBadge(header_);
    badge_->setObjectName("inboxBadge");
    connect(badge_, &QAbstractButton::clicked, this, [this] { selectTab_(NotchTab::inbox); });
    row->addWidget(badge_, 0, Qt::AlignVCenter);
    spend_ = new SpendText(header_);
    spend_->setObjectName("todaySpend");
    spend_->setToolTip(QStringLiteral("Spent today (API prices)"));
    row->addWidget(spend_, 0, Qt::AlignVCenter);
    gear_ = new HeaderButton(QStringLiteral("gearshape"), QStringLiteral("Settings"), header_);
    gear_->setObjectName("settingsButton");
    // The gear works as a toggle: from the settings tab it leads back to "Now", not to the tab
    // that was open before.
    connect(gear_, &QAbstractButton::clicked, this,
            [this] { selectTab_(tab_ == NotchTab::settings ? NotchTab::next : NotchTab::settings); });
    row->addWidget(gear_, 0, Qt::AlignVCenter);
    more_ = new HeaderButton(QStringLiteral("ellipsis"), QStringLiteral("More"), header_);
    more_->setObjectName("moreButton");
    connect(more_, &QAbstractButton::clicked, this, [this] {
        // A snapshot must not open a menu.
        if (Style::isSnapshot(this)) return;
        // The action is looked up at the click, so one set later with setMoreMenu also works for
        // islands already built.
        moreMenu()(more_);
    });
    row->addWidget(more_, 0, Qt::AlignVCenter);
    column->addWidget(header_);

    bodyFrame_ = new QWidget(this);
    bodyFrame_->setObjectName("panel");
    bodyLayout_ = new QVBoxLayout(bodyFrame_);
    bodyLayout_->setContentsMargins(20, 8, 20, kPanelBottom);
    bodyLayout_->setSpacing(0);
    column->addWidget(bodyFrame_, 1);

    if (model_) {
        connect(model_, &AppModel::todayTotalChanged, this, &ExpandedIsland::updateHeader);
        connect(model_, &AppModel::dailyBudgetChanged, this, &ExpandedIsland::updateHeader);
        connect(model_, &AppModel::loadingChanged, this, &ExpandedIsland::rebuildBody);
    }
    updateHeader();
    rebuildBody();
}

// Takes over a choice made outside and does not call selectTab_, so the owner can call it from
// that callback without a loop.
void ExpandedIsland::setTab(NotchTab tab) {
    if (tab == tab_) return;
    tab_ = tab;
    updateHeader();
    rebuildBody();
}

// The body is rebuilt first, as the first or last request can change which panel the inbox tab
// shows. If the panel stays, rebuildBody returns early and the old widget would keep the old list,
// so it is handed over afterwards.
void ExpandedIsland::setRequests(std::vector<Request> requests) {
    if (requests == requests_) return;
    requests_ = std::move(requests);
    updateHeader();
    rebuildBody();
    // The panels that list requests take the new list in place: the inbox keeps
    // its page and a half-answered question, the agents panel its rows.
    if (auto* inbox = qobject_cast<InboxPanel*>(body_)) inbox->setRequests(requests_);
    else if (auto* agents = qobject_cast<AgentsPanel*>(body_)) agents->setRequests(requests_);
}

void ExpandedIsland::updateHeader() {
    const NotchTab order[] = {NotchTab::next, NotchTab::agents, NotchTab::usage};
    // With the inbox or settings tab selected none of the three matches, and all are drawn as off.
    for (size_t i = 0; i < tabs_.size(); ++i) tabs_[i]->setOn(tab_ == order[i]);
    const bool blocking = std::any_of(requests_.begin(), requests_.end(), [](const Request& r) { return r.isBlocking(); });
    static_cast<InboxBadge*>(badge_)->set(int(requests_.size()), blocking, tab_ == NotchTab::inbox);
    // isHidden tells whether the badge itself was hidden. isVisible would also be false while the
    // island is off screen, and the badge would then be shown and faded in again on each update.
    if (badge_->isHidden() != requests_.empty()) {
        badge_->setVisible(!requests_.empty());
        if (!requests_.empty()) IslandFades::fadeIn(badge_, kChangeMs);
    }
    spend_->set(QString::fromStdString(RozuVadi::Format::usd(model_ ? model_->todayTotal() : 0.0)),
                model_ ? todaySpendColor(*model_) : Ink::primary());
    static_cast<HeaderButton*>(gear_)->setColor(tab_ == NotchTab::settings ? Ink::primary() : Ink::tertiary());
    // Must come last: the bold tab, the badge's count and the spend figure set above all change
    // the widths that are fitted here.
    fitHeader();
}

void ExpandedIsland::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    fitHeader();
}

void ExpandedIsland::fitHeader() {
    // The waiting count and today's spend are what the header is for: they are
    // never cut. Short of room, the tabs' titles move closer together first,
    // which lets the items beside the notch start further left, as far as the
    // notch's edge and no further; only then does the figure shrink.
    auto* row = header_->layout();
    // Laid out at once, shown or not: a hidden header gets its resize only when it shows.
    const auto layOut = [&] {
        // Without this the layout would take an unchanged rectangle as nothing to do and keep the
        // old positions, and the widths read below would be stale.
        row->invalidate();
        row->setGeometry(header_->contentsRect());
    };
    // Each run starts from full padding, so the result does not depend on the run before and the
    // tabs spread out again when room returns.
    for (auto* t : tabs_) t->setInset(TextTab::padding);
    layOut();
    const int missing = spend_->sizeHint().width() - spend_->width();
    // Having no tabs also ends it here, which keeps the divisions by their number below valid.
    if (missing <= 0 || tabs_.empty()) return;
    // The leftmost item to the right of the notch: the badge when it is shown, otherwise the spend
    // figure.
    QWidget* first = badge_->isHidden() ? static_cast<QWidget*>(spend_) : badge_;
    // The notch sits in the middle of the header, so its right edge is half of both widths
    // together: 600 and 180 give 390.
    const qreal notchRight = (header_->width() + notchWidth_) / 2;
    const qreal free = first->geometry().left() - notchRight;
    // Whole pixels per tab, as the tabs' widths are whole pixels: enough for
    // what is missing, never more than keeps the notch clear.
    const qreal n = qreal(tabs_.size());
    // With three tabs, 20 px missing and 25 px free, each tab gives min(ceil 6.67, floor 8.33) = 7
    // px, 21 in all. With only 10 px free it is 3 px each, and SpendText shrinks its font for the
    // rest. A negative free space is clamped to 0, and no tab gives more than its two paddings.
    const qreal perTab = std::clamp<qreal>(std::min(std::ceil(missing / n), std::floor(free / n)), 0,
                                           2 * TextTab::padding);
    if (perTab <= 0) return;
    // Each tab gives its share in halves, one on either side of the title, so the title stays
    // centred.
    for (auto* t : tabs_) t->setInset(TextTab::padding - perTab / 2);
    layOut();
}

QRect ExpandedIsland::gapGeometry() const { return gap_->geometry(); }

// Collects what a panel needs as copies, so a later list of requests does not reach a built panel
// by itself. The estimate is not set here; LiveCost fills it in.
IslandPanelInput ExpandedIsland::panelInput() const {
    IslandPanelInput in;
    in.model = model_;
    in.requests = requests_;
    in.actions = actions_;
    in.selectTab = selectTab_;
    in.snapshot = Style::isSnapshot(this);
    return in;
}

// Replaces the body only when the key changes, so a panel keeps its state through other updates.
// Going from "Now" to an inbox without requests gives the cost panel both times, and the same
// widget stays.
void ExpandedIsland::rebuildBody() {
    BodyKey key;
    key.loading = model_ ? model_->loading() : false;
    key.panel = panelFor(tab_, !requests_.empty());
    if (bodyKey_ && *bodyKey_ == key) return;
    bodyKey_ = key;

    QWidget* next = nullptr;
    if (key.loading) {
        next = loadingRow(bodyFrame_);
    } else if (key.panel == IslandPanel::cost) {
        // The cost panel is not made by its factory directly: LiveCost calls the factory itself
        // and keeps the estimate current.
        next = new LiveCost(panelInput(), bodyFrame_);
    } else if (auto factory = islandPanelFactory(key.panel)) {
        next = factory(panelInput(), bodyFrame_);
    }
    if (!next) next = emptyBody(bodyFrame_);
    // The cost panel's hint may run into the bottom padding, so that body holds the padding itself.
    bodyLayout_->setContentsMargins(20, 8, 20, qobject_cast<LiveCost*>(next) ? 0 : kPanelBottom);
    if (body_) {
        // The old panel fades out where it was while the new one fades in.
        bodyLayout_->removeWidget(body_);
        IslandFades::retire(body_, kChangeMs);
    }
    // Has to be read before body_ is overwritten. The first body appears without a fade, as there
    // is nothing to fade from.
    const bool first = !body_;
    body_ = next;
    bodyLayout_->addWidget(body_, 1);
    // A child added to a parent that is already on screen stays hidden until it is shown, so this
    // is needed for each later body.
    body_->show();
    if (!first) IslandFades::fadeIn(body_, kChangeMs);
}

}  // namespace Tollbeam
