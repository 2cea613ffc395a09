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
std::map<IslandPanel, IslandPanelFactory>& factories() {
    static std::map<IslandPanel, IslandPanelFactory> map;
    return map;
}
}  // namespace

void setIslandPanelFactory(IslandPanel panel, IslandPanelFactory factory) { factories()[panel] = std::move(factory); }

IslandPanelFactory islandPanelFactory(IslandPanel panel) {
    auto it = factories().find(panel);
    return it == factories().end() ? IslandPanelFactory{} : it->second;
}

void installIslandPanels() {
    // Each panel registers its view below its own line.

    // Cost
    setIslandPanelFactory(IslandPanel::cost, [](const IslandPanelInput& in, QWidget* parent) -> QWidget* {
        auto* panel = new CostPanel(*in.model, in.estimate, parent);
        Style::setSnapshot(panel, in.snapshot);
        return panel;
    });

    // Agents
    setIslandPanelFactory(IslandPanel::agents, [](const IslandPanelInput& in, QWidget* parent) -> QWidget* {
        AppModel* model = in.model;
        auto select = [model, selectTab = in.selectTab](const std::string& id) {
            model->setSelectedSessionId(id);
            model->setFollowLatest(false);
            selectTab(NotchTab::next);
        };
        auto* panel = new AgentsPanel(*model, in.requests, select, in.controller, parent);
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
        auto* panel = new InboxPanel(in.requests, in.actions, parent);
        // In the live island the panel follows the published list itself, so its
        // page and a half-answered question survive a change elsewhere in the list.
        if (NotchController* c = in.controller) {
            QObject::connect(c, &NotchController::requestsChanged, panel,
                             [panel, c = QPointer<NotchController>(c)] {
                                 if (c) panel->setRequests(c->requests());
                             });
        }
        return panel;
    });

    // Settings
    setIslandPanelFactory(IslandPanel::settings, [](const IslandPanelInput& in, QWidget* parent) -> QWidget* {
        auto* panel = new SettingsPanel({}, parent);
        Style::setSnapshot(panel, in.snapshot);
        return panel;
    });

}

}  // namespace Tollbeam
