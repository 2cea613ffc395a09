// The registered panels inside the expanded island: each tab's body shows its
// panel's key texts within the island's outline.
#include <gtest/gtest.h>

#include "Island/IslandFrame.hpp"
#include "IslandPanelTestSupport.hpp"
#include "Island/IslandPanels.hpp"
#include "Controls/Theme.hpp"
#include "Island/UsagePanel.hpp"

using namespace Tollbeam;
using namespace PanelTest;

// Builds a fresh expanded IslandFrame per tab over one shared model, renders it and looks for each
// expected text among those visible. The factories from installIslandPanels and the UsagePanel
// check are static state, so both are set before the first frame is built, and the check is
// cleared at the end.
TEST(IslandPanels, EachTabShowsItsPanelInTheIsland) {
    installIslandPanels();
    UsagePanel::setInstalledCheckForTesting([](const Brand&) { return false; });
    Model model;
    model->setLoading(false);
    // The clock may tick finer than a microsecond and chrono does not narrow implicitly, so the
    // cast is spelled out.
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    model->setSessions({session("S1", RozuVadi::Agent::claudeCode, now - std::chrono::minutes(5), "/w/tollway",
                                "Fix the toll gate")});
    model->setEstimator(estimator());
    model->setTodayTotal(12.5);
    model->setDailyBudget(10);

    IslandFrame::State s;
    NotchGeometry g;
    // x is 170 because (520 - 180) / 2 centres the band in the 520-wide render below.
    g.notch = QRectF(170, 0, 180, 32);
    s.geometry = g;
    s.mode = NotchMode::expanded;
    struct Case {
        NotchTab tab;
        const char* name;
        std::vector<const char*> texts;
    };
    const Case cases[] = {
        {NotchTab::agents, "island-agents", {"SESSIONS", "Fix the toll gate"}},
        {NotchTab::usage, "island-usage", {"Change budgets", "BY AGENT \u00b7 7 DAYS", "At API prices"}},
    };
    for (const auto& c : cases) {
        s.tab = c.tab;
        IslandFrame frame(model.model.get(), s);
        Style::setSnapshot(&frame, true);
        QImage image = AppTestSupport::render(&frame, QSize(520, 290));
        AppTestSupport::save(image, c.name);
        const QString texts = AppTestSupport::visibleTexts(&frame);
        // EXPECT, not ASSERT, so one missing text does not hide the others.
        for (const char* t : c.texts) EXPECT_TRUE(texts.contains(t)) << c.name << ": " << t;
    }
    UsagePanel::setInstalledCheckForTesting({});
}
