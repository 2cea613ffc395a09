/*
 * Draws the page that lists what waits on the user: requests needing a decision, sessions whose
 * turn is the user's, and notices. Signals from the feed and the model queue a single rebuild,
 * which throws the old sections away but carries over, by request id, the tiles whose requests
 * remain. Answers go from a tile's card through a guard to the feed's actions, while the session
 * rows reply through the chat or open the session's host. Keyboard focus and scroll position are
 * recorded before the old widgets go and restored once the new ones exist, so the order of steps
 * inside a rebuild matters. Two clocks are in use: one for the times shown, one for deciding when
 * a tile may take an answer.
 */
#include "Window/ActionsScreen.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "Model/ActionsFeed.hpp"
#include "Model/AppModel.hpp"
#include "Controls/BrandMark.hpp"
#include "Model/Brands.hpp"
#include "Model/ChatModel.hpp"
#include "Controls/Controls.hpp"
#include "Controls/PanelText.hpp"
#include "Controls/OneLine.hpp"
#include "Window/MainWindow.hpp"
#include "Controls/Icons.hpp"
#include "Controls/RequestCards.hpp"
#include "RozuVadi/Format.hpp"
#include "Window/Sidebar.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Request;

namespace ActionsText {

// The label follows the kind, with two refinements: a permission for the ExitPlanMode tool reads
// as a plan approval, and a question request counts its questions only from two up. Three
// questions give "3 questions"; one, or none, gives "Question".
QString kindLabel(const Request& r) {
    switch (r.kind) {
    case Kind::permission:
        return r.toolName == std::optional<std::string>("ExitPlanMode") ? QStringLiteral("Plan approval")
                                                                        : QStringLiteral("Permission");
    case Kind::question:
        return r.questions.size() < 2 ? QStringLiteral("Question")
                                      : QString::number(r.questions.size()) + QStringLiteral(" questions");
    case Kind::waiting:
    case Kind::finished: return QStringLiteral("Finished");
    case Kind::budget: return QStringLiteral("Budget");
    case Kind::notice: return QStringLiteral("Setup");
    }
    // Reached only by a value outside the cases above; the label is then empty.
    return {};
}

// The result is signed: it is negative when `to` lies before `from`, and both callers below rely
// on that.
static double seconds(Time from, Time to) { return std::chrono::duration<double>(to - from).count(); }

// A countdown needs both a request that blocks its agent and a known expiry. Everything else shows
// its age, and RequestTile starts its one-second timer on the same test.
bool ticks(const Request& r) { return r.isBlocking() && r.expiresAt.has_value(); }

QString timeText(const Request& r, Time now) {
    if (ticks(r)) {
        // Clamped at zero, so a deadline that has passed, or is reached exactly, reads "expired"
        // and not a negative time.
        const double remaining = std::max(0.0, seconds(now, *r.expiresAt));
        if (remaining > 0) return QString::fromStdString(RozuVadi::Format::duration(remaining)) + QStringLiteral(" left");
        return QStringLiteral("expired");
    }
    return ago(r.createdAt, now);
}

QString ago(std::optional<Time> at, Time now) {
    if (!at) return QStringLiteral("—");
    // A time slightly in the future gives a negative age, which also falls under the 60-second
    // limit and reads "just now". At 59.9 seconds it is still "just now"; from 60 on the duration
    // is written out.
    const double age = seconds(*at, now);
    if (age < 60) return QStringLiteral("just now");
    return QString::fromStdString(RozuVadi::Format::duration(age)) + QStringLiteral(" ago");
}

QString flat(const std::string& text) { return oneLine(text); }

QString origin(const Request& r) {
    // Empty parts are left out before joining, so the dot appears only between two names. With
    // neither an agent nor a project the line is empty.
    QStringList parts;
    if (!r.agent.empty()) parts << flat(r.agent);
    if (const std::string project = r.projectName(); !project.empty()) parts << flat(project);
    return parts.join(QStringLiteral(" · "));
}

// Estimates the height from the contents: 64 for the card, 72 for each question, 34 more for a
// question with five or more options, at most 440. Two questions, one of them with five options,
// give 64 + 72 + 106 = 242. Five short ones give 424, and a sixth would make 496, so the card
// stays at 440.
int questionCardHeight(const Request& r) {
    long long h = 64;
    for (const auto& q : r.questions) {
        h += 72 + (q.options.size() >= 5 ? 34 : 0);
        // Nothing further can change the result once the cap is reached, so a very long list is
        // not walked to its end.
        if (h >= 440) break;
    }
    return int(std::min<long long>(h, 440));
}

}  // namespace ActionsText

namespace {

QColor white(qreal opacity) { return QColor(255, 255, 255, qRound(opacity * 255)); }

QLabel* textLabel(const QString& text, qreal points, QFont::Weight weight, const QColor& color, bool oneLine,
                  QWidget* parent = nullptr) {
    // A one-line label takes any width its layout gives, because its horizontal policy is Ignored:
    // a long title cannot push the page wider. Other labels keep Qt's usual size policy.
    QLabel* label = oneLine ? new OneLineLabel(text, parent) : new QLabel(text, parent);
    // The texts come from agents and sessions; as plain text, anything in them that looks like
    // markup is shown literally instead of being formatted.
    label->setTextFormat(Qt::PlainText);
    label->setFont(Style::font(points, weight));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    if (oneLine) label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return label;
}

// The rounded card of the page: radius 14, card fill, a 1-point stroke inside its edge.
void paintRoundedCard(QWidget* w) {
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(w->rect());
    p.fillPath(Style::continuousRect(r, 14), Win::card());
    p.setPen(QPen(Win::stroke(), 1));
    p.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so the path is inset by half a point to keep the whole
    // 1-point line inside the card. The radius shrinks by the same half, 14 to 13.5, which keeps
    // the two curves parallel.
    p.drawPath(Style::continuousRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 13.5));
}

class RoundedCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { paintRoundedCard(this); }
};

// The separator between your-turn rows: indented 52 from the left.
class RowSeparator : public QWidget {
public:
    RowSeparator() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Below 52 points of width there is nothing to draw; the clamp keeps the rectangle from
        // getting a negative width.
        p.fillRect(QRectF(52, 0, std::max(0, width() - 52), 1), Win::stroke());
    }
};

// Empty for a name that matches no known agent; RequestTile then shows the app's own mark.
std::optional<RozuVadi::Agent> agentNamed(const std::string& name) { return RozuVadi::fromString<RozuVadi::Agent>(name); }

// A control of the feed in terms that outlast a rebuild: the request or session
// it belongs to, and its place among that one's controls.
QString placeOf(QWidget* control) {
    // Climbs from the control to the nearest tile or row around it. The key joins that owner's id
    // to the control's index in the owner's reading order: the second control of request "a" is
    // "request:a#1". Equal keys before and after a rebuild mean the same place, even where the
    // widget itself is new.
    for (QWidget* w = control; w; w = w->parentWidget()) {
        QString owner;
        if (auto* tile = qobject_cast<RequestTile*>(w)) owner = QStringLiteral("request:") + QString::fromStdString(tile->request().id);
        else if (auto* row = qobject_cast<YourTurnRow*>(w)) owner = QStringLiteral("session:") + QString::fromStdString(row->session().id);
        else continue;
        const auto stops = KeyFocus::readingOrder(w);
        const auto at = std::find(stops.begin(), stops.end(), control);
        return owner + QLatin1Char('#') + QString::number(at - stops.begin());
    }
    // A control outside every tile and row has no place of its own. restoreFocus never matches an
    // empty key.
    return {};
}

}  // namespace

// ---- ActionSection

ActionSection::ActionSection(const QString& title, long long count, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    setObjectName(QStringLiteral("actionSection.") + title);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    title_ = textLabel(title, 13, QFont::DemiBold, Ink::primary(), false);
    title_->setObjectName(QStringLiteral("actionSectionTitle"));
    auto* number = new PanelText::TabularLabel(QString::number(count), Style::font(10.5, QFont::DemiBold),
                                               Ink::tertiary());
    number->setObjectName(QStringLiteral("actionSectionCount"));
    head->addWidget(title_, 0, Qt::AlignVCenter);
    head->addWidget(number, 0, Qt::AlignVCenter);
    head->addStretch(1);
    column->addLayout(head);
    // The layout makes the content a child of this section, so deleting the section deletes the
    // content too. That is why a rebuild detaches the tiles it wants to keep first.
    column->addWidget(content_);
}

QString ActionSection::title() const { return title_->text(); }

// ---- RequestTile

RequestTile::RequestTile(Request r, RequestActions actions, std::function<Time()> now, AnswerGate::Clock answerClock,
                         QWidget* parent)
    : QWidget(parent), r_(std::move(r)), now_(std::move(now)) {
    setObjectName(QStringLiteral("requestTile"));
    // Both clocks may be passed empty. `now_` drives the time text; the answer clock goes only to
    // the gate.
    if (!now_) now_ = [] { return RozuVadi::Bridge::currentTime(); };
    if (!answerClock) answerClock = AnswerGate::steadyClock();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);

    auto* head = new QHBoxLayout;
    head->setSpacing(9);
    QWidget* icon = nullptr;
    // An agent name that is not recognised still gets a 20-point icon, so the texts beside it line
    // up in every tile.
    if (auto agent = agentNamed(r_.agent)) {
        icon = new BrandMark(Brand::forAgent(*agent), 20, false);
    } else {
        icon = new AppMark;
    }
    icon->setFixedSize(20, 20);
    head->addWidget(icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* kind = textLabel(ActionsText::kindLabel(r_), 11, QFont::DemiBold, Ink::primary(), true);
    kind->setObjectName(QStringLiteral("requestKind"));
    texts->addWidget(kind);
    auto* from = textLabel(ActionsText::origin(r_), 10.5, QFont::Normal, Ink::tertiary(), true);
    from->setObjectName(QStringLiteral("requestOrigin"));
    texts->addWidget(from);
    head->addLayout(texts, 1);
    // Monospaced digits: a countdown keeps its width from second to second.
    time_ = new PanelText::TabularLabel(QString(), Style::font(10.5), Ink::tertiary());
    time_->setObjectName(QStringLiteral("requestTime"));
    head->addWidget(time_, 0, Qt::AlignVCenter);
    column->addLayout(head);

    // The island's own card, answering through `actions` for its own request,
    // only while it is drawn and once it has been where it is drawn for a moment:
    // the page closes up and scrolls under a resting pointer, and a tile that has
    // just slid there must not take the click meant for the one before.
    QPointer<RequestTile> self(this);
    // The check reaches `card_` and `gate_` through the tile, and both are assigned only by the
    // statements here and below, so it must not run before construction is done. It refuses an
    // answer when the tile is gone, the id is another request's, the card is hidden or the gate is
    // still closed.
    card_ = makeRequestCard(r_, AnswerGate::guard(actions, [self](const std::string& id) {
                                return self && id == self->r_.id && self->card_->isVisible() && self->takesAnswers();
                            }));
    gate_ = new AnswerGate(card_, std::move(answerClock), AnswerGate::Watch::drawnPlace);
    // Only question cards get a fixed height, from the estimate above; other kinds size themselves
    // through the layout.
    if (r_.kind == Kind::question) card_->setFixedHeight(ActionsText::questionCardHeight(r_));
    if (auto* question = qobject_cast<QuestionCard*>(card_)) question->setBackdrop(Win::card());
    column->addWidget(card_);

    // The label was created empty. Filling it here avoids a blank first second on a countdown, and
    // for a tile without a timer it gives the text shown until the page next updates it.
    updateTime();
    // Only countdowns need a refresh every second. The other tiles rely on the page, which updates
    // them every 30 seconds and at each rebuild.
    if (ActionsText::ticks(r_)) {
        tick_ = new QTimer(this);
        tick_->setInterval(1000);
        connect(tick_, &QTimer::timeout, this, [this] { updateTime(); });
        tick_->start();
    }
}

QString RequestTile::timeText() const { return time_->text(); }

// Tells the page which tiles look after their own time, so that updateAges leaves them alone.
bool RequestTile::ticking() const { return tick_ && tick_->isActive(); }

void RequestTile::updateTime() { time_->setText(ActionsText::timeText(r_, now_())); }

// Asks the gate at the moment of the click, so the answer depends on how long the card has been
// resting in its present place.
bool RequestTile::takesAnswers() { return gate_->open(); }

void RequestTile::paintEvent(QPaintEvent*) { paintRoundedCard(this); }

// ---- YourTurnRow

YourTurnRow::YourTurnRow(std::shared_ptr<const RozuVadi::SessionData> session, std::optional<double> cost,
                         std::function<void()> reply, std::function<void()> open, RozuVadi::Time now,
                         QWidget* parent)
    : QWidget(parent), session_(std::move(session)), cost_(cost) {
    setObjectName(QStringLiteral("yourTurnRow"));
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addWidget(new BrandMark(Brand::forAgent(session_->agent), 26, false), 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = textLabel(ActionsText::flat(session_->displayTitle()), 13, QFont::Medium, Ink::primary(), true);
    title->setObjectName(QStringLiteral("yourTurnTitle"));
    texts->addWidget(title);
    // Project · finished … · price, 5 apart; the project gives way first.
    auto* detail = new QHBoxLayout;
    detail->setSpacing(5);
    auto* project = textLabel(ActionsText::flat(session_->projectName()), 11, QFont::Normal, Ink::tertiary(), true);
    project->setObjectName(QStringLiteral("yourTurnProject"));
    // textLabel sets one-line labels to Ignored, which would make the project claim all spare
    // width. Preferred keeps it at its own width and still lets it shrink.
    project->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    detail->addWidget(project, 0, Qt::AlignVCenter);
    detail->addWidget(textLabel(QStringLiteral("·"), 11, QFont::Normal, Ink::tertiary(), false), 0, Qt::AlignVCenter);
    ageLabel_ = textLabel(QString(), 11, QFont::Normal, Ink::tertiary(), false);
    ageLabel_->setObjectName(QStringLiteral("yourTurnAge"));
    ageLabel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    detail->addWidget(ageLabel_, 0, Qt::AlignVCenter);
    // A missing price and a price of zero are treated alike: neither the dot nor the amount is
    // shown. setNow applies the same test, so the text it builds matches the labels.
    if (cost_ && *cost_ > 0) {
        detail->addWidget(textLabel(QStringLiteral("·"), 11, QFont::Normal, Ink::tertiary(), false), 0,
                          Qt::AlignVCenter);
        price_ = new PanelText::TabularLabel(QString::fromStdString(RozuVadi::Format::usd(*cost_)), Style::font(11),
                                             Ink::tertiary());
        price_->setObjectName(QStringLiteral("yourTurnPrice"));
        detail->addWidget(price_, 0, Qt::AlignVCenter);
    }
    detail->addStretch(1);
    texts->addLayout(detail);
    // Must follow the creation of `ageLabel_`, which setNow writes to.
    setNow(now);
    row->addLayout(texts, 1);

    open_ = new PillButton(QStringLiteral("Open"), PillButton::Style::quiet, false, std::move(open));
    open_->setObjectName(QStringLiteral("yourTurnOpen"));
    row->addWidget(open_, 0, Qt::AlignVCenter);
    // Only these two agents' sessions get a reply button. Rows of other agents have just Open,
    // which is why setHover tests `reply_` before using it.
    if (session_->agent == RozuVadi::Agent::claudeCode || session_->agent == RozuVadi::Agent::codex) {
        reply_ = new PillButton(QStringLiteral("Reply here"), PillButton::Style::secondary, false, std::move(reply));
        reply_->setObjectName(QStringLiteral("yourTurnReply"));
        row->addWidget(reply_, 0, Qt::AlignVCenter);
    }
}

QString YourTurnRow::detailText() const { return detail_; }

void YourTurnRow::setNow(RozuVadi::Time now) {
    // The whole line is built as text although only the age label changes on screen: it serves
    // detailText and shows whether anything changed. An empty project name still takes its slot,
    // so the age is at index 2 in every case.
    QStringList parts{ActionsText::flat(session_->projectName()), QStringLiteral("·"),
                      QStringLiteral("finished ") + ActionsText::ago(session_->lastActivity(), now)};
    if (cost_ && *cost_ > 0) parts << QStringLiteral("·") << QString::fromStdString(RozuVadi::Format::usd(*cost_));
    QString detail = parts.join(QLatin1Char(' '));
    // Most ages read the same from one refresh to the next; returning here spares the label a
    // needless update and new layout.
    if (detail == detail_) return;
    detail_ = std::move(detail);
    ageLabel_->setText(parts[2]);
}

void YourTurnRow::setHover(bool on) {
    if (hover_ == on) return;
    hover_ = on;
    // The reply button becomes the primary one while the pointer is on the row, and goes back to
    // secondary when it leaves.
    if (reply_) reply_->setStyle(on ? PillButton::Style::primary : PillButton::Style::secondary);
    update();
}

void YourTurnRow::enterEvent(QEnterEvent* e) {
    setHover(true);
    QWidget::enterEvent(e);
}

void YourTurnRow::leaveEvent(QEvent* e) {
    setHover(false);
    QWidget::leaveEvent(e);
}

void YourTurnRow::paintEvent(QPaintEvent*) {
    if (!hover_) return;
    QPainter p(this);
    p.fillRect(rect(), white(0.025));
}

// ---- EmptyActions

namespace {
constexpr int emptyPad = 60;
constexpr int emptyTextWidth = 360;
const char* const emptyTitle = "You’re all caught up";
const char* const emptyBody =
    "When an agent asks for permission, has a question, or finishes and waits for you, it shows up here.";
}  // namespace

EmptyActions::EmptyActions(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("emptyActions"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, emptyPad, 0, emptyPad);
    column->setSpacing(14);
    // This widget draws nothing. It only reserves 28 by 28 points in the column, and paintEvent
    // finds it by name to learn where the check mark goes.
    auto* icon = new QWidget;
    icon->setFixedSize(28, 28);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    icon->setObjectName(QStringLiteral("emptyActionsIcon"));
    auto* title = textLabel(QString::fromUtf8(emptyTitle), 15, QFont::DemiBold, Ink::primary(), false);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* body = textLabel(QString::fromUtf8(emptyBody), 12.5, QFont::Normal, Ink::secondary(), false);
    body->setObjectName(QStringLiteral("emptyActionsText"));
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignHCenter);
    body->setMaximumWidth(emptyTextWidth);
    // Centred between two stretches rather than by the item's alignment: an
    // aligned item is asked its height for the column's whole width, which
    // gives a wrapped text one line.
    auto* centred = new QHBoxLayout;
    centred->setSpacing(0);
    centred->addStretch(1);
    // The heavy stretch gives the text nearly all the width until it reaches its maximum of 360;
    // what is left is shared by the two sides. In a width of 820 that leaves 230 on each side.
    centred->addWidget(body, 100);
    centred->addStretch(1);
    column->addLayout(centred);
}

void EmptyActions::paintEvent(QPaintEvent*) {
    // The check mark sits in the 28-point slot at the top of the column.
    if (auto* slot = findChild<QWidget*>(QStringLiteral("emptyActionsIcon"))) {
        // The slot is a direct child, so its geometry is already in this widget's coordinates and
        // can be painted into without mapping.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Icons::paint(p, QStringLiteral("checkmark.circle"), QRectF(slot->geometry()), Ink::tertiary(), 28);
    }
}

// ---- TileTransition

TileTransition::TileTransition(qreal amount, QObject* parent) : QGraphicsEffect(parent), amount_(amount) {}

void TileTransition::setAmount(qreal amount) {
    amount_ = amount;
    update();
}

// The amount may run outside 0 to 1 while a spring settles. Clamping here holds both the opacity
// and the scale, which is derived from it, within their ends.
qreal TileTransition::opacity() const { return std::clamp(amount_, qreal(0), qreal(1)); }
// Runs from `fromScale` at amount 0 to full size at 1. With a `fromScale` of 0.98, an amount of
// 0.5 gives 0.99.
qreal TileTransition::scale() const { return fromScale + (1 - fromScale) * opacity(); }

void TileTransition::draw(QPainter* painter) {
    QPoint offset;
    // The widget is drawn into a picture first, so that it fades and scales as one piece and its
    // overlapping parts do not show through each other.
    const QPixmap picture = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (picture.isNull()) return;
    painter->save();
    // Multiplied into the opacity already set on the painter, so a fade further up still counts.
    painter->setOpacity(painter->opacity() * opacity());
    const QPointF centre = boundingRect().center();
    // Moving to the centre, scaling and moving back keeps the middle of the tile fixed; scaling
    // alone would pull it towards the origin.
    painter->translate(centre);
    painter->scale(scale(), scale());
    painter->translate(-centre);
    painter->drawPixmap(offset, picture);
    painter->restore();
}

namespace {

// The picture of a tile whose request has gone, left where the tile was while
// it scales and fades away; the page closes up beneath it at once.
class LeavingTile : public QWidget {
public:
    LeavingTile(const QPixmap& picture, const QRect& where, QWidget* page) : QWidget(page), picture_(picture) {
        setObjectName(QStringLiteral("leavingTile"));
        // The picture lies above the tiles that have closed up beneath it. Clicks must pass
        // through it to them.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(where);
        transition_ = new TileTransition(1);
        // The widget takes ownership of the effect, so `transition_` is valid only as long as this
        // tile is.
        setGraphicsEffect(transition_);
        raise();
        show();
    }
    TileTransition* transition() const { return transition_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(rect(), picture_);
    }

private:
    QPixmap picture_;
    TileTransition* transition_;
};

// Springs a tile transition from `from` to `to` (the feed's spring), then calls `done`.
void springTransition(TileTransition* transition, QObject* owner, qreal from, qreal to, std::function<void()> done) {
    // The spring is a child of `owner` and stops with it. The value connection is also tied to the
    // transition, so an effect removed early gets no more updates. `done` runs once the spring
    // finishes, and may itself delete the effect.
    auto* spring = new SpringAnimation(0.4, 0.85, owner);
    QObject::connect(spring, &QVariantAnimation::valueChanged, transition,
                     [transition](const QVariant& v) { transition->setAmount(v.toReal()); });
    QObject::connect(spring, &QAbstractAnimation::finished, owner, [spring, done = std::move(done)] {
        spring->deleteLater();
        done();
    });
    spring->animate(from, to);
}

}  // namespace

// ---- ActionsScreen

ActionsScreen::ActionsScreen(ActionsFeed& feed, AppModel& model, MainWindow& nav, Options options, QWidget* parent)
    : QWidget(parent), feed_(feed), model_(model), nav_(nav), options_(std::move(options)) {
    setObjectName(QStringLiteral("actionsScreen"));
    // Each option left empty falls back to the app's own: the shared chat store, the bridge's time
    // and a steady clock for answers.
    if (!options_.continueSession)
        options_.continueSession = [](const RozuVadi::SessionData& s) { ChatStore::shared().continueSession(s); };
    if (!options_.now) options_.now = [] { return RozuVadi::Bridge::currentTime(); };
    if (!options_.answerClock) options_.answerClock = AnswerGate::steadyClock();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("actionsScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);

    // The page: a column at most 820 wide (plus its padding), centred.
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->setSpacing(0);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("actionsColumn"));
    // The two 28-point side margins are inside the column, so its limit is 876 for 820 points of
    // content. In a viewport 1000 wide, 62 points remain on each side.
    column->setMaximumWidth(820 + 2 * 28);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centre->addStretch(0);
    centre->addWidget(column, 1);
    centre->addStretch(0);
    stack_ = new QVBoxLayout(column);
    stack_->setContentsMargins(28, 22, 28, 28);
    stack_->setSpacing(22);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(new ScreenTitle(QStringLiteral("Actions"),
                                      QStringLiteral("Approvals, questions and chats waiting on you. Answer here or in "
                                                     "the notch.")),
                      1, Qt::AlignBottom);
    connect_ = new PillButton(QStringLiteral("Connect Claude Code"), PillButton::Style::secondary, false,
                              [this] { nav_.setSection(MainSection::settings); });
    connect_->setObjectName(QStringLiteral("connectClaudeCode"));
    header->addWidget(connect_, 0, Qt::AlignBottom);
    stack_->addLayout(header);

    // Everything that changes with the feed lives in `body_`. The header stays outside it, so a
    // rebuild replaces the sections without touching the title or the connect button.
    body_ = new QWidget;
    new QVBoxLayout(body_);
    body_->layout()->setContentsMargins(0, 0, 0, 0);
    stack_->addWidget(body_);
    stack_->addStretch(1);
    scroll_->setWidget(page);

    // Bursts of changes (requests and your-turn in the same tick) make one rebuild.
    const auto queue = [this] {
        if (rebuildQueued_) return;
        rebuildQueued_ = true;
        // Runs on the next turn of the event loop, and not at all if the screen is destroyed
        // before then.
        QTimer::singleShot(0, this, [this] { rebuild(); });
    };
    connect(&feed_, &ActionsFeed::requestsChanged, this, queue);
    connect(&feed_, &ActionsFeed::yourTurnChanged, this, queue);
    connect(&feed_, &ActionsFeed::hookEventSeenChanged, this, queue);
    connect(&model_, &AppModel::sessionTotalChanged, this, queue);
    ages_ = new QTimer(this);
    ages_->setInterval(30000);
    connect(ages_, &QTimer::timeout, this, &ActionsScreen::updateAges);
    ages_->start();
    // The first build happens before `built_` is set, so the tiles already waiting appear at once;
    // only later arrivals fade in.
    rebuild();
}

void ActionsScreen::updateAges() {
    const auto at = now();
    // Tiles with a countdown update themselves every second and are skipped here.
    for (auto* tile : shownTiles_)
        if (!tile->ticking()) tile->updateTime();
    for (auto* row : shownRows_) row->setNow(at);
}

RozuVadi::Time ActionsScreen::now() const { return options_.now(); }

void ActionsScreen::showEvent(QShowEvent* e) {
    // Shown again (the window opened or restored), every tile has just come
    // under the pointer, wherever it is drawn.
    for (auto* tile : shownTiles_) tile->answerGate()->restart();
    QWidget::showEvent(e);
}

void ActionsScreen::rebuild() {
    // Cleared before any work, so that a change arriving during the rebuild queues another one
    // instead of being lost.
    rebuildQueued_ = false;
    // The keyboard in the feed stays where the user works: on its control when
    // that stays, else on the next one that does (an answered card's place goes
    // to the next card's first button), else on the one before. Meanwhile the
    // screen holds it, so that Qt hands it nowhere on its own (the sidebar, with
    // the page scrolled to whatever it picked).
    std::vector<QString> wanted;
    bool byKeyboard = false;
    std::optional<int> scrolled;
    if (QWidget* focus = QApplication::focusWidget(); focus && body_->isAncestorOf(focus)) {
        std::vector<QString> places;
        std::ptrdiff_t at = -1;
        for (QWidget* stop : KeyFocus::readingOrder(body_)) {
            if (stop == focus) at = std::ptrdiff_t(places.size());
            places.push_back(placeOf(stop));
        }
        if (at >= 0) {
            // The order of preference is the focused control, then those after it, then those
            // before it, nearest first. With places a, b, c, d and focus on c, the first line
            // gives c, d; the reverse walk skips the last 4 - 2 = 2 entries and adds b, a.
            wanted.assign(places.begin() + at, places.end());
            wanted.insert(wanted.end(), places.rbegin() + (std::ptrdiff_t(places.size()) - at), places.rend());
        }
        const KeyFocus* kf = KeyFocus::of(focus);
        byKeyboard = kf && kf->fromKeyboard();
        // Set only when the focus was inside the feed. Otherwise it stays empty and the end of the
        // rebuild leaves both focus and scrolling alone.
        scrolled = scroll_->verticalScrollBar()->value();
        setFocus(Qt::OtherFocusReason);
    }
    // Only once the hook record is known to be missing: no flash of the pill at start.
    connect_->setVisible(feed_.hookEventSeen() == std::optional<bool>(false));

    // Tiles whose requests left the feed scale and fade away where they were.
    std::set<std::string> staying;
    // Departing tiles are handled before anything is detached: fadeOut needs the tile still in
    // place on the page to take its picture and position.
    for (const auto& r : feed_.requests()) staying.insert(r.id);
    for (auto& [id, tile] : tiles_)
        if (tile && !staying.count(id)) fadeOut(tile);

    // Take the kept tiles out of the old sections before those are deleted.
    std::map<std::string, QPointer<RequestTile>> keep;
    for (auto& [id, tile] : tiles_)
        if (tile) {
            // Without this the tile would be deleted along with its old section. Losing its parent
            // also hides it, so tileList shows it again.
            tile->setParent(nullptr);
            keep[id] = tile;
        }
    // These lists hold plain pointers to widgets about to be deleted, so they are emptied before
    // the old page is taken down.
    tiles_.clear();
    shownTiles_.clear();
    shownRows_.clear();
    shownSections_.clear();
    auto* layout = static_cast<QVBoxLayout*>(body_->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Deletion waits for the event loop; hiding at once keeps the old sections from being
            // drawn beside the new ones until then.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    auto* column = new QWidget;
    auto* sections = new QVBoxLayout(column);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(22);
    layout->addWidget(column);

    const auto tileFor = [&](const Request& r) {
        RequestTile* tile = nullptr;
        // Reusing the tile keeps its card and answer gate as they were, together with anything the
        // user has begun in the card. It is erased from `keep`, so whatever remains there at the
        // end belongs to requests that have left.
        if (auto it = keep.find(r.id); it != keep.end() && it->second) {
            tile = it->second;
            keep.erase(it);
            tile->updateTime();  // its age moves on with every republish, not only with the 30 s timer
        } else {
            tile = new RequestTile(r, feed_.cardActions(), options_.now, options_.answerClock);
            if (built_) fadeIn(tile);
        }
        tiles_[r.id] = tile;
        return tile;
    };
    const auto tileList = [&](const std::vector<Request>& list) {
        auto* box = new QWidget;
        auto* l = new QVBoxLayout(box);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(10);
        for (const auto& r : list) {
            RequestTile* tile = tileFor(r);
            l->addWidget(tile);
            // Comes after addWidget because a widget shown without a parent would open as a window
            // of its own.
            tile->show();
            shownTiles_.push_back(tile);
        }
        return box;
    };

    const auto& requests = feed_.requests();
    const auto& turn = feed_.yourTurn();
    const auto addSection = [&](const QString& title, std::size_t count, QWidget* content) {
        auto* section = new ActionSection(title, (long long)count, content);
        sections->addWidget(section);
        shownSections_.push_back(section);
    };
    empty_ = requests.empty() && turn.empty();
    if (empty_) sections->addWidget(new EmptyActions);
    if (const auto blocking = feed_.blocking(); !blocking.empty())
        addSection(QStringLiteral("Needs a decision"), blocking.size(), tileList(blocking));
    if (!turn.empty()) {
        auto* card = new RoundedCard;
        card->setObjectName(QStringLiteral("yourTurnCard"));
        auto* rows = new QVBoxLayout(card);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        const auto at = now();
        bool first = true;
        for (const auto& s : turn) {
            if (!s) continue;
            // The separator goes before each row but the first, so three rows get two lines and
            // none hangs at the edge of the card.
            if (!first) rows->addWidget(new RowSeparator);
            first = false;
            std::optional<double> cost;
            // A session without a total keeps an empty cost, and its row then shows no price.
            if (auto it = model_.sessionTotal().find(s->id); it != model_.sessionTotal().end()) cost = it->second;
            // The callbacks hold their own copy of the session pointer, so the session stays alive
            // for the button even after the feed drops it. The chat is continued first and the
            // section switched after, so the chat screen comes up with that session already handed
            // over.
            auto reply = [this, s] {
                options_.continueSession(*s);
                nav_.setSection(MainSection::chat);
            };
            auto open = [this, s] { feed_.openHost(*s); };
            auto* row = new YourTurnRow(s, cost, reply, open, at);
            rows->addWidget(row);
            shownRows_.push_back(row);
        }
        addSection(QStringLiteral("Your turn"), turn.size(), card);
    }
    if (const auto notices = feed_.notices(); !notices.empty())
        addSection(QStringLiteral("Notices"), notices.size(), tileList(notices));

    // Tiles whose requests left the feed go with them.
    for (auto& [id, tile] : keep)
        if (tile) tile->deleteLater();
    built_ = true;
    // The new page is laid out before anything draws it: drawn half laid out,
    // its tiles would flash squeezed, and each would seem to have moved under
    // the pointer.
    if (isVisible()) {
        column->show();
        // Delivers only the pending layout requests. The deferred deletions above stay queued for
        // the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    if (scrolled) restoreFocus(column, wanted, byKeyboard, *scrolled);
}

void ActionsScreen::restoreFocus(QWidget* column, const std::vector<QString>& wanted, bool byKeyboard, int scrolled) {
    // The new column shows at once, so that its controls are stops now.
    if (isVisible()) column->show();
    std::map<QString, QWidget*> stops;
    // When two controls share a key the first in reading order is kept. Those with an empty key do
    // no harm, since `find` ignores it.
    for (QWidget* stop : KeyFocus::readingOrder(body_)) stops.emplace(placeOf(stop), stop);
    // The control itself when it stays; else the next button (a card's first
    // button rather than its text), else any control left.
    const auto find = [&](const QString& place) -> QWidget* {
        auto it = stops.find(place);
        return place.isEmpty() || it == stops.end() ? nullptr : it->second;
    };
    QWidget* target = wanted.empty() ? nullptr : find(wanted.front());
    // The first pass accepts only buttons, the second any control, both in the order of `wanted`.
    // If the focused card was answered and is gone, its own places match nothing and the first
    // button of the following card takes the focus.
    for (int pass = 0; pass < 2 && !target; ++pass)
        for (const QString& place : wanted)
            if (QWidget* w = find(place); w && (pass == 1 || qobject_cast<QAbstractButton*>(w))) {
                target = w;
                break;
            }
    if (!target) {
        // The feed has no control left: the page's first one (the connect pill
        // above an empty feed), else the sidebar's Actions item, never nowhere.
        for (QWidget* stop : KeyFocus::readingOrder(this))
            if (stop->isVisibleTo(this) && stop->isEnabled()) {
                target = stop;
                break;
            }
        if (!target) target = window()->findChild<QWidget*>(QStringLiteral("sidebarItem.") + rawValue(MainSection::actions));
    }
    // The original focus reason is passed on in kind: a user moving by keyboard gets tab focus
    // again, a mouse user does not.
    if (target) target->setFocus(byKeyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
    // The page stays where it was, as far as its new length lets it, and moves
    // only as far as it takes to show the control, once the page is laid out anew.
    scroll_->verticalScrollBar()->setValue(scrolled);
    if (!target) return;
    // Tied to the target, so the call is dropped if the target is deleted first. The focus is
    // checked again because the user may have moved on by then; 16 points are kept clear above and
    // below.
    QTimer::singleShot(0, target, [area = QPointer<QScrollArea>(scroll_), target] {
        if (area && target->hasFocus()) area->ensureWidgetVisible(target, 0, 16);
    });
}

// Reduced motion, snapshot renders and a hidden page all skip the animations. A snapshot in
// particular would otherwise catch an arriving tile at amount 0, which is fully transparent.
bool ActionsScreen::animates() const { return !Style::reduceMotion() && !Style::isSnapshot(this) && isVisible(); }

void ActionsScreen::fadeIn(QWidget* tile) {
    // A tile that arrives while the page is open grows from 0.98 and fades in
    // with the feed's spring.
    if (!animates()) return;
    auto* transition = new TileTransition(0);
    tile->setGraphicsEffect(transition);
    // Removing the effect at the end deletes it and lets the tile draw directly again, without the
    // detour through a picture.
    springTransition(transition, tile, 0, 1, [tile] { tile->setGraphicsEffect(nullptr); });
}

void ActionsScreen::fadeOut(RequestTile* tile) {
    QWidget* page = scroll_->widget();
    if (!animates() || !page || !tile->isVisibleTo(page)) return;
    // The position is taken in page coordinates and the ghost is a child of the page, so it
    // scrolls with the content. No layout manages it, so it stays where it is put while the
    // sections close up.
    auto* ghost = new LeavingTile(tile->grab(), QRect(tile->mapTo(page, QPoint(0, 0)), tile->size()), page);
    QPointer<QWidget> gone(ghost);
    springTransition(ghost->transition(), ghost, 1, 0, [gone] {
        if (gone) gone->deleteLater();
    });
}

std::vector<QWidget*> ActionsScreen::leavingTiles() const {
    std::vector<QWidget*> out;
    if (QWidget* page = scroll_->widget())
        for (auto* w : page->findChildren<QWidget*>(QStringLiteral("leavingTile"), Qt::FindDirectChildrenOnly))
            out.push_back(w);
    return out;
}

// The pointers remain owned by the page. Rows and sections are replaced at every rebuild, so
// callers should fetch these lists anew and not store them.
std::vector<RequestTile*> ActionsScreen::tiles() const { return shownTiles_; }
std::vector<YourTurnRow*> ActionsScreen::yourTurnRows() const { return shownRows_; }
std::vector<ActionSection*> ActionsScreen::sections() const { return shownSections_; }
bool ActionsScreen::showsEmptyState() const { return empty_; }

}  // namespace Tollbeam
