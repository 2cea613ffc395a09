#include "Platform/ScreenInfo.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace Tollbeam {

namespace {

// Qt's screens: no screen reports a notch here, and the top panel is what the
// available geometry leaves out at the top.
class QtScreenInfo final : public ScreenInfo {
public:
    std::vector<ScreenDescription> screens() const override {
        std::vector<ScreenDescription> out;
        if (!qGuiApp) return out;
        for (QScreen* s : QGuiApplication::screens()) {
            ScreenDescription d;
            d.frame = s->geometry();
            d.visible = s->availableGeometry();
            out.push_back(d);
        }
        return out;
    }
    int mainScreen() const override {
        if (!qGuiApp) return -1;
        QScreen* primary = QGuiApplication::primaryScreen();
        const auto all = QGuiApplication::screens();
        const auto index = all.indexOf(primary);
        return index < 0 ? -1 : int(index);
    }
};

std::shared_ptr<ScreenInfo>& slot() {
    static std::shared_ptr<ScreenInfo> info = std::make_shared<QtScreenInfo>();
    return info;
}

}  // namespace

namespace ScreenFit {

int screenFor(const QRect& frame, const std::vector<ScreenDescription>& screens, int mainScreen) {
    int best = -1;
    long long bestArea = 0;
    for (size_t i = 0; i < screens.size(); ++i) {
        const QRect on = frame.intersected(screens[i].frame.toAlignedRect());
        const long long area = on.isEmpty() ? 0 : (long long)on.width() * on.height();
        if (area > bestArea) {
            best = int(i);
            bestArea = area;
        }
    }
    if (best >= 0) return best;
    if (mainScreen >= 0 && size_t(mainScreen) < screens.size()) return mainScreen;
    return screens.empty() ? -1 : 0;
}

QRect fitInto(const QRect& client, const QMargins& margins, const QRect& area) {
    if (area.isEmpty()) return client;
    const int extraW = margins.left() + margins.right(), extraH = margins.top() + margins.bottom();
    QRect outer(client.x() - margins.left(), client.y() - margins.top(), client.width() + extraW,
                client.height() + extraH);
    outer.setWidth(std::max(std::min(outer.width(), area.width()), extraW + 1));
    outer.setHeight(std::max(std::min(outer.height(), area.height()), extraH + 1));
    // Past the right or bottom edge: back in; past the left or top edge (the title bar first): back in.
    outer.moveLeft(std::max(std::min(outer.left(), area.right() - outer.width() + 1), area.left()));
    outer.moveTop(std::max(std::min(outer.top(), area.bottom() - outer.height() + 1), area.top()));
    return outer.marginsRemoved(margins);
}

bool fits(const QRect& client, const QMargins& margins, const QRect& area) {
    return area.contains(client.marginsAdded(margins));
}

}  // namespace ScreenFit

ScreenInfo& ScreenInfo::shared() { return *slot(); }

void ScreenInfo::setSharedForTesting(std::shared_ptr<ScreenInfo> info) {
    slot() = info ? std::move(info) : std::make_shared<QtScreenInfo>();
}

}  // namespace Tollbeam
