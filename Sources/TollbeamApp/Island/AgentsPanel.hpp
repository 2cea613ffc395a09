#pragma once
// The island's agents tab: the sessions that matter now (waiting for the user,
// working, just done, active today), at most five, most urgent first. A click
// on a row shows that session's prices.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "Island/NotchController.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/LiveTurn.hpp"
#include "RozuVadi/Models.hpp"

class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace Tollbeam {

class EdgeFade;

namespace PanelText {
class TabularLabel;
}

class AppModel;
class PressStyle;

class AgentsPanel final : public QWidget {
    Q_OBJECT
public:
    struct State {
        enum class Kind { working, done, needsYou, idle };
        Kind kind = Kind::idle;
        RozuVadi::TurnSnapshot turn;   // working
        RozuVadi::Time at{};           // done: the session's last activity
        std::optional<double> cost;    // done: its last finished turn's cost

        static State working(RozuVadi::TurnSnapshot t) { return {Kind::working, std::move(t), {}, {}}; }
        static State done(RozuVadi::Time at, std::optional<double> cost) { return {Kind::done, {}, at, cost}; }
        static State needsYou() { return {Kind::needsYou, {}, {}, {}}; }
        static State idle() { return {}; }
    };
    struct Row {
        std::shared_ptr<const RozuVadi::SessionData> session;
        State state;
        double today = 0;
        const std::string& id() const { return session->id; }
    };

    static constexpr double recentWindow = 43200;
    static constexpr double doneWindow = 1800;
    static constexpr int maxRows = 5;
    // The fade over the list's foot, as tall as the question list's.
    static constexpr int fadeHeight = 14;

    // Set only by the screenshot renderer: the rows to draw, as they are.
    static std::optional<std::vector<Row>>& demoRows();

    // The rows, needs-you first, then working, done and idle; later activity first within each.
    static std::vector<Row> rows(const AppModel& model, const std::vector<RozuVadi::Bridge::Request>& requests,
                                 RozuVadi::Time now);

    // The expanded island hands it each new list of requests (setRequests).
    AgentsPanel(AppModel& model, std::vector<RozuVadi::Bridge::Request> requests,
                std::function<void(const std::string&)> select, QWidget* parent = nullptr);

    // Tests: the clock the panel reads (default: the system clock).
    static void setClockForTesting(std::function<RozuVadi::Time()> clock);

    // The island's new list of requests.
    void setRequests(std::vector<RozuVadi::Bridge::Request> requests);
    // The rows shown, in order (a row stays the same view while its session is listed).
    std::vector<class AgentRow*> shownRows() const;
    // The rows and the "more" line scroll under the header: five rows do not fit
    // in the island's body.
    QScrollArea* list() const { return scroll_; }
    // Over the list's foot while more of it lies below.
    EdgeFade* fade() const { return fade_; }

    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void refresh();
    void followScroll();
    QPointer<AppModel> model_;
    std::vector<RozuVadi::Bridge::Request> requests_;
    std::function<void(const std::string&)> select_;
    QHBoxLayout* header_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    EdgeFade* fade_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* stack_ = nullptr;
    QWidget* empty_ = nullptr;
    QWidget* more_ = nullptr;
    std::vector<AgentRow*> rows_;
};

// One session of the agents panel.
class AgentRow final : public QAbstractButton {
    Q_OBJECT
public:
    AgentRow(AgentsPanel::Row row, bool selected, std::function<void()> action, RozuVadi::Time now,
             QWidget* parent = nullptr);
    // New figures for the same session: set on the row's views.
    void set(AgentsPanel::Row row, bool selected, RozuVadi::Time now);
    const AgentsPanel::Row& row() const { return row_; }
    bool selected() const { return selected_; }
    bool hover() const { return hover_; }
    // The status text: "Working · 3 req", "Done 5m ago · $0.42", "Needs you", "Idle".
    static QString statusText(const AgentsPanel::State& state, RozuVadi::Time now);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    AgentsPanel::Row row_;
    bool selected_;
    bool hover_ = false;
    PressStyle* press_;
    class BrandMark* mark_;
    class OneLineLabel* title_;
    QWidget* pulse_;
    QWidget* dot_;
    OneLineLabel* status_;
    OneLineLabel* project_;
    void buildFigure(bool working);
    QVBoxLayout* right_;
    PanelText::TabularLabel* figure_ = nullptr;
    QWidget* caption_ = nullptr;
    bool figureWorking_ = false;
};

}  // namespace Tollbeam
