#include "Island/NotchPanel.hpp"

#include <QGuiApplication>
#include <QShowEvent>
#include <QVBoxLayout>

#include <X11/Xlib.h>

#include <string>

#include "Model/AppModel.hpp"
#include "Island/NotchController.hpp"
#include "Platform/X11Support.hpp"
#include "RozuVadi/Bridge.hpp"

namespace Tollbeam {

using RozuVadi::Bridge::Request;
using RozuVadi::Bridge::Response;

// ---- NotchRootView ----------------------------------------------------------

RequestActions NotchRootView::actions(NotchController& controller) {
    RequestActions a;
    QPointer<NotchController> c(&controller);
    a.respond = [c](const Response& answer) {
        // The controller routes the two local cards and writes the rest; an
        // answer that could not be written keeps its card.
        if (c) c->answer(answer);
    };
    a.dismiss = [c](const Request& r) {
        if (c) c->dismiss(r);
    };
    a.openHost = [c](const Request& r) {
        if (c) c->openHost(r);
    };
    return a;
}

NotchRootView::NotchRootView(NotchController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("NotchRootView");
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    frame_ = new IslandFrame(&controller.model(), currentState(), actions(controller),
                             [c = QPointer<NotchController>(&controller)](NotchTab t) {
                                 if (c) c->setTab(t);
                             },
                             &controller, this);
    layout->addWidget(frame_);
    for (auto signal : {&NotchController::modeChanged, &NotchController::tabChanged,
                        &NotchController::geometryChanged, &NotchController::requestsChanged,
                        &NotchController::compactContentChanged})
        connect(&controller, signal, this, &NotchRootView::sync);
}

IslandFrame::State NotchRootView::currentState() const {
    IslandFrame::State s;
    s.mode = controller_.mode();
    s.tab = controller_.tab();
    s.geometry = controller_.geometry();
    s.requests = controller_.requests();
    s.compact = controller_.compactContent();
    return s;
}

void NotchRootView::sync() { frame_->setState(currentState(), true); }

QSize NotchRootView::sizeHint() const { return QSize(int(kPanelWidth), int(kPanelHeight)); }

// ---- NotchPanel -------------------------------------------------------------

bool NotchPanel::compositorRunning() {
    if (!X11::available()) return true;  // offscreen and other platforms draw translucency themselves
    // Qt's own connection: asked each time the island shows, so no new connection each time.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* d = x11 ? x11->display() : nullptr;
    if (!d) return true;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    const Atom selection = XInternAtom(d, name.c_str(), False);
    return XGetSelectionOwner(d, selection) != None;
}

void NotchPanel::setCompositorCheck(std::function<bool()> check) {
    compositorCheck_ = check ? std::move(check) : std::function<bool()>(&NotchPanel::compositorRunning);
    setShapeMasked(!compositorCheck_());
}

void NotchPanel::showEvent(QShowEvent* e) {
    // A compositor that started after the app (or stopped) changes the island's shape.
    setShapeMasked(!compositorCheck_());
    QWidget::showEvent(e);
}

NotchPanel::NotchPanel(NotchController& controller) : QWidget(nullptr) {
    setObjectName("NotchPanel");
    setWindowTitle(QStringLiteral("Tollbeam island"));
    // Clicks pass through until the expanded island is under the pointer.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                   Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // As tall as its placement makes it: more under a taller top panel.
    setFixedWidth(int(kPanelWidth));
    setMinimumHeight(int(kPanelHeight));
    resize(int(kPanelWidth), int(kPanelHeight));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    root_ = new NotchRootView(controller, this);
    layout->addWidget(root_);
    connect(root_->frame(), &IslandFrame::outlineChanged, this, &NotchPanel::followOutline);
    setCompositorCheck({});
}

void NotchPanel::setShapeMasked(bool on) {
    masked_ = on;
    if (!on) {
        clearMask();
        return;
    }
    followOutline();
}

void NotchPanel::followOutline() {
    if (!masked_) return;
    const IslandFrame* frame = root_->frame();
    if (frame->shown().opacity <= 0) {
        setMask(QRegion(-2, -2, 1, 1));  // nothing to show; an empty region would mean "no mask"
        return;
    }
    const QPoint at = frame->mapTo(this, QPoint(0, 0));
    setMask(QRegion(frame->outline().translated(at).toFillPolygon().toPolygon()));
}

}  // namespace Tollbeam
