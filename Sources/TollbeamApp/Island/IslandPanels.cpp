/*
 * Keeps a process-wide table from each island panel to the function that builds its widget, and
 * fills that table. A lookup finds nothing for a panel until installIslandPanels or a direct call
 * has registered a factory for it. The caller then passes the input values and a parent to the
 * factory and gets a new widget back.
 */
#include "Island/IslandPanels.hpp"

#include <map>

#include <QPointer>

#include "Island/AgentsPanel.hpp"
#include "Model/AppModel.hpp"
#include "Island/CostPanel.hpp"
#include "Island/InboxPanel.hpp"
#include "Controls/SettingsPanel.hpp"
#include "Controls/Theme.hpp"
#include "Island/UsagePanel.hpp"

namespace Tollbeam {

namespace {
// Built on first use, so a registration made during another file's static initialisation still
// finds a live map.
std::map<IslandPanel, IslandPanelFactory>& factories() {
    static std::map<IslandPanel, IslandPanelFactory> map;
    return map;
}
}  // namespace

// Replaces an earlier factory for the same panel, so installing twice leaves one entry per panel.
void setIslandPanelFactory(IslandPanel panel, IslandPanelFactory factory) { factories()[panel] = std::move(factory); }

IslandPanelFactory islandPanelFactory(IslandPanel panel) {
    auto it = factories().find(panel);
    return it == factories().end() ? IslandPanelFactory{} : it->second;
}

void installIslandPanels() {
    // Each panel registers its view below its own line.

    // Cost
    setIslandPanelFactory(IslandPanel::cost, [](const IslandPanelInput& in, QWidget* parent) -> QWidget* {
        // The model is dereferenced here and in the agents and usage factories, so the input's
        // default null must be replaced first.
        auto* panel = new CostPanel(*in.model, in.estimate, parent);
        Style::setSnapshot(panel, in.snapshot);
        return panel;
    });

    // Agents
    setIslandPanelFactory(IslandPanel::agents, [](const IslandPanelInput& in, QWidget* parent) -> QWidget* {
        // The closure copies the pointer and selectTab because `in` is only a reference, while the
        // panel may call it later.
        AppModel* model = in.model;
        auto select = [model, selectTab = in.selectTab](const std::string& id) {
            model->setSelectedSessionId(id);
            model->setFollowLatest(false);
            selectTab(NotchTab::next);
        };
        auto* panel = new AgentsPanel(*model, in.requests, select, parent);
        Style::setSnapshot(panel, in.snapshot);
        return panel;
    });

    // Usage
    setIslandPanelFactory(IslandPanel::usage, [](const IslandPanelInput& in, QWidget* parent) -> QWidget* {
        auto* panel = new UsagePanel(*in.model, parent);
        Style::setSnapshot(panel, in.snapshot);
        return panel;
    });

    // Inbox
    setIslandPanelFactory(IslandPanel::inbox, [](const IslandPanelInput& in, QWidget* parent) -> QWidget* {
        // The expanded island hands later lists to the panel in place (setRequests).
        return new InboxPanel(in.requests, in.actions, parent);
    });

    // Settings
    setIslandPanelFactory(IslandPanel::settings, [](const IslandPanelInput& in, QWidget* parent) -> QWidget* {
        auto* panel = new SettingsPanel({}, parent);
        Style::setSnapshot(panel, in.snapshot);
        return panel;
    });

}

}  // namespace Tollbeam
