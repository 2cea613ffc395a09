#pragma once
// The panels the expanded island shows under its header, one per tab, each
// built from plain values so the screenshot renderer can build them too.
#include <functional>
#include <optional>
#include <vector>

#include "Island/NotchController.hpp"
#include "Model/RequestActions.hpp"
#include "RozuVadi/Estimator.hpp"

class QWidget;

namespace Tollbeam {

class AppModel;

enum class IslandPanel { cost, agents, usage, inbox, settings };

struct IslandPanelInput {
    AppModel* model = nullptr;
    std::vector<RozuVadi::Bridge::Request> requests;
    RequestActions actions;
    std::function<void(NotchTab)> selectTab = [](NotchTab) {};
    // The estimate the cost panel shows (taken by the live cost feed).
    std::optional<RozuVadi::Estimate> estimate;
    bool snapshot = false;
};

using IslandPanelFactory = std::function<QWidget*(const IslandPanelInput&, QWidget* parent)>;

void setIslandPanelFactory(IslandPanel panel, IslandPanelFactory factory);
// The panel's factory; empty until its view registers, and then the island shows an empty body.
IslandPanelFactory islandPanelFactory(IslandPanel panel);

// Registers every panel's view. Idempotent.
void installIslandPanels();

}  // namespace Tollbeam
