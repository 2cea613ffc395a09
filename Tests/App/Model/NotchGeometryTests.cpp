/*
 * Checks where the island sits on screen and what outline it draws. Screens built by the helpers
 * go through a fake screen source into the geometry calculation, which picks one and yields the
 * notch rectangle, the screen's top and the panel's frame. The shape tests need no screens: they
 * turn a mode and a notch size into an island size, then probe its corner radius and points inside
 * and outside its path.
 */
#include <gtest/gtest.h>

#include <QPainterPath>

#include "Island/NotchController.hpp"
#include "Island/NotchViews.hpp"
#include "Platform/ScreenInfo.hpp"

using namespace Tollbeam;

namespace {

// Returns the main index without checking it against the list, so a test can set a stale one such
// as 7 with two screens. An empty list reports -1.
class FakeScreens final : public ScreenInfo {
public:
    std::vector<ScreenDescription> list;
    int main = 0;
    std::vector<ScreenDescription> screens() const override { return list; }
    int mainScreen() const override { return list.empty() ? -1 : main; }
};

// The panel comes off the top of the visible area: 1920x1080 with a panel of 32 leaves 1048 from y
// 32 down.
ScreenDescription plain(QRectF frame, double panel) {
    ScreenDescription d;
    d.frame = frame;
    d.visible = frame.adjusted(0, panel, 0, 0);
    return d;
}

// The notch width is not passed in. It is what the side areas leave of the frame: 1512 - 656 - 656
// gives the 200 expected below.
ScreenDescription notched(QRectF frame, double inset, double left, double right) {
    ScreenDescription d = plain(frame, inset);
    d.topInset = inset;
    d.auxiliaryLeftWidth = left;
    d.auxiliaryRightWidth = right;
    return d;
}

}  // namespace

TEST(NotchGeometry, BandUnderTopPanelIsCentredAndAtLeast24High) {
    struct Case {
        double panel;
        double expectedHeight;
    };
    for (const Case c : {Case{32, 32}, Case{10, 24}, Case{0, 24}}) {
        FakeScreens screens;
        screens.list = {plain({0, 0, 1920, 1080}, c.panel)};
        const auto g = NotchGeometry::current(screens);
        ASSERT_TRUE(g);
        EXPECT_FALSE(g->hasNotch);
        EXPECT_EQ(g->notch, QRectF(960 - 90, 0, 180, c.expectedHeight)) << c.panel;
        EXPECT_EQ(g->screenTop, 0);
        // The panel grows with the band, so the island's body under it keeps its height.
        EXPECT_EQ(g->panelFrame(), QRectF(700, 0, 520, 290 + c.expectedHeight - 24));
    }
}

TEST(NotchGeometry, PicksFirstNotchScreenElseMainElseFirst) {
    FakeScreens screens;
    // The first screen is the main one, yet the second must win because it has a notch. Its origin
    // also shows that results are in desktop coordinates.
    screens.list = {plain({0, 0, 1920, 1080}, 28), notched({1920, -200, 1512, 982}, 32, 656, 656)};
    screens.main = 0;
    auto g = NotchGeometry::current(screens);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->hasNotch);
    EXPECT_EQ(g->notch, QRectF(1920 + 656, -200, 200, 32));
    EXPECT_EQ(g->screenTop, -200);
    // The notch's centre is at 1920 + 656 + 100, and the 520 wide panel starts 260 left of it. A
    // band of 32 is 8 over the minimum of 24, hence 298 high.
    EXPECT_EQ(g->panelFrame(), QRectF(1920 + 756 - 260, -200, 520, 290 + 8));

    screens.list = {plain({0, 0, 1000, 800}, 30), plain({1000, 0, 2000, 1200}, 40)};
    screens.main = 1;
    g = NotchGeometry::current(screens);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->notch, QRectF(2000 - 90, 0, 180, 40));

    screens.main = 7;  // a stale index falls back to the first screen
    g = NotchGeometry::current(screens);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->notch, QRectF(500 - 90, 0, 180, 30));

    // An inset without the areas beside it is no usable notch: the band.
    ScreenDescription odd = plain({0, 0, 1000, 800}, 30);
    odd.topInset = 30;
    screens.list = {odd};
    screens.main = 0;
    g = NotchGeometry::current(screens);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->hasNotch);
    EXPECT_EQ(g->notch.width(), 180);

    screens.list.clear();
    EXPECT_FALSE(NotchGeometry::current(screens));
}

TEST(NotchShape, SizesAndRadiiPerMode) {
    struct Case {
        NotchMode mode;
        QSizeF notch;
        bool tall;
        QSizeF outline;
        double radius;
        double opacity;
    };
    // Compact adds 12 across and 34 down, so 200x32 becomes 212x66. A notch 20 wide gives an
    // outline 32 wide; less 6 of flare on either side, 20 remain, which holds the radius to 10
    // instead of 13.
    const Case cases[] = {
        {NotchMode::compact, {200, 32}, false, {212, 66}, 13, 1},
        {NotchMode::compact, {20, 32}, false, {32, 66}, 10, 1},
        {NotchMode::compact, {180, 24}, false, {192, 58}, 13, 1},
        {NotchMode::hidden, {200, 32}, false, {200, 32}, 13, 0},
        // Expanded: the body's 214 (244 tall) under the band, whatever the band's height.
        {NotchMode::expanded, {200, 24}, false, {492, 238}, 22, 1},
        {NotchMode::expanded, {200, 24}, true, {492, 268}, 22, 1},
        {NotchMode::expanded, {200, 32}, false, {492, 246}, 22, 1},
        {NotchMode::expanded, {200, 32}, true, {492, 276}, 22, 1},
        {NotchMode::expanded, {200, 48}, false, {492, 262}, 22, 1},
    };
    for (const auto& c : cases) {
        const auto size = IslandSize::forMode(c.mode, c.notch, c.tall);
        EXPECT_EQ(size.outline(), c.outline) << int(c.mode) << " " << c.notch.width();
        EXPECT_EQ(size.opacity, c.opacity);
        EXPECT_DOUBLE_EQ(size.shape().effectiveRadius(QRectF(QPointF(), size.outline())), c.radius)
            << int(c.mode) << " " << c.notch.width();
    }
    // A low outline limits the radius by its height.
    EXPECT_DOUBLE_EQ((NotchShape{6, 22}).effectiveRadius({0, 0, 400, 30}), 20);
}

TEST(NotchShape, OutlineHasFlaredTopAndRoundedBottom) {
    const NotchShape shape{6, 13};
    const QRectF rect(0, 0, 212, 66);
    const QPainterPath path = shape.path(rect);
    EXPECT_EQ(path.boundingRect(), rect);
    // The full width at the very top, the body width lower down.
    EXPECT_TRUE(path.contains(QPointF(3, 0.2)));
    EXPECT_FALSE(path.contains(QPointF(3, 1)));
    EXPECT_FALSE(path.contains(QPointF(2, 20)));
    EXPECT_TRUE(path.contains(QPointF(7, 20)));
    EXPECT_TRUE(path.contains(QPointF(205, 20)));
    EXPECT_FALSE(path.contains(QPointF(210, 20)));
    // Bottom corners cut off, bottom middle filled.
    EXPECT_FALSE(path.contains(QPointF(7, 65.5)));
    EXPECT_TRUE(path.contains(QPointF(106, 65.5)));
    // Without a flare the outline is a rectangle with rounded bottom corners.
    const QPainterPath plainPath = NotchShape{0, 13}.path({0, 0, 200, 32});
    EXPECT_TRUE(plainPath.contains(QPointF(0.5, 0.5)));
    EXPECT_TRUE(plainPath.contains(QPointF(0.5, 18)));
    EXPECT_FALSE(plainPath.contains(QPointF(0.5, 31.5)));
}
