// The usage tab: spend against budgets, the budget tint, the agent list and the
// budget menu.
#include <gtest/gtest.h>

#include <QMenu>
#include <QTest>

#include "Controls/BudgetTint.hpp"
#include "IslandPanelTestSupport.hpp"
#include "Controls/PanelText.hpp"
#include "Island/PopupMenu.hpp"
#include "Island/UsagePanel.hpp"

using namespace Tollbeam;
using namespace PanelTest;

namespace {

// Puts the whole amount into the input cost and leaves the other fields at their defaults. Keys
// are display names such as "Claude Code", not brand ids, and rows keep the order given.
RozuVadi::UsageReport reportOf(std::vector<std::pair<std::string, double>> spend) {
    RozuVadi::UsageReport r;
    for (auto& [key, cost] : spend) {
        RozuVadi::UsageRow row;
        row.key = key;
        row.cost.input = cost;
        r.byAgent.push_back(row);
    }
    return r;
}

std::vector<std::string> ids(const std::vector<UsagePanel::Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.first.id);
    return out;
}

// Replaces the check for installed products, so results do not depend on the machine running the
// tests. The lambda copies the set, since the constructor's parameter is gone by the time it is
// called. The destructor puts back an empty function.
struct InstalledGuard {
    explicit InstalledGuard(std::set<std::string> installed) {
        UsagePanel::setInstalledCheckForTesting(
            [installed](const Brand& b) { return installed.count(b.id) > 0; });
    }
    ~InstalledGuard() { UsagePanel::setInstalledCheckForTesting({}); }
};

// Removes the runner on every exit from the test, before its captured locals can be used after
// their end.
struct RunnerGuard {
    ~RunnerGuard() { PopupMenu::setRunnerForTesting({}); }
};

// Tells two absences apart: "(no block)" when the spend block itself is missing, an empty string
// when the block exists without a budget label. Comparing with "" therefore also proves that the
// block is there.
QString budgetTextOf(QWidget& panel, const QString& block) {
    auto* b = panel.findChild<QWidget*>("spendBlock:" + block);
    if (!b) return "(no block)";
    auto* t = b->findChild<PanelText::TabularLabel*>("budgetText");
    return t ? t->text() : QString();
}

}  // namespace

TEST(BudgetTint, DailyBudgetTable) {
    struct Case {
        double today, budget;
        QColor tint;
        const char* text;
        QColor textColor;
    };
    // The rows straddle both thresholds. 23.99 of 30 is just under 80% and stays grey; 24 is
    // exactly 80% and warns; 30 is exactly 100% and already counts as over, with "$0 over". The
    // text colour changes at 100%, not at 80%.
    const Case cases[] = {
        {23.99, 30, Ink::secondary(), "$6.01 left of $30.00", Ink::tertiary()},
        {24, 30, Ink::warn(), "$6.00 left of $30.00", Ink::tertiary()},
        {30, 30, Ink::over(), "$0 over $30.00", Ink::over()},
        {45, 30, Ink::over(), "$15.00 over $30.00", Ink::over()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(budgetTint(c.today, c.budget), c.tint) << c.today;
        EXPECT_EQ(SpendBlock::budgetText(c.today, c.budget), c.text) << c.today;
        EXPECT_EQ(SpendBlock::budgetTextColor(c.today, c.budget), c.textColor) << c.today;
    }
    EXPECT_EQ(SpendBlock::barColor(24, 30), Ink::warn());
    // At 33% the bar is translucent white, 153 of 255, where the tint would be the secondary ink:
    // below the warning level the two colours differ.
    EXPECT_EQ(SpendBlock::barColor(10, 30), QColor(255, 255, 255, 153));
    // A budget of 0 means no limit, so even 500 spent does not warn.
    EXPECT_EQ(budgetTint(500, 0), Ink::secondary()) << "no daily budget";

    Model model;
    // Today's 50 is five times this weekly budget, so a tint that looked at the weekly figure
    // would show here.
    model->setWeeklyBudget(10);
    model->setTodayTotal(50);
    EXPECT_EQ(budgetTint(*model), Ink::secondary()) << "a weekly budget alone stays grey";
    model->setDailyBudget(40);
    EXPECT_EQ(budgetTint(*model), Ink::over());

    EXPECT_EQ(UsagePanel::budgetButtonTitle(0, 0), "Set a budget");
    // One budget of either kind is enough to change the title.
    EXPECT_EQ(UsagePanel::budgetButtonTitle(0, 100), "Change budgets");
    EXPECT_EQ(UsagePanel::budgetButtonTitle(20, 0), "Change budgets");
}

TEST(UsagePanel, RowsTrackedFirstDearestFirstStable) {
    // Codex with spend though not installed; Claude Code installed at $0; OpenCode
    // neither; two untracked products installed.
    const auto report = reportOf({{"Codex", 4.5}, {"Claude Code", 0}});
    std::set<std::string> installed{"claude", "opencode"};
    for (const auto& b : Brand::all())
        if (!b.tracked) installed.insert(b.id);
    // The check is passed in as an argument here, so no InstalledGuard is needed.
    auto rows = UsagePanel::rows(report, [&](const Brand& b) { return installed.count(b.id) > 0; });
    ASSERT_GE(rows.size(), 4u);
    // Codex is not in the installed set; its spend of 4.5 alone earns it a row, and the top one.
    EXPECT_EQ(rows[0].first.tracked, RozuVadi::Agent::codex);
    EXPECT_EQ(rows[0].second, 4.5);
    // The tracked ones at $0 follow in catalogue order, then every untracked one (no amount).
    std::size_t i = 1;
    // Both loops share i. The first runs through the rows with an amount, the second expects none
    // from there to the end, so a tracked row after an untracked one fails.
    for (; i < rows.size() && rows[i].second; ++i) EXPECT_EQ(rows[i].second, 0.0);
    for (; i < rows.size(); ++i) {
        EXPECT_FALSE(rows[i].second);
        EXPECT_FALSE(rows[i].first.tracked);
    }
    std::vector<std::string> catalogueOrder;
    for (const auto& b : Brand::all())
        if (!b.tracked) catalogueOrder.push_back(b.id);
    std::vector<std::string> untracked;
    for (const auto& r : rows)
        if (!r.first.tracked) untracked.push_back(r.first.id);
    EXPECT_EQ(untracked, catalogueOrder);

    // Nothing installed and no spend: nothing listed.
    EXPECT_TRUE(UsagePanel::rows(reportOf({}), [](const Brand&) { return false; }).empty());
}

TEST(UsagePanel, ShowsBudgetsTopFiveAndTheReportsRange) {
    std::set<std::string> installed;
    // With the whole catalogue installed there are more candidates than places, so the row count
    // below tests the cap.
    for (const auto& b : Brand::all()) installed.insert(b.id);
    InstalledGuard guard(installed);
    Model model;
    model->setTodayTotal(24);
    model->setWeekTotal(80);
    model->setReport(reportOf({{"Claude Code", 60}, {"Codex", 20}}));
    {
        UsagePanel panel(*model);
        const QString texts = AppTestSupport::visibleTexts(&panel);
        EXPECT_TRUE(texts.contains("Set a budget"));
        EXPECT_TRUE(texts.contains("BY AGENT \u00b7 7 DAYS"));
        EXPECT_TRUE(texts.contains("At API prices"));
        EXPECT_EQ(budgetTextOf(panel, "Today"), "") << "no bar or text without a budget";
        // The bar is left out entirely when there is no budget, not drawn empty.
        EXPECT_FALSE(panel.findChild<QWidget*>("budgetBar"));
        int agentRows = 0;
        // Rows are recognised by their object name prefix, whichever brand follows it.
        for (auto* w : panel.findChildren<QWidget*>())
            if (w->objectName().startsWith("agentRow:")) ++agentRows;
        EXPECT_EQ(agentRows, UsagePanel::maxRows);
        QStringList figures;
        // Amounts are read from their labels by type, which checks the figures apart from the
        // surrounding text.
        for (auto* t : panel.findChildren<PanelText::TabularLabel*>()) figures << t->text();
        EXPECT_TRUE(figures.contains("$60.00")) << figures.join(",").toStdString();
        EXPECT_TRUE(texts.contains("Claude Code"));
        renderPanel(&panel, "usage-no-budget");
    }
    model->setDailyBudget(30);
    model->setWeeklyBudget(100);
    model->setRange(UsageRange::month);
    UsagePanel panel(*model);
    EXPECT_TRUE(AppTestSupport::visibleTexts(&panel).contains("Change budgets"));
    // The 30-day report is built after the switch; until it lands the figures
    // are the 7 days', and so is the heading.
    EXPECT_TRUE(AppTestSupport::visibleTexts(&panel).contains("BY AGENT \u00b7 7 DAYS"))
        << AppTestSupport::visibleTexts(&panel).toStdString();
    // Setting the report, not the range, is what moves the heading to 30 days.
    model->setReport(reportOf({{"Claude Code", 61}, {"Codex", 20}}));
    EXPECT_TRUE(AppTestSupport::visibleTexts(&panel).contains("BY AGENT \u00b7 30 DAYS"))
        << "the heading names the range the report holds";
    EXPECT_EQ(budgetTextOf(panel, "Today"), "$6.00 left of $30.00");
    // 100 - 80 = 20 left; the weekly block reads the week total, not the sums in the report.
    EXPECT_EQ(budgetTextOf(panel, "Last 7 days"), "$20.00 left of $100.00");
    model->setTodayTotal(45);  // the panel follows the model
    // Runs pending deleteLater deletions, as no event loop is running here. Otherwise findChild
    // could still return a replaced block with the old text.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(budgetTextOf(panel, "Today"), "$15.00 over $30.00");
    auto image = renderPanel(&panel, "usage-budgets");
    // The today bar is full and red.
    auto* bar = panel.findChild<QWidget*>("budgetBar");
    ASSERT_TRUE(bar);
    // Three pixels short of the right end: this spot is coloured only if 45 of 30 fills the bar to
    // its full width. mapTo turns it into panel coordinates, which the image uses.
    const QPoint end = bar->mapTo(&panel, QPoint(bar->width() - 3, 1));
    const QColor c = AppTestSupport::pixelAt(image, QPointF(end) + QPointF(0.5, 0.5));
    EXPECT_GT(c.red(), 200);
    EXPECT_LT(c.green(), 150);
}

TEST(BudgetMenu, PresetsTagsChecksAndPick) {
    Model model;
    model->setDailyBudget(20);
    model->setWeeklyBudget(25);  // not a preset
    auto menu = BudgetMenu::shared().build(*model);
    QStringList titles;
    std::vector<int> tags;
    QStringList checked;
    for (auto* a : menu->actions()) {
        if (a->isSeparator()) {
            titles << "-";
            continue;
        }
        titles << a->text();
        // Headings and the closing note are disabled and carry no choice, so their tags are left
        // out.
        if (a->isEnabled()) tags.push_back(BudgetMenu::tag(a));
        if (a->isChecked()) checked << a->text();
        // The presets sit one level in under their headings, in the drawing only.
        EXPECT_EQ(PopupMenu::indentation(a), a->isEnabled() ? 1 : 0) << a->text().toStdString();
    }
    EXPECT_EQ(titles, (QStringList{"Daily budget", "No limit", "$10.00", "$20.00", "$50.00", "$100.00", "$200.00", "-",
                                   "Weekly budget", "No limit", "$50.00", "$100.00", "$250.00", "$500.00", "$1000",
                                   "-", "You'll get a notch alert at 80% and 100%"}));
    // Daily choices count from 0 and weekly ones from 100, in menu order, with the first of each
    // meaning "No limit". 3 is thus daily $50 and 104 weekly $500.
    EXPECT_EQ(tags, (std::vector<int>{0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105}));
    // The weekly 25 matches no preset, so its section has no check at all, not even at "No limit".
    EXPECT_EQ(checked, QStringList{"$20.00"});
    menu->adjustSize();
    AppTestSupport::save(AppTestSupport::render(menu.get(), menu->sizeHint()), "budget-menu");
    for (auto* a : menu->actions())
        if (a->text().startsWith("Daily") || a->text().startsWith("Weekly") || a->text().startsWith("You'll"))
            EXPECT_FALSE(a->isEnabled());

    auto find = [&](int tag) {
        // Disabled entries are skipped so that a heading can never be returned in place of a real
        // choice.
        for (auto* a : menu->actions())
            if (!a->isSeparator() && a->isEnabled() && BudgetMenu::tag(a) == tag) return a;
        // The cast gives both return statements the same type, which the lambda's deduced return
        // type requires.
        return static_cast<QAction*>(nullptr);
    };
    find(104)->trigger();
    EXPECT_EQ(model->weeklyBudget(), 500);
    // A weekly pick must leave the daily budget alone.
    EXPECT_EQ(model->dailyBudget(), 20);
    find(0)->trigger();
    EXPECT_EQ(model->dailyBudget(), 0) << "No limit";

    QAction notNumber;
    // Text that looks like a number, plus a property holding the valid tag 3. Accepting either
    // could set a daily budget, so the 0 below shows that both were ignored.
    notNumber.setData(QStringLiteral("50"));
    notNumber.setProperty("tag", 3);
    BudgetMenu::shared().pick(&notNumber);
    EXPECT_EQ(model->dailyBudget(), 0);
}

TEST(UsagePanel, BudgetButtonOpensTheMenuExceptInASnapshot) {
    RunnerGuard guard;
    InstalledGuard installed({});
    Model model;
    int shown = 0;
    PopupMenu::setRunnerForTesting([&](QMenu& m) {
        // Counts by object name, so a different menu opening would not satisfy the test.
        if (m.objectName() == "budgetMenu") ++shown;
    });
    UsagePanel panel(*model);
    // Rendering at a fixed size lays the panel out, so that the button has a real rectangle to
    // click in.
    AppTestSupport::render(&panel, {492, 238});
    auto* button = panel.findChild<QAbstractButton*>("budgetButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->toolTip(), "Get a heads-up in the notch at 80% and 100% of your budget");
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_EQ(shown, 1);
    // The flag is set on the panel, not on the button, so the click has to respect a snapshot
    // marked further up the widget tree.
    Style::setSnapshot(&panel, true);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_EQ(shown, 1);
}
