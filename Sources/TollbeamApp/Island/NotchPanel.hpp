#pragma once
// The island's window and its root view. The window floats over every other
// window at the top centre of the screen, never takes keyboard focus, and lets
// clicks through except while the expanded island is under the pointer.
#include <QWidget>

#include <functional>

#include "Island/IslandFrame.hpp"
#include "Model/RequestActions.hpp"

namespace Tollbeam {

class NotchController;

// Builds the island from the controller's published state and routes the
// cards' answers: the two local setup cards never reach the bridge.
class NotchRootView final : public QWidget {
    Q_OBJECT
public:
    explicit NotchRootView(NotchController& controller, QWidget* parent = nullptr);
    IslandFrame* frame() const { return frame_; }

    // The answer channel of the island's cards.
    static RequestActions actions(NotchController& controller);
    IslandFrame::State currentState() const;

    QSize sizeHint() const override;

private:
    void sync();
    NotchController& controller_;
    IslandFrame* frame_;
};

class NotchPanel final : public QWidget {
    Q_OBJECT
public:
    explicit NotchPanel(NotchController& controller);
    NotchRootView* root() const { return root_; }

    // True when a compositing manager draws translucent windows; without one
    // the window is cut to the island's outline instead.
    static bool compositorRunning();
    void setShapeMasked(bool on);
    bool shapeMasked() const { return masked_; }
    // How the panel asks whether a compositor runs; asked again each time the
    // island is shown, since one may start or stop while the app runs.
    void setCompositorCheck(std::function<bool()> check);

protected:
    void showEvent(QShowEvent* e) override;

private:
    void followOutline();
    std::function<bool()> compositorCheck_;
    NotchRootView* root_;
    bool masked_ = false;
};

}  // namespace Tollbeam
