#pragma once
// The island's usage tab: today's and the last 7 days' spend against their
// budgets with the budget button, and the spend per agent product. Also the
// menu of budget presets.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "Controls/BrandMark.hpp"
#include "RozuVadi/UsageReport.hpp"

class QMenu;

namespace Tollbeam::PanelText {
class TabularLabel;
}
class QVBoxLayout;

namespace Tollbeam {

class AppModel;
class PressStyle;

class UsagePanel final : public QWidget {
    Q_OBJECT
public:
    using Row = std::pair<Brand, std::optional<double>>;
    static constexpr int maxRows = 5;

    explicit UsagePanel(AppModel& model, QWidget* parent = nullptr);

    // The products to list, dearest first: tracked ones with spend or installed,
    // then installed ones Tollbeam cannot read (no amount); stable.
    static std::vector<Row> rows(const RozuVadi::UsageReport& report,
                                 const std::function<bool(const Brand&)>& installed);
    std::vector<Row> rows() const;
    // "Change budgets" once either budget is set, else "Set a budget".
    static QString budgetButtonTitle(double dailyBudget, double weeklyBudget);

    // Tests: how installation is checked (default: Brand::isInstalled).
    static void setInstalledCheckForTesting(std::function<bool(const Brand&)> check);

private:
    void refresh();
    QPointer<AppModel> model_;
    class SpendBlock* today_ = nullptr;
    class SpendBlock* week_ = nullptr;
    QAbstractButton* button_ = nullptr;
    class Eyebrow* heading_ = nullptr;
    QVBoxLayout* rowsBox_ = nullptr;
    // The products listed, in order, and their rows.
    std::vector<std::string> listed_;
    std::vector<QWidget*> rows_;
};

// A spend figure under its caption and, with a budget, the bar and what is left.
class SpendBlock final : public QWidget {
    Q_OBJECT
public:
    SpendBlock(const QString& label, double value, double budget, qreal size, QWidget* parent = nullptr);
    // New figures on the same views: the amount rolls, the bar and its text follow.
    void set(double value, double budget);
    // "$6.00 left of $30.00" or "$15.00 over $30.00"; the colour of that text.
    static QString budgetText(double value, double budget);
    static QColor budgetTextColor(double value, double budget);
    // The fill of the budget bar.
    static QColor barColor(double value, double budget);

private:
    class Figure* figure_;
    QWidget* bar_ = nullptr;
    PanelText::TabularLabel* text_ = nullptr;
};

class BudgetMenu final : public QObject {
    Q_OBJECT
public:
    static BudgetMenu& shared();

    // Builds the preset menu for `model` and pops it up at the pointer.
    void show(AppModel& model, const QWidget* from = nullptr);
    std::unique_ptr<QMenu> build(AppModel& model);
    // The action of the preset items: the represented amount into the daily
    // budget (tags below 100) or the weekly one.
    void pick(const QAction* item);

    static inline const std::vector<double> dailyPresets{0, 10, 20, 50, 100, 200};
    static inline const std::vector<double> weeklyPresets{0, 50, 100, 250, 500, 1000};
    static constexpr int weeklyTagBase = 100;
    // An item's tag (a dynamic property of the action).
    static int tag(const QAction* item);

private:
    BudgetMenu() = default;
    QPointer<AppModel> model_;
};

}  // namespace Tollbeam
