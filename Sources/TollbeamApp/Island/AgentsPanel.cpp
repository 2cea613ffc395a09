/*
 * Builds the island's list of agent sessions and keeps it current. The static rows() turns the
 * model and the pending requests into sorted rows, each with a state; refresh() matches them by
 * session id to the row widgets on show, which it reuses, creates or discards. The connected model
 * signals and setRequests() lead to refresh(), while followScroll() only fits the header and the
 * fade to the scroll bar. A row widget takes its data through set(), which its constructor also
 * calls at the end, and a click leaves through the select callback with the session's id.
 */
#include "Island/AgentsPanel.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Model/AppModel.hpp"
#include "Controls/BrandMark.hpp"
#include "Model/Brands.hpp"
#include "Controls/Controls.hpp"
#include "Controls/EdgeFade.hpp"
#include "Controls/OneLine.hpp"
#include "Island/IslandFades.hpp"
#include "Island/NotchController.hpp"
#include "Controls/PanelText.hpp"
#include "Controls/SettingsPanel.hpp"
#include "RozuVadi/Format.hpp"

namespace Tollbeam {

namespace {
using RozuVadi::Time;
using Kind = AgentsPanel::State::Kind;

QString q(const std::string& s) { return QString::fromStdString(s); }

double secondsBetween(Time a, Time b) { return std::chrono::duration<double>(b - a).count(); }

// Holds the replacement clock set by setClockForTesting. While it is empty, now() reads the system
// clock.
std::function<Time()>& clock() {
    static std::function<Time()> c;
    return c;
}

Time now() {
    if (clock()) return clock()();
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Lower ranks are listed first. As refresh() cuts the list at maxRows, sessions that wait for the
// user are the last to fall off its end.
int rank(Kind k) {
    switch (k) {
    case Kind::needsYou: return 0;
    case Kind::working: return 1;
    case Kind::done: return 2;
    case Kind::idle: return 3;
    }
    return 3;
}

QHBoxLayout* hbox(int spacing, QWidget* parent = nullptr) {
    auto* l = new QHBoxLayout(parent);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

QVBoxLayout* vbox(int spacing, QWidget* parent = nullptr) {
    auto* l = new QVBoxLayout(parent);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

// A filled 5 × 5 circle.
class Dot final : public QWidget {
public:
    explicit Dot(QColor c, QWidget* parent = nullptr) : QWidget(parent), c_(std::move(c)) { setFixedSize(5, 5); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(c_);
        p.drawEllipse(rect());
    }

private:
    QColor c_;
};

}  // namespace

// While this holds a value, rows() returns it as it stands: the model, the requests and the sort
// are all skipped.
std::optional<std::vector<AgentsPanel::Row>>& AgentsPanel::demoRows() {
    static std::optional<std::vector<Row>> rows;
    return rows;
}

void AgentsPanel::setClockForTesting(std::function<Time()> c) { clock() = std::move(c); }

// Works in three steps: collect the sessions blocked by a request, give each recent session worth
// keeping a state, then sort. The state is picked by precedence: a blocking request beats a live
// turn, and a live turn beats a recently finished one, so a session that is both working and
// blocked shows as needing the user.
std::vector<AgentsPanel::Row> AgentsPanel::rows(const AppModel& model,
                                                const std::vector<RozuVadi::Bridge::Request>& requests, Time now) {
    if (demoRows()) return *demoRows();
    std::set<std::string> blocked;
    for (const auto& r : requests)
        if (r.isBlocking() && r.sessionId) blocked.insert(*r.sessionId);

    const auto& running = model.runningSessionIds();
    const auto& live = model.liveTurns();
    const auto& finished = model.finishedTurns();
    const auto& today = model.sessionToday();

    std::vector<Row> out;
    for (const auto& s : model.recentSessions()) {
        // A turn that just ended is done from its end, which the live pass
        // sees before the next refresh does.
        const auto last = model.lastActivity(*s);
        const bool isBlocked = blocked.count(s->id) > 0;
        auto liveIt = live.find(s->id);
        // Running, live or blocked sessions stay however old their last activity is; the others
        // must have been active less than recentWindow seconds before `now`. Without a known last
        // activity, only the first three conditions can keep a session.
        const bool keep = running.count(s->id) || liveIt != live.end() || isBlocked ||
                          (last && secondsBetween(*last, now) < recentWindow);
        if (!keep) continue;
        // Idle is also what remains when none of the branches below applies, that is when the last
        // activity lies doneWindow seconds or more back.
        Row row{s, State::idle(), 0};
        if (isBlocked) {
            row.state = State::needsYou();
        } else if (liveIt != live.end()) {
            row.state = State::working(liveIt->second);
        } else if (!last) {
            row.state = State::idle();
        } else if (secondsBetween(*last, now) < doneWindow) {
            // The finished turn may be unknown. The row is then done without a cost, and
            // statusText leaves the price out.
            auto f = finished.find(s->id);
            row.state = State::done(*last, f == finished.end() ? std::nullopt : std::optional<double>(f->second.cost));
        }
        if (auto t = today.find(s->id); t != today.end()) row.today = t->second;
        out.push_back(std::move(row));
    }
    // Within a rank the latest activity comes first, and a session with a known time goes before
    // one without. Two sessions without a time, or with equal ones, compare as equal both ways, so
    // the stable sort leaves them in the model's order.
    std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) {
        const int ra = rank(a.state.kind), rb = rank(b.state.kind);
        if (ra != rb) return ra < rb;
        const auto la = a.session->lastActivity(), lb = b.session->lastActivity();
        if (la && lb) return *la > *lb;
        return la.has_value() && !lb.has_value();
    });
    return out;
}

AgentsPanel::AgentsPanel(AppModel& model, std::vector<RozuVadi::Bridge::Request> requests,
                         std::function<void(const std::string&)> select, QWidget* parent)
    : QWidget(parent), model_(&model), requests_(std::move(requests)), select_(std::move(select)) {
    setObjectName(QStringLiteral("agentsPanel"));
    auto* column = vbox(4, this);
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("agentsHeader"));
    header_ = hbox(0, header);
    header_->setContentsMargins(8, 0, 8, 2);
    header_->addWidget(new Eyebrow(QStringLiteral("Sessions"), Ink::tertiary()));
    header_->addStretch(1);
    header_->addWidget(new Eyebrow(QStringLiteral("Today"), Ink::tertiary()));
    header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(header);

    // Five rows and the "more" line are taller than the island's body: they
    // scroll under the header, and fade out at the foot while more lies below.
    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("agentsList"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    applyThinScrollBar(scroll_);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("agentsContent"));
    stack_ = vbox(4, content_);
    // This stretch stays last in the column and pushes the rows to the top. Because of it,
    // refresh() inserts at explicit positions; a widget appended with addWidget would land below
    // the gap.
    stack_->addStretch();
    scroll_->setWidget(content_);
    // The island's black shows through: nothing of the list paints a background.
    for (QWidget* w : {static_cast<QWidget*>(scroll_), scroll_->viewport(), content_}) w->setAutoFillBackground(false);
    fade_ = new EdgeFade(fadeHeight, scroll_->viewport());
    fade_->setObjectName(QStringLiteral("agentsFade"));
    fade_->hide();
    // The filters catch what the bar's signals do not report: the viewport being resized or shown,
    // and the bar itself appearing or going away.
    scroll_->viewport()->installEventFilter(this);
    auto* bar = scroll_->verticalScrollBar();
    bar->installEventFilter(this);
    connect(bar, &QScrollBar::rangeChanged, this, &AgentsPanel::followScroll);
    connect(bar, &QScrollBar::valueChanged, this, &AgentsPanel::followScroll);
    column->addWidget(scroll_, 1);

    // All of these lead to the same full refresh, so it does not matter which arrives first or how
    // many arrive for one change.
    for (auto signal : {&AppModel::sessionsChanged, &AppModel::runningSessionIdsChanged, &AppModel::liveTurnsChanged,
                        &AppModel::finishedTurnsChanged, &AppModel::sessionTodayChanged,
                        &AppModel::selectedSessionIdChanged, &AppModel::followLatestChanged,
                        &AppModel::detectedSessionIdChanged})
        connect(&model, signal, this, &AgentsPanel::refresh);
    // Fills the list at once, since the signals report only later changes. It has to follow the
    // construction of stack_ and content_, which it inserts into.
    refresh();
}

// Equal requests are dropped here, so a caller may pass the current list repeatedly without
// causing a refresh.
void AgentsPanel::setRequests(std::vector<RozuVadi::Bridge::Request> requests) {
    if (requests == requests_) return;
    requests_ = std::move(requests);
    refresh();
}

std::vector<AgentRow*> AgentsPanel::shownRows() const { return rows_; }

// Only watches: the events are not consumed, and the base class gives the answer.
bool AgentsPanel::eventFilter(QObject* watched, QEvent* e) {
    const auto type = e->type();
    if ((watched == scroll_->viewport() && (type == QEvent::Resize || type == QEvent::Show)) ||
        (watched == scroll_->verticalScrollBar() && (type == QEvent::ShowToParent || type == QEvent::HideToParent)))
        followScroll();
    return QWidget::eventFilter(watched, e);
}

void AgentsPanel::followScroll() {
    const QScrollBar* bar = scroll_->verticalScrollBar();
    // "Today" stays over the figures when the bar takes its strip at the side.
    const int side = bar->isVisibleTo(scroll_) ? bar->sizeHint().width() : 0;
    header_->setContentsMargins(8, 0, 8 + side, 2);
    // At the end of the list nothing lies below: the "more" line shows unfaded.
    fade_->setVisible(bar->value() < bar->maximum());
}

// Brings the widgets in line with a fresh list from rows(). The order matters: rows are matched
// first, leftovers discarded next, then the layout is put in order, and last the sentence and the
// "more" line, whose position depends on rows_.
void AgentsPanel::refresh() {
    if (!model_) return;
    // Read once, so that the choice of states and the ages in the status texts rest on the same
    // moment.
    const Time t = now();
    const auto list = rows(*model_, requests_, t);
    const auto selected = model_->selectedSession();

    // A row stays the same view while its session is listed; only new sessions get new rows.
    std::vector<AgentRow*> next;
    // Starts with every current row; each match below takes one out, and what is left belongs to
    // sessions no longer shown.
    std::vector<AgentRow*> old = rows_;
    for (std::size_t i = 0; i < list.size() && i < maxRows; ++i) {
        // A copy, because the click handler below keeps it long after `list` is gone.
        const std::string id = list[i].session->id;
        const bool isSelected = selected && selected->id == id;
        auto it = std::find_if(old.begin(), old.end(), [&](AgentRow* r) { return r->row().id() == id; });
        if (it != old.end()) {
            (*it)->set(list[i], isSelected, t);
            next.push_back(*it);
            old.erase(it);
        } else {
            next.push_back(new AgentRow(list[i], isSelected,
                                        [this, id] {
                                            if (select_) select_(id);
                                        },
                                        t, content_));
        }
    }
    // Leaves the layout first, so that the positions used by the inserts below count only what
    // stays.
    auto discard = [this](QWidget* w) {
        stack_->removeWidget(w);
        IslandFades::retire(w, 0);
    };
    for (AgentRow* gone : old) discard(gone);
    // The pointers are compared, not the contents: when the same widgets stand in the same order,
    // the layout is left alone and only their texts have changed. Otherwise all rows are taken out
    // and put back in from index 0, which moves the "more" line and the stretch down behind them.
    if (next != rows_) {
        for (AgentRow* r : next) stack_->removeWidget(r);
        for (std::size_t i = 0; i < next.size(); ++i) {
            stack_->insertWidget(int(i), next[i]);
            // A widget created under a parent that is already visible starts hidden.
            next[i]->show();
        }
    }
    rows_ = std::move(next);

    // The sentence and the "more" line come and go with what they stand for.
    if (list.empty() && !empty_) {
        auto* empty =
            PanelText::wrapping(QStringLiteral("No agent sessions in the last 12 hours."), 12, Ink::tertiary());
        empty->setObjectName(QStringLiteral("agentsEmpty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // Stretch factor 1 gives the sentence the spare height over the column's closing stretch,
        // which has factor 0, so it sits centred in the free space.
        stack_->insertWidget(0, empty, 1);
        empty->show();
        empty_ = empty;
    } else if (!list.empty() && empty_) {
        // The exchange clears the member in the same step, so the next refresh with an empty list
        // builds a new sentence.
        discard(std::exchange(empty_, nullptr));
    }
    const bool more = list.size() > std::size_t(maxRows);
    if (more && !more_) {
        auto* label = PanelText::line(QString(), 10, Ink::tertiary());
        label->setObjectName(QStringLiteral("agentsMore"));
        label->setContentsMargins(8, 0, 8, 0);
        // Directly after the last row and before the closing stretch.
        stack_->insertWidget(int(rows_.size()), label);
        label->show();
        more_ = label;
    } else if (!more && more_) {
        discard(std::exchange(more_, nullptr));
    }
    // By now more_ is set only if the list is longer than maxRows, so the unsigned subtraction
    // cannot wrap. With maxRows at 5, eight sessions give "+ 3 more today".
    if (more_)
        static_cast<OneLineLabel*>(more_)->setText(QStringLiteral("+ ") + QString::number(list.size() - maxRows) +
                                                   QStringLiteral(" more today"));
}

// ---- AgentRow -------------------------------------------------------------------

QString AgentRow::statusText(const AgentsPanel::State& state, Time now) {
    switch (state.kind) {
    case Kind::working: return QStringLiteral("Working \u00b7 ") + QString::number(state.turn.requests) + " req";
    case Kind::done: {
        const double age = secondsBetween(state.at, now);
        // An age of 59 seconds still reads "just now"; from 60 on the formatted duration is used.
        // A negative age, with the end slightly ahead of `now`, also falls under "just now".
        QString text = QStringLiteral("Done ") +
                       (age < 60 ? QStringLiteral("just now") : q(RozuVadi::Format::duration(age)) + " ago");
        if (state.cost) text += QStringLiteral(" \u00b7 ") + q(RozuVadi::Format::usd(*state.cost));
        return text;
    }
    case Kind::needsYou: return QStringLiteral("Needs you");
    case Kind::idle: return QStringLiteral("Idle");
    }
    return {};
}

// Creates the lasting parts with empty texts and leaves the filling to set(), so first display and
// later updates take the same path. The figure and the visibility of the two dots have to be
// settled before that call.
AgentRow::AgentRow(AgentsPanel::Row row, bool selected, std::function<void()> action, Time now, QWidget* parent)
    : QAbstractButton(parent), row_(std::move(row)), selected_(selected) {
    setObjectName(QStringLiteral("agentRow:") + q(row_.session->id));
    setToolTip(QStringLiteral("Show this session's prices"));
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    // As wide as the list, never as wide as its title: a button's own policy
    // would make the whole title its least width, and the list would grow past
    // its right edge, taking the figure with it.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    press_ = new PressStyle(this);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });

    const auto& s = *row_.session;
    auto* l = hbox(10, this);
    l->setContentsMargins(8, 5, 8, 5);
    mark_ = new BrandMark(Brand::forAgent(s.agent), 20);
    l->addWidget(mark_, 0, Qt::AlignVCenter);

    auto* texts = vbox(1);
    title_ = PanelText::line(QString(), 12.5, Ink::primary(), QFont::Medium);
    title_->setObjectName(QStringLiteral("agentTitle"));
    texts->addWidget(title_);
    auto* status = new QWidget;
    auto* sl = hbox(5, status);
    {
        auto* st = new QWidget;
        auto* stl = hbox(4, st);
        pulse_ = new PulseDot(Ink::thisChat());
        stl->addWidget(pulse_, 0, Qt::AlignVCenter);
        dot_ = new Dot(Ink::warn());
        stl->addWidget(dot_, 0, Qt::AlignVCenter);
        status_ = PanelText::line(QString(), 10.5, Ink::tertiary());
        status_->setObjectName(QStringLiteral("agentStatus"));
        stl->addWidget(status_);
        sl->addWidget(st);
    }
    project_ = PanelText::line(QString(), 10.5, Ink::tertiary());
    sl->addWidget(project_, 1);
    texts->addWidget(status);
    l->addLayout(texts, 1);
    l->addSpacing(6);

    right_ = vbox(1);
    l->addLayout(right_);
    // set() compares the state with figureWorking_ and then writes to figure_, so both must exist
    // before it runs.
    buildFigure(row_.state.kind == Kind::working);

    // The whole row is the button.
    for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);

    // Set outright, because set() acts only on a difference. A new child already counts as hidden,
    // so set() would leave an unwanted dot untouched, and Qt would then show it together with the
    // row.
    pulse_->setVisible(row_.state.kind == Kind::working);
    dot_->setVisible(row_.state.kind == Kind::needsYou);
    set(row_, selected, now);
}

// Replaces the cost label, and the caption under it, when the row starts or stops working, as the
// two forms differ in font weight and in having a caption. The new label is empty; set() writes
// the figure right afterwards.
void AgentRow::buildFigure(bool working) {
    for (QWidget* w : {static_cast<QWidget*>(figure_), caption_}) {
        if (!w) continue;
        right_->removeWidget(w);
        IslandFades::retire(w, 0);
    }
    // The caption is made again only for a working row. Otherwise the pointer must not go on
    // naming the retired label, which the next rebuild would retire again.
    caption_ = nullptr;
    figureWorking_ = working;
    // Working: the turn's cost and "this turn"; otherwise what the session cost today.
    figure_ = new PanelText::TabularLabel(QString(), Style::font(12.5, working ? QFont::Medium : QFont::Normal),
                                          Ink::primary(), this);
    figure_->setObjectName(QStringLiteral("agentFigure"));
    // A rebuild happens long after the constructor's pass over the children, so the label has to
    // let clicks through to the row by itself.
    figure_->setAttribute(Qt::WA_TransparentForMouseEvents);
    right_->addWidget(figure_, 0, Qt::AlignRight);
    if (working) {
        caption_ = PanelText::line(QStringLiteral("this turn"), 9.5, Ink::tertiary(), QFont::Normal, this);
        caption_->setAttribute(Qt::WA_TransparentForMouseEvents);
        right_->addWidget(caption_, 0, Qt::AlignRight);
    }
    // Labels added to a row already on screen need an explicit show; in a row not yet visible they
    // appear along with it.
    if (isVisible()) {
        figure_->show();
        if (caption_) caption_->show();
    }
}

// Takes over new data for the same widget and touches only what differs where a needless change
// would show: the mark, the dots and the figure label. Texts and colours are simply written again.
void AgentRow::set(AgentsPanel::Row row, bool selected, Time now) {
    // The old cost and state are read before row_ is overwritten, since the direction of the roll
    // depends on them.
    const double before = row_.state.kind == Kind::working ? row_.state.turn.cost : 0;
    const bool wasWorking = row_.state.kind == Kind::working;
    row_ = std::move(row);
    if (selected != selected_) {
        selected_ = selected;
        update();
    }
    const auto& s = *row_.session;
    if (mark_->brand().id != Brand::forAgent(s.agent).id) mark_->setBrand(Brand::forAgent(s.agent));
    title_->setText(oneLine(s.displayTitle()));
    QColor statusColor = Ink::tertiary();
    switch (row_.state.kind) {
    case Kind::working: statusColor = Ink::thisChat(); break;
    case Kind::done: statusColor = Ink::secondary(); break;
    case Kind::needsYou: statusColor = Ink::warn(); break;
    case Kind::idle: statusColor = Ink::tertiary(); break;
    }
    // The pulse keeps running while the session works; it starts anew only when work starts.
    const bool working = row_.state.kind == Kind::working;
    // isHidden() tells the dot's own flag, whether or not the row is on screen. Being equal to
    // `working` means that the two disagree, and only then is the visibility changed.
    if (pulse_->isHidden() == working) pulse_->setVisible(working);
    if (dot_->isHidden() == (row_.state.kind == Kind::needsYou)) dot_->setVisible(row_.state.kind == Kind::needsYou);
    status_->setText(statusText(row_.state, now));
    PanelText::setColor(status_, statusColor);
    project_->setText(QStringLiteral("\u00b7 ") + oneLine(s.projectName()));

    // Has to come before the figure is written, because it may replace figure_ with a new, empty
    // label.
    if (working != figureWorking_) buildFigure(working);
    if (working) {
        // A turn going from 0.42 to 0.57 rolls up, and a lower cost rolls down. The first figure
        // after work starts does not roll, as there is no earlier turn cost to roll from.
        const double after = row_.state.turn.cost;
        // The running cost rolls to each new figure.
        figure_->setText(q(RozuVadi::Format::usd(after)),
                         !wasWorking       ? PanelText::TabularLabel::Roll::none
                         : after < before ? PanelText::TabularLabel::Roll::down
                                          : PanelText::TabularLabel::Roll::up);
        figure_->setColor(Ink::primary());
    } else {
        figure_->setText(q(RozuVadi::Format::usd(row_.today)));
        // A session that has cost nothing today shows its zero dimmed.
        figure_->setColor(row_.today > 0 ? Ink::primary() : Ink::tertiary());
    }
}

// The vertical size policy is fixed, so the height given here is the height of the row.
QSize AgentRow::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(200, 40); }

void AgentRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    press_->apply(p, rect());
    // Selection outweighs hover: a selected row under the pointer stays at 0.09, which makes an
    // alpha of 23 out of 255. At 0 nothing is filled.
    const qreal alpha = selected_ ? 0.09 : hover_ ? 0.05 : 0;
    if (alpha > 0) p.fillPath(Style::continuousRect(rect(), 10), QColor(255, 255, 255, qRound(alpha * 255)));
}

void AgentRow::enterEvent(QEnterEvent*) {
    hover_ = true;
    update();
}

void AgentRow::leaveEvent(QEvent*) {
    hover_ = false;
    update();
}

}  // namespace Tollbeam
