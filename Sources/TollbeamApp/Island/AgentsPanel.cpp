#include "Island/AgentsPanel.hpp"

#include <algorithm>
#include <set>

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Model/AppModel.hpp"
#include "Controls/BrandMark.hpp"
#include "Model/Brands.hpp"
#include "Controls/Controls.hpp"
#include "Island/NotchController.hpp"
#include "Controls/PanelText.hpp"
#include "RozuVadi/Format.hpp"

namespace Tollbeam {

namespace {
using RozuVadi::Time;
using Kind = AgentsPanel::State::Kind;

QString q(const std::string& s) { return QString::fromStdString(s); }

double secondsBetween(Time a, Time b) { return std::chrono::duration<double>(b - a).count(); }

std::function<Time()>& clock() {
    static std::function<Time()> c;
    return c;
}

Time now() {
    if (clock()) return clock()();
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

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

std::optional<std::vector<AgentsPanel::Row>>& AgentsPanel::demoRows() {
    static std::optional<std::vector<Row>> rows;
    return rows;
}

void AgentsPanel::setClockForTesting(std::function<Time()> c) { clock() = std::move(c); }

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
        const auto last = s->lastActivity();
        const bool isBlocked = blocked.count(s->id) > 0;
        auto liveIt = live.find(s->id);
        const bool keep = running.count(s->id) || liveIt != live.end() || isBlocked ||
                          (last && secondsBetween(*last, now) < recentWindow);
        if (!keep) continue;
        Row row{s, State::idle(), 0};
        if (isBlocked) {
            row.state = State::needsYou();
        } else if (liveIt != live.end()) {
            row.state = State::working(liveIt->second);
        } else if (!last) {
            row.state = State::idle();
        } else if (secondsBetween(*last, now) < doneWindow) {
            auto f = finished.find(s->id);
            row.state = State::done(*last, f == finished.end() ? std::nullopt : std::optional<double>(f->second.cost));
        }
        if (auto t = today.find(s->id); t != today.end()) row.today = t->second;
        out.push_back(std::move(row));
    }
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
                         std::function<void(const std::string&)> select, NotchController* controller, QWidget* parent)
    : QWidget(parent), model_(&model), requests_(std::move(requests)), select_(std::move(select)),
      controller_(controller) {
    setObjectName(QStringLiteral("agentsPanel"));
    for (auto signal : {&AppModel::sessionsChanged, &AppModel::runningSessionIdsChanged, &AppModel::liveTurnsChanged,
                        &AppModel::finishedTurnsChanged, &AppModel::sessionTodayChanged,
                        &AppModel::selectedSessionIdChanged, &AppModel::followLatestChanged,
                        &AppModel::detectedSessionIdChanged})
        connect(&model, signal, this, &AgentsPanel::rebuild);
    if (controller)
        connect(controller, &NotchController::requestsChanged, this, [this] {
            if (controller_) requests_ = controller_->requests();
            rebuild();
        });
    rebuild();
}

void AgentsPanel::resizeEvent(QResizeEvent*) {
    // The content keeps its natural height; what does not fit is cut at the panel's edge.
    if (content_) content_->setGeometry(0, 0, width(), std::max(height(), content_->sizeHint().height()));
}

void AgentsPanel::rebuild() {
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* stack = vbox(4, content_);
    if (model_) {
        const Time t = now();
        const auto list = rows(*model_, requests_, t);

        auto* header = new QWidget;
        auto* hl = hbox(0, header);
        hl->setContentsMargins(8, 0, 8, 2);
        hl->addWidget(new Eyebrow(QStringLiteral("Sessions"), Ink::tertiary()));
        hl->addStretch(1);
        hl->addWidget(new Eyebrow(QStringLiteral("Today"), Ink::tertiary()));
        header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        stack->addWidget(header);

        if (list.empty()) {
            auto* empty = PanelText::wrapping(QStringLiteral("No agent sessions in the last 12 hours."), 12,
                                              Ink::tertiary());
            empty->setObjectName(QStringLiteral("agentsEmpty"));
            empty->setAlignment(Qt::AlignCenter);
            empty->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            stack->addWidget(empty, 1);
        } else {
            const auto selected = model_->selectedSession();
            for (std::size_t i = 0; i < list.size() && i < maxRows; ++i) {
                const std::string id = list[i].session->id;
                auto* r = new AgentRow(list[i], selected && selected->id == id,
                                       [this, id] {
                                           if (select_) select_(id);
                                       },
                                       t);
                stack->addWidget(r);
            }
            if (list.size() > maxRows) {
                auto* more = PanelText::line(
                    QStringLiteral("+ ") + QString::number(list.size() - maxRows) + QStringLiteral(" more today"), 10,
                    Ink::tertiary());
                more->setObjectName(QStringLiteral("agentsMore"));
                more->setContentsMargins(8, 0, 8, 0);
                stack->addWidget(more);
            }
            stack->addStretch(1);
        }
    }
    resizeEvent(nullptr);
    content_->show();
}

// ---- AgentRow -------------------------------------------------------------------

QString AgentRow::statusText(const AgentsPanel::State& state, Time now) {
    switch (state.kind) {
    case Kind::working: return QStringLiteral("Working \u00b7 ") + QString::number(state.turn.requests) + " req";
    case Kind::done: {
        const double age = secondsBetween(state.at, now);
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

AgentRow::AgentRow(AgentsPanel::Row row, bool selected, std::function<void()> action, Time now, QWidget* parent)
    : QAbstractButton(parent), row_(std::move(row)), selected_(selected) {
    setObjectName(QStringLiteral("agentRow:") + q(row_.session->id));
    setToolTip(QStringLiteral("Show this session's prices"));
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    press_ = new PressStyle(this);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });

    const auto& s = *row_.session;
    auto* l = hbox(10, this);
    l->setContentsMargins(8, 5, 8, 5);
    l->addWidget(new BrandMark(Brand::forAgent(s.agent), 20), 0, Qt::AlignVCenter);

    auto* texts = vbox(1);
    auto* title = PanelText::line(q(s.displayTitle()), 12.5, Ink::primary(), QFont::Medium);
    title->setObjectName(QStringLiteral("agentTitle"));
    texts->addWidget(title);
    auto* status = new QWidget;
    auto* sl = hbox(5, status);
    QColor statusColor = Ink::tertiary();
    switch (row_.state.kind) {
    case Kind::working: statusColor = Ink::thisChat(); break;
    case Kind::done: statusColor = Ink::secondary(); break;
    case Kind::needsYou: statusColor = Ink::warn(); break;
    case Kind::idle: statusColor = Ink::tertiary(); break;
    }
    {
        auto* st = new QWidget;
        auto* stl = hbox(4, st);
        if (row_.state.kind == Kind::working) stl->addWidget(new PulseDot(Ink::thisChat()), 0, Qt::AlignVCenter);
        if (row_.state.kind == Kind::needsYou) stl->addWidget(new Dot(Ink::warn()), 0, Qt::AlignVCenter);
        auto* text = PanelText::line(statusText(row_.state, now), 10.5, statusColor);
        text->setObjectName(QStringLiteral("agentStatus"));
        stl->addWidget(text);
        sl->addWidget(st);
    }
    sl->addWidget(PanelText::line(QStringLiteral("\u00b7 ") + q(s.projectName()), 10.5, Ink::tertiary()), 1);
    texts->addWidget(status);
    l->addLayout(texts, 1);
    l->addSpacing(6);

    auto* right = vbox(1);
    if (row_.state.kind == Kind::working) {
        auto* cost = new PanelText::TabularLabel(q(RozuVadi::Format::usd(row_.state.turn.cost)),
                                                 Style::font(12.5, QFont::Medium), Ink::primary());
        cost->setObjectName(QStringLiteral("agentFigure"));
        right->addWidget(cost, 0, Qt::AlignRight);
        right->addWidget(PanelText::line(QStringLiteral("this turn"), 9.5, Ink::tertiary()), 0, Qt::AlignRight);
    } else {
        auto* today = new PanelText::TabularLabel(q(RozuVadi::Format::usd(row_.today)), Style::font(12.5),
                                                  row_.today > 0 ? Ink::primary() : Ink::tertiary());
        today->setObjectName(QStringLiteral("agentFigure"));
        right->addWidget(today, 0, Qt::AlignRight);
    }
    l->addLayout(right);

    // The whole row is the button.
    for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize AgentRow::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(200, 40); }

void AgentRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    press_->apply(p, rect());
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
