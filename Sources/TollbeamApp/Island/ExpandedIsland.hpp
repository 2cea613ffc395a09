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
class QSpacerItem;
class QTimer;
class QVariantAnimation;
class QVBoxLayout;

namespace Tollbeam {

class AppModel;
class PressStyle;

// The colour of today's spend in the header: its tint against the daily budget.
QColor todaySpendColor(const AppModel& model);

// A tab of the header: its title, bright and semibold while it is the tab shown.
class TextTab final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr qreal padding = 3;

    TextTab(const QString& title, bool on, std::function<void()> action, QWidget* parent = nullptr);
    bool on() const { return on_; }
    void setOn(bool on);
    // The room on either side of the title, down from `padding` while the header is short of room.
    void setInset(qreal inset);
    qreal inset() const { return inset_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    static QFont labelFont(bool on);
    bool on_;
    qreal inset_ = padding;
    qreal blend_ = 1;  // 0 … 1 while the look changes
    QVariantAnimation* animation_ = nullptr;
    PressStyle* press_;
};

// The cost panel with an estimate of the next message taken now, built again
// every second while the island is open so that time-dependent figures move.
class LiveCost final : public QWidget {
    Q_OBJECT
public:
    explicit LiveCost(IslandPanelInput input, QWidget* parent = nullptr);
    // How many estimates were taken (for tests); the panel is built with the first.
    int estimates() const { return estimates_; }
    QTimer* timeline() const { return timeline_; }
    QWidget* panel() const { return panel_; }
    // Hands the panel the estimate at this moment.
    void tick();

private:
    std::optional<RozuVadi::Estimate> estimateNow() const;
    void followVisibility();
    IslandPanelInput input_;
    QVBoxLayout* layout_;
    QWidget* panel_ = nullptr;
    QTimer* timeline_;
    int estimates_ = 0;
};

// Today's spend in the header: one line at its natural size, shrinking when the
// header has no more room for it, and never cut: a figure missing its last
// digits reads as another amount.
class SpendText final : public QWidget {
    Q_OBJECT
public:
    explicit SpendText(QWidget* parent = nullptr);
    void set(const QString& text, const QColor& color);
    QString text() const { return text_; }
    QColor color() const { return color_; }
    qreal fittedScale() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    static QFont fontAt(qreal scale);
    QString text_;
    QColor color_;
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
    // The flexible space between the tabs and the items beside the notch.
    QRect gapGeometry() const;

    // Replaces what the More button pops up (the app menu); empty restores it.
    static void setMoreMenu(std::function<void(QWidget* anchor)> show);

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void updateHeader();
    void fitHeader();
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
    QSpacerItem* gap_;
    QAbstractButton* badge_;
    SpendText* spend_;
    QAbstractButton* gear_;
    QAbstractButton* more_;
    QWidget* bodyFrame_;
    QVBoxLayout* bodyLayout_;
    QWidget* body_ = nullptr;
    // What the body shows now, so that it is rebuilt only when that changes.
    struct BodyKey {
        bool loading = true;
        IslandPanel panel = IslandPanel::cost;
        bool operator==(const BodyKey&) const = default;
    };
    std::optional<BodyKey> bodyKey_;
};

}  // namespace Tollbeam
