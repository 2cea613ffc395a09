#pragma once
// The expanded island: a header level with the notch (tabs, the waiting
// badge, today's spend, settings and More) over the current tab's panel.
#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "Island/IslandPanels.hpp"
#include "Island/NotchController.hpp"
#include "Model/RequestActions.hpp"

class QHBoxLayout;
class QTimer;
class QVBoxLayout;

namespace Tollbeam {

namespace PanelText {
class TabularLabel;
}

class AppModel;
class PressStyle;

// The colour of today's spend in the header: its tint against the daily budget.
QColor todaySpendColor(const AppModel& model);

// A tab of the header: its title, bright and semibold while it is the tab shown.
class TextTab final : public QAbstractButton {
    Q_OBJECT
public:
    TextTab(const QString& title, bool on, std::function<void()> action, QWidget* parent = nullptr);
    bool on() const { return on_; }
    void setOn(bool on);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QFont labelFont() const;
    bool on_;
    PressStyle* press_;
};

// The cost panel with an estimate of the next message taken now, built again
// every second while the island is open so that time-dependent figures move.
class LiveCost final : public QWidget {
    Q_OBJECT
public:
    explicit LiveCost(IslandPanelInput input, QWidget* parent = nullptr);
    // How many times the panel was built (for tests).
    int builds() const { return builds_; }
    QTimer* timeline() const { return timeline_; }
    QWidget* panel() const { return panel_; }
    // Builds the panel with the estimate at this moment.
    void rebuild();

private:
    void followVisibility();
    IslandPanelInput input_;
    QVBoxLayout* layout_;
    QWidget* panel_ = nullptr;
    QTimer* timeline_;
    int builds_ = 0;
};

class ExpandedIsland final : public QWidget {
    Q_OBJECT
public:
    using Request = RozuVadi::Bridge::Request;

    ExpandedIsland(AppModel* model, NotchTab tab, double notchWidth, double band, std::vector<Request> requests,
                   RequestActions actions, std::function<void(NotchTab)> selectTab,
                   NotchController* controller = nullptr, QWidget* parent = nullptr);

    void setTab(NotchTab tab);
    void setRequests(std::vector<Request> requests);
    NotchTab tab() const { return tab_; }

    // Which registered panel a tab shows (the cost panel comes through LiveCost).
    static IslandPanel panelFor(NotchTab tab, bool hasRequests);
    // The body under the header: the loading row, LiveCost, or the tab's panel.
    QWidget* body() const { return body_; }
    QWidget* header() const { return header_; }

    // Replaces what the More button pops up (the app menu); empty restores it.
    static void setMoreMenu(std::function<void(QWidget* anchor)> show);

private:
    void updateHeader();
    void rebuildBody();
    IslandPanelInput panelInput() const;

    AppModel* model_;
    NotchController* controller_;
    NotchTab tab_;
    double notchWidth_;
    double band_;
    std::vector<Request> requests_;
    RequestActions actions_;
    std::function<void(NotchTab)> selectTab_;

    QWidget* header_;
    std::vector<TextTab*> tabs_;
    QAbstractButton* badge_;
    PanelText::TabularLabel* spend_;
    QAbstractButton* gear_;
    QAbstractButton* more_;
    QWidget* bodyFrame_;
    QVBoxLayout* bodyLayout_;
    QWidget* body_ = nullptr;
    // What the body shows now, so that it is rebuilt only when that changes.
    struct BodyKey {
        bool loading = true;
        IslandPanel panel = IslandPanel::cost;
        std::vector<Request> requests;
        bool operator==(const BodyKey&) const = default;
    };
    std::optional<BodyKey> bodyKey_;
};

}  // namespace Tollbeam
