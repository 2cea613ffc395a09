#include "Platform/ScreenInfo.hpp"

#include <QGuiApplication>
#include <QScreen>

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

ScreenInfo& ScreenInfo::shared() { return *slot(); }

void ScreenInfo::setSharedForTesting(std::shared_ptr<ScreenInfo> info) {
    slot() = info ? std::move(info) : std::make_shared<QtScreenInfo>();
}

}  // namespace Tollbeam
