#include "IslandPanels.hpp"

#include <map>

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

    // Agents

    // Usage

    // Inbox

    // Settings

}

}  // namespace Tollbeam
