/*
 * Checks the colours, sizes, animations and input handling of the shared controls, mostly by
 * drawing them into an image and reading pixels back. A control is usually laid out inside a
 * Backdrop, whose solid colour turns translucent ink into a plain blend that overBlack can predict
 * and expectNear or brightest can measure. Images come out at two pixels per point, while probe
 * positions are given in points. Springs and pulses are tested without waiting: a test moves the
 * animation to its end by hand and reads the settled state. Reduced motion is set for all controls
 * at once, so the tests that change it switch it off again before they end.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "AppTestSupport.hpp"
#include "PrivateBus.hpp"
#include "Controls/Controls.hpp"
#include "Controls/Icons.hpp"
#include "RozuVadi/Format.hpp"

using namespace Tollbeam;
using AppTestSupport::pixelAt;
using AppTestSupport::render;

namespace {

// A plain black backdrop so that translucent colours show as their blend over black.
class Backdrop : public QWidget {
public:
    explicit Backdrop(QColor colour = Qt::black) : colour_(colour) {}

protected:
    // Fills the whole rectangle, so a probe that misses the control reads exactly this colour and
    // not whatever the image held before.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

private:
    QColor colour_;
};

// `c` drawn at `alpha` over black.
QColor overBlack(QColor c, qreal alpha) {
    // Blending over black reduces to scaling each channel, because the backdrop adds nothing.
    // White at 0.34 gives 0.34 * 255 = 86.7, rounded to 87. Any alpha already in `c` is ignored,
    // so it has to be passed as `alpha`.
    return QColor(qRound(c.red() * alpha), qRound(c.green() * alpha), qRound(c.blue() * alpha));
}

// Compares channel by channel so that a failure shows which one is off. Alpha is not compared: the
// probes read finished pixels, where translucency has already become a darker colour.
void expectNear(QColor actual, QColor expected, int tolerance, const std::string& what) {
    EXPECT_NEAR(actual.red(), expected.red(), tolerance) << what;
    EXPECT_NEAR(actual.green(), expected.green(), tolerance) << what;
    EXPECT_NEAR(actual.blue(), expected.blue(), tolerance) << what;
}

// The largest brightness of any pixel in the image area (logical rect).
int brightest(const QImage& image, QRectF area, qreal scale = 2) {
    // Stays 0 when the area lies wholly outside the image, which reads the same as an area that is
    // entirely black.
    int best = 0;
    // Points become pixels here: an area starting at x = 70 and 10 wide covers pixels 140 to 159
    // at scale 2. QRect's right() and bottom() are the last pixels inside, hence the <= in the
    // loops.
    const QRect px = QRectF(area.topLeft() * scale, area.size() * scale).toRect();
    for (int y = px.top(); y <= px.bottom(); ++y)
        for (int x = px.left(); x <= px.right(); ++x)
            if (image.rect().contains(x, y)) best = std::max(best, qGray(image.pixel(x, y)));
    return best;
}

}  // namespace

TEST(Palettes, ExactColours) {
    struct Case {
        const char* name;
        QColor colour;
        int r, g, b;
        double alpha;
    };
    const Case cases[] = {
        {"Ink.primary", Ink::primary(), 255, 255, 255, 1},
        {"Ink.secondary", Ink::secondary(), 255, 255, 255, 0.58},
        {"Ink.tertiary", Ink::tertiary(), 255, 255, 255, 0.34},
        {"Ink.hairline", Ink::hairline(), 255, 255, 255, 0.09},
        {"Ink.thisChat", Ink::thisChat(), 0x34, 0xD3, 0x99, 1},
        {"Ink.newChat", Ink::newChat(), 0xA7, 0x8B, 0xFA, 1},
        {"Ink.warn", Ink::warn(), 0xFB, 0xBF, 0x24, 1},
        {"Ink.over", Ink::over(), 0xF8, 0x71, 0x71, 1},
        {"Ink.cold", Ink::cold(), 0x7D, 0xD3, 0xFC, 1},
        {"Win.canvas", Win::canvas(), 14, 14, 16, 1},
        {"Win.sidebar", Win::sidebar(), 7, 7, 8, 1},
        {"Win.card", Win::card(), 23, 23, 26, 1},
        {"Win.cardHi", Win::cardHi(), 31, 31, 35, 1},
        {"Win.stroke", Win::stroke(), 255, 255, 255, 0.07},
        {"Theme.claude", Theme::claude(), 255, 159, 90, 1},
        {"Theme.codex", Theme::codex(), 100, 210, 255, 1},
    };
    for (const auto& c : cases) {
        // red() and its siblings also answer for colours stored as HSV or another model, so the
        // storage model is checked separately.
        EXPECT_EQ(c.colour.spec(), QColor::Rgb) << c.name;
        EXPECT_EQ(c.colour.red(), c.r) << c.name;
        EXPECT_EQ(c.colour.green(), c.g) << c.name;
        EXPECT_EQ(c.colour.blue(), c.b) << c.name;
        // Half of one 8-bit step, about 0.002, which absorbs rounding when the fraction is stored
        // but still tells 0.07 from 0.09.
        EXPECT_NEAR(c.colour.alphaF(), c.alpha, 0.5 / 255) << c.name;
    }
}

TEST(AppLook, TheBundledFontIsLoadedWithTheWeightsTheViewsUse) {
    // QFontInfo reports the font that was actually matched. Asking the QFont itself would only
    // repeat the requested family, even if the system had substituted another.
    EXPECT_EQ(QFontInfo(Style::font(13)).family(), "Inter");
    const QStringList styles = QFontDatabase::styles("Inter");
    for (const char* s : {"Light", "Regular", "Medium", "Semi Bold", "Bold"})
        EXPECT_TRUE(styles.contains(s)) << s << " in " << styles.join(", ").toStdString();
    // A light figure is really drawn light, not in the regular face.
    EXPECT_LT(QFontMetricsF(Style::font(100, QFont::Light)).horizontalAdvance("0000"),
              QFontMetricsF(Style::font(100)).horizontalAdvance("0000"));
}

// Damping below 1 lets a spring pass its target and swing back; at 1 or above it creeps up to the
// target from one side. The cases cover both sides and the boundary itself.
TEST(Springs, SettleAtTheTargetAndOvershootOnlyWhenUnderdamped) {
    struct Case {
        qreal response, damping;
        bool overshoots;
    };
    for (const Case& c : {Case{0.25, 0.7, true}, Case{0.5, 0.86, true}, Case{0.5, 1.0, false}, Case{0.5, 1.5, false}}) {
        EXPECT_EQ(Style::spring(0, c.response, c.damping), 0);
        qreal peak = 0, previous = 0;
        bool monotonic = true;
        const qreal settle = Style::springSettleTime(c.response, c.damping);
        // Samples the curve at 200 even steps up to the settle time, so the last sample, left in
        // `previous`, is the value at that time.
        for (int i = 1; i <= 200; ++i) {
            const qreal v = Style::spring(settle * i / 200, c.response, c.damping);
            peak = std::max(peak, v);
            // The tiny allowance keeps rounding noise on the flat end of the curve from counting
            // as a step backwards.
            monotonic = monotonic && v >= previous - 1e-9;
            previous = v;
        }
        EXPECT_NEAR(previous, 1, 1e-3) << c.response << "/" << c.damping;
        // A textbook spring with damping 0.86 passes its target by only about half a percent, to
        // roughly 1.005. The limit of 1.0005 is low enough to catch that and high enough to ignore
        // rounding.
        EXPECT_EQ(peak > 1.0005, c.overshoots) << c.response << "/" << c.damping;
        EXPECT_EQ(monotonic, !c.overshoots) << c.response << "/" << c.damping;
    }
    SpringAnimation a(0.25, 0.7);
    // The settle time is in seconds and Qt durations are whole milliseconds, so the animation runs
    // just long enough for the curve to come to rest.
    EXPECT_EQ(a.duration(), qRound(Style::springSettleTime(0.25, 0.7) * 1000));
}

TEST(Eyebrow, ShowsOneUpperCaseLineInItsColourAndEndsLongTextWithAnEllipsis) {
    Eyebrow e("Total cost");
    EXPECT_EQ(e.text(), "TOTAL COST");
    EXPECT_EQ(e.color(), Ink::tertiary());
    EXPECT_NEAR(e.font().pointSizeF(), Style::font(9).pointSizeF(), 1e-9);
    EXPECT_EQ(e.font().weight(), QFont::DemiBold);
    // Qt keeps letter spacing in 64ths, so 0.9 cannot be stored exactly and one such step is
    // allowed.
    EXPECT_NEAR(e.font().letterSpacing(), 0.9, 1.0 / 64);
    EXPECT_EQ(e.font().letterSpacingType(), QFont::AbsoluteSpacing);
    Eyebrow warn("over budget", Ink::over());
    EXPECT_EQ(warn.text(), "OVER BUDGET");

    Backdrop bg;
    auto* row = new QHBoxLayout(&bg);
    row->setContentsMargins(0, 0, 0, 0);
    auto* longOne = new Eyebrow("a caption far too long for the space it is given", Ink::primary());
    // The layout hands the caption to `bg`, which deletes it with itself; this is why the widgets
    // created with new in these tests are not deleted by hand.
    row->addWidget(longOne);
    // The height comes from the short caption above, so the long one gets room for a single line
    // and would have to be clipped if it wrapped.
    const QImage narrow = render(&bg, QSize(80, e.sizeHint().height()));
    AppTestSupport::save(narrow, "eyebrow-narrow");
    EXPECT_EQ(longOne->width(), 80) << "a long caption can be squeezed";
    EXPECT_LE(longOne->height(), longOne->sizeHint().height()) << "one line";
    // Only the last 10 points are searched. Bright pixels there mean that something is drawn right
    // up to the edge, where a caption that simply stopped early would leave black.
    EXPECT_GT(brightest(narrow, QRectF(70, 0, 10, longOne->height())), 100) << "the ellipsis is drawn at the end";
}

TEST(Figure, ShowsTheFormattedAmountInTheEmphasisColourAndShrinksBeforeItTruncates) {
    Figure none(std::nullopt, 28, true);
    // Compared with the formatter's own output, so the test holds whatever text stands for a
    // missing amount.
    EXPECT_EQ(none.text().toStdString(), RozuVadi::Format::usd(std::nullopt));
    EXPECT_EQ(none.font().weight(), QFont::Light);
    Figure amount(12.5, 28, false);
    EXPECT_EQ(amount.text(), "$12.50");
    EXPECT_EQ(amount.color(), Ink::tertiary());
    EXPECT_EQ(none.color(), Ink::primary());

    // Monospaced digits: every amount of the same shape has the same width.
    Figure ones(11.11, 28, true), eights(88.88, 28, true);
    // In proportional digits a 1 is usually narrower than an 8, so these two amounts would differ
    // in width and a changing figure would jitter.
    EXPECT_EQ(ones.sizeHint(), eights.sizeHint());

    for (bool emphasis : {true, false}) {
        Backdrop bg;
        auto* row = new QHBoxLayout(&bg);
        row->setContentsMargins(0, 0, 0, 0);
        auto* f = new Figure(88.88, 28, emphasis);
        row->addWidget(f);
        const QImage image = render(&bg, f->sizeHint());
        AppTestSupport::save(image, emphasis ? "figure-emphasis" : "figure-plain");
        // The core of a digit's stroke reaches the full ink colour, so the brightest pixel gives
        // it away despite softened edges: 255 with emphasis, and about 87 without, from 0.34 *
        // 255.
        const int expected = qGray(overBlack(QColor(255, 255, 255), emphasis ? 1.0 : 0.34).rgb());
        EXPECT_NEAR(brightest(image, QRectF(QPointF(0, 0), QSizeF(f->sizeHint()))), expected, 8) << emphasis;
    }

    struct Width {
        qreal fraction;
        qreal scale;
    };
    Figure big(123456789.0, 28, true);
    const int ideal = big.sizeHint().width();
    // The scale follows the width down to a floor of 0.6. At 0.8 of the ideal width the text is
    // drawn at 0.8, while at 0.3 it stays at 0.6 and no longer fits. Extra width, as at 1.2, does
    // not enlarge it.
    for (const Width& w : {Width{1.2, 1}, Width{1, 1}, Width{0.8, 0.8}, Width{0.6, 0.6}, Width{0.3, 0.6}}) {
        big.resize(qRound(ideal * w.fraction), big.sizeHint().height());
        EXPECT_NEAR(big.fittedScale(), w.scale, 0.02) << w.fraction;
    }
    // Had the minimum width stopped at the 0.6 scale, a layout could not squeeze the figure any
    // further. Less than half the ideal width shows that it can.
    EXPECT_LT(big.minimumSizeHint().width(), ideal / 2) << "it may be squeezed past its smallest size and truncated";
}

TEST(Figure, ChangedDigitsRollOnScreenAndChangeAtOnceOffScreen) {
    Figure hidden(std::nullopt, 20, true);
    // This figure has not been shown, so the new amount has to be in place as soon as the call
    // returns, with no animation object created.
    hidden.setValue(3.5);
    EXPECT_EQ(hidden.text(), "$3.50");
    EXPECT_EQ(hidden.transition(), nullptr) << "nothing animates while not on screen";

    Backdrop bg;
    auto* row = new QHBoxLayout(&bg);
    auto* f = new Figure(std::nullopt, 20, true);
    row->addWidget(f);
    bg.resize(200, 40);
    // Has to come before the value changes, because a figure that is not on screen takes its new
    // amount without a transition.
    bg.show();
    f->setValue(1.25);  // from no value, like a change from 0
    ASSERT_NE(f->transition(), nullptr);
    EXPECT_EQ(f->transition()->state(), QAbstractAnimation::Running);
    EXPECT_DOUBLE_EQ(f->transition()->response(), 0.5);
    EXPECT_DOUBLE_EQ(f->transition()->dampingFraction(), 0.86);
    AppTestSupport::save(render(&bg), "figure-mid-transition");
    // Moving a Qt animation to its full duration finishes it at once, so no event loop has to run
    // and the state can be read on the next line.
    f->transition()->setCurrentTime(f->transition()->duration());
    EXPECT_EQ(f->transition()->state(), QAbstractAnimation::Stopped);
    f->setValue(1.25);
    EXPECT_EQ(f->transition()->state(), QAbstractAnimation::Stopped) << "the same amount does not animate";

    // The flag is set on the parent, not on the figure. The transition is already stopped here, so
    // the next check proves that the new amount did not start it again, although the window is
    // still on screen.
    Style::setSnapshot(&bg, true);
    f->setValue(9.75);
    EXPECT_EQ(f->transition()->state(), QAbstractAnimation::Stopped) << "offscreen renders show the final digits";
    Style::setSnapshot(&bg, false);
}

TEST(PillButton, StylesSizesAndColours) {
    struct Case {
        PillButton::Style style;
        QFont::Weight weight;
        qreal padding;
        QColor background;  // over black; black when none
        QColor text;
    };
    // Backgrounds are given as they appear over black: the secondary style's white at 0.11 is
    // expected as 28 in each channel, from 0.11 * 255 = 28.05.
    const Case cases[] = {
        {PillButton::Style::primary, QFont::DemiBold, 14, QColor(255, 255, 255), QColor(0, 0, 0)},
        {PillButton::Style::secondary, QFont::Medium, 14, overBlack(Qt::white, 0.11), Ink::primary()},
        {PillButton::Style::quiet, QFont::Medium, 4, QColor(0, 0, 0), Ink::secondary()},
    };
    for (const auto& c : cases) {
        const std::string what = "style " + std::to_string(int(c.style));
        Backdrop bg;
        auto* row = new QHBoxLayout(&bg);
        row->setContentsMargins(0, 0, 0, 0);
        auto* b = new PillButton("Allow", c.style);
        row->addWidget(b);
        const QFont f = Style::font(12, c.weight);
        const QFontMetricsF m(f);
        // The expected size is worked out from the font's own metrics, so it holds for whatever
        // height the font has. The 12 added to the height is the same for each style; only the
        // side padding differs.
        EXPECT_EQ(b->sizeHint(), QSize(qCeil(m.horizontalAdvance("Allow") + 2 * c.padding), qCeil(m.height() + 12)))
            << what;
        // Drawn at exactly its preferred size, so the probe points below can be worked out from
        // the height. The first stands just past the rounded left end and only 3 points down. The
        // quiet style's padding is just 4, so there it is the small y that keeps the probe clear
        // of the letters.
        const QImage image = render(&bg, b->sizeHint());
        AppTestSupport::save(image, QString("pill-%1").arg(int(c.style)));
        // Inside the capsule, left of the text: the background.
        expectNear(pixelAt(image, {b->height() / 2.0 + 0.5, 3}), c.background, 3, what);
        // Outside the capsule, at the corner: nothing.
        expectNear(pixelAt(image, {0.5, 0.5}), Qt::black, 3, what);
    }
}

TEST(PillButton, ClicksAnywhereInTheCapsuleActUnlessDisabled) {
    int clicks = 0;
    Backdrop bg;
    auto* row = new QHBoxLayout(&bg);
    auto* quiet = new PillButton("Dismiss", PillButton::Style::quiet, false, [&] { ++clicks; });
    // Adds 100 where the other button adds 1, so the total tells which of them acted.
    auto* off = new PillButton("Deny", PillButton::Style::primary, true, [&] { clicks += 100; });
    row->addWidget(quiet);
    row->addWidget(off);
    // Showing the window also activates its layout, so the click positions below are taken from
    // final sizes.
    bg.show();
    // x = 2 falls within the quiet style's side padding of 4, beside the text, where no background
    // is drawn to mark the button.
    QTest::mouseClick(quiet, Qt::LeftButton, {}, QPoint(2, quiet->height() / 2));
    EXPECT_EQ(clicks, 1) << "the quiet button's padding takes clicks";
    QTest::mouseClick(off, Qt::LeftButton, {}, off->rect().center());
    EXPECT_EQ(clicks, 1) << "a disabled button does not act";

    Backdrop black;
    auto* r2 = new QHBoxLayout(&black);
    r2->setContentsMargins(0, 0, 0, 0);
    auto* disabled = new PillButton("Deny", PillButton::Style::primary, true);
    r2->addWidget(disabled);
    const QImage image = render(&black, disabled->sizeHint());
    // White at 0.4 over black is 102 in each channel, so the fading is measured on the primary
    // style's otherwise solid white.
    expectNear(pixelAt(image, {disabled->height() / 2.0 + 0.5, 3}), overBlack(Qt::white, 0.4), 3, "drawn at 0.4");
}

TEST(PressStyle, APressedButtonShrinksAndFadesWithASpring) {
    PillButton b("Approve", PillButton::Style::primary);
    PressStyle* press = b.pressStyle();
    EXPECT_EQ(press->scale(), 1);
    EXPECT_EQ(press->opacity(), 1);
    // Emitting the signal drives the press effect without any mouse event, which works for a
    // button that is not shown.
    Q_EMIT b.pressed();  // not on screen: the change is immediate
    EXPECT_DOUBLE_EQ(press->scale(), 0.96);
    EXPECT_DOUBLE_EQ(press->opacity(), 0.85);
    Q_EMIT b.released();
    EXPECT_DOUBLE_EQ(press->scale(), 1);

    b.show();
    // Now that the button is on screen, the same press goes through a spring, and the end values
    // are reached only when the animation finishes.
    QTest::mousePress(&b, Qt::LeftButton, {}, b.rect().center());
    EXPECT_EQ(press->animation()->state(), QAbstractAnimation::Running);
    EXPECT_DOUBLE_EQ(press->animation()->response(), 0.25);
    EXPECT_DOUBLE_EQ(press->animation()->dampingFraction(), 0.7);
    press->animation()->setCurrentTime(press->animation()->duration());
    EXPECT_NEAR(press->scale(), 0.96, 1e-9);
    // The release starts the animation again towards the resting state, so it has to be moved to
    // its end a second time before the opacity is read.
    QTest::mouseRelease(&b, Qt::LeftButton, {}, b.rect().center());
    press->animation()->setCurrentTime(press->animation()->duration());
    EXPECT_NEAR(press->opacity(), 1, 1e-9);
}

TEST(PulseDot, TheRingRestsAsAHaloAndGrowsAndFadesThreeTimesOnScreen) {
    const QColor c = Ink::thisChat();
    Backdrop bg;
    auto* row = new QHBoxLayout(&bg);
    // Margins of 20 on each side plus the 6-point dot make up the 46-point image, so the layout
    // has no spare room to stretch the dot.
    row->setContentsMargins(20, 20, 20, 20);
    auto* dot = new PulseDot(c);
    row->addWidget(dot);
    const QImage image = render(&bg, QSize(46, 46));
    AppTestSupport::save(image, "pulsedot-rest");
    EXPECT_EQ(dot->size(), QSize(6, 6));
    // The rectangle is converted to QRectF first because QRect::center() rounds to whole points: a
    // dot at 20 with width 6 would give 22 instead of 23.
    const QPointF centre = QRectF(dot->geometry()).center();
    expectNear(pixelAt(image, centre), c, 3, "the dot");
    // The ring at rest: 4 pt wide around the 6 pt dot, reaching 5 pt out, at 0.6.
    expectNear(pixelAt(image, centre + QPointF(4.2, 0)), overBlack(c, 0.6), 12, "the halo");
    expectNear(pixelAt(image, centre + QPointF(7, 0)), Qt::black, 3, "beyond the halo");

    struct Case {
        bool reduceMotion;
        bool pulses;
    };
    for (const Case& k : {Case{false, true}, Case{true, false}}) {
        // Set before the dot is created and shown, so that its choice whether to pulse already
        // sees the setting.
        Style::setReduceMotion(k.reduceMotion);
        Backdrop screen;
        auto* r = new QHBoxLayout(&screen);
        auto* d = new PulseDot(c);
        r->addWidget(d);
        screen.show();
        EXPECT_EQ(d->animation()->state() == QAbstractAnimation::Running, k.pulses) << k.reduceMotion;
        EXPECT_EQ(d->animation()->loopCount(), 3);
        EXPECT_EQ(d->animation()->duration(), 1400);
        if (k.pulses) {
            // The total covers all loops, 3 * 1400 = 4200 ms, where duration() is one pulse only.
            d->animation()->setCurrentTime(d->animation()->totalDuration());
            EXPECT_EQ(d->phase(), 1) << "after three pulses the ring stays gone";
            const QImage after = render(&screen, screen.size());
            expectNear(pixelAt(after, QRectF(d->geometry()).center() + QPointF(4.2, 0)), Qt::black, 3, "no ring");
            // Hiding rewinds the phase to 0, the resting halo. Without that, a dot shown again
            // would start from the vanished ring.
            screen.hide();
            EXPECT_EQ(d->phase(), 0);
            screen.show();
            EXPECT_EQ(d->animation()->state(), QAbstractAnimation::Running) << "pulses again when shown anew";
        } else {
            EXPECT_EQ(d->phase(), 0) << "a steady halo";
        }
    }
    // Later tests in the same process expect pulses to run, so the setting must not leak out of
    // this one.
    Style::setReduceMotion(false);
}

TEST(PulseDot, FollowsTheDesktopsReduceMotionWhileOnScreen) {
    // A bus of its own keeps the test away from the settings of the desktop it runs on. Two
    // connections in this one process play the application and the portal.
    PrivateBus bus;
    if (!bus.start()) GTEST_SKIP() << "no dbus-daemon";
    QDBusConnection app = QDBusConnection::connectToBus(bus.address(), "reduce-motion-app");
    QDBusConnection portal = QDBusConnection::connectToBus(bus.address(), "reduce-motion-portal");
    // The portal's side takes the service name that desktop portals use, so its signals come from
    // the sender an application expects.
    ASSERT_TRUE(portal.registerService("org.freedesktop.portal.Desktop"));
    Style::watchReduceMotion(app);

    Backdrop screen;
    auto* row = new QHBoxLayout(&screen);
    auto* dot = new PulseDot(Ink::thisChat());
    row->addWidget(dot);
    screen.show();
    // Stops the test here if the dot is not pulsing, because the checks below are about a running
    // pulse being stopped and started again.
    ASSERT_EQ(dot->animation()->state(), QAbstractAnimation::Running);

    // The portal announces each change of the desktop's setting.
    auto announce = [&](const char* ns, const char* key, const QVariant& value) {
        QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                    "org.freedesktop.portal.Settings", "SettingChanged");
        // The signal's third argument is a D-Bus variant. Without the QDBusVariant wrapper the
        // value would travel as a bare boolean or double and the signal would have another
        // signature.
        m << QString(ns) << QString(key) << QVariant::fromValue(QDBusVariant(value));
        portal.send(m);
    };
    struct Case {
        const char* ns;
        const char* key;
        QVariant value;
        bool reduce;
    };
    // The two desktops say it differently: GNOME has a switch that is false when animations are
    // off, KDE a factor on durations that is 0 when there are none. The expected results
    // alternate, starting from motion allowed, so each announcement has to cause a real change.
    for (const Case& k : {Case{"org.gnome.desktop.interface", "enable-animations", false, true},
                          Case{"org.gnome.desktop.interface", "enable-animations", true, false},
                          Case{"org.kde.kdeglobals.KDE", "AnimationDurationFactor", 0.0, true},
                          Case{"org.kde.kdeglobals.KDE", "AnimationDurationFactor", 1.0, false}}) {
        announce(k.ns, k.key, k.value);
        // The signal arrives through a socket, so the event loop has to run for it to be
        // delivered. The wait ends as soon as the setting matches, or after five seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return Style::reduceMotion() == k.reduce; }, 5000)) << k.key;
        if (k.reduce) {
            EXPECT_EQ(dot->animation()->state(), QAbstractAnimation::Stopped) << "the pulse stops";
            EXPECT_EQ(dot->phase(), 0) << "a steady halo";
        } else {
            EXPECT_EQ(dot->animation()->state(), QAbstractAnimation::Running) << "the halo pulses away";
        }
    }
    Style::setReduceMotion(false);
    // Qt keeps a named connection open until it is disconnected by name; letting the local objects
    // go out of scope would not close it.
    QDBusConnection::disconnectFromBus("reduce-motion-app");
    QDBusConnection::disconnectFromBus("reduce-motion-portal");
}

TEST(Card, PadsItsContentOnARoundedCardWithABorder) {
    Backdrop bg;
    auto* col = new QVBoxLayout(&bg);
    col->setContentsMargins(0, 0, 0, 0);
    auto* content = new QLabel("Content");
    auto* card = new Card(content);
    col->addWidget(card);
    col->addWidget(new Card(new QLabel("Tight"), 14));
    const QImage image = render(&bg, QSize(300, 160));
    AppTestSupport::save(image, "cards");
    EXPECT_EQ(card->padding(), 18);
    EXPECT_EQ(card->width(), 300) << "stretched to the offered width";
    // The position is relative to the card, so it equals the padding. The width below loses the
    // padding on both sides: 300 - 36 = 264.
    EXPECT_EQ(content->geometry().topLeft(), QPoint(18, 18));
    EXPECT_EQ(content->width(), 300 - 36);
    expectNear(pixelAt(image, {150, 10}), Win::card(), 2, "fill");
    expectNear(pixelAt(image, {0.5, 0.5}), Qt::black, 2, "outside the rounded corner");
    // Probed halfway down the left edge, clear of the rounded corners, where the outermost pixel
    // belongs to the border.
    const QColor edge = pixelAt(image, {0.25, card->height() / 2.0});
    EXPECT_GT(edge.red(), Win::card().red()) << "the border is lighter than the fill";
}

TEST(ScreenTitle, TheSubtitleLineAppearsOnlyWhenGiven) {
    ScreenTitle plain("Spend");
    ScreenTitle both("Spend", QString("What your agents cost"));
    // isHidden() tells a label that was hidden itself from one that merely waits for its window.
    // isVisible() would be false for both, since neither title is shown.
    EXPECT_TRUE(plain.subtitleLabel()->isHidden());
    EXPECT_FALSE(both.subtitleLabel()->isHidden());
    EXPECT_EQ(plain.titleLabel()->font().weight(), QFont::Bold);
    EXPECT_EQ(plain.titleLabel()->palette().color(QPalette::WindowText), Ink::primary());
    EXPECT_EQ(both.subtitleLabel()->palette().color(QPalette::WindowText), Ink::secondary());
    const int titleHeight = plain.titleLabel()->sizeHint().height();
    EXPECT_EQ(plain.sizeHint().height(), titleHeight);
    // The 3 is the gap between the two lines. The title without a subtitle has neither that gap
    // nor an empty line below it, as the check before this one shows.
    EXPECT_EQ(both.sizeHint().height(), titleHeight + 3 + both.subtitleLabel()->sizeHint().height());
    Backdrop bg(Win::canvas());
    auto* col = new QVBoxLayout(&bg);
    col->addWidget(new ScreenTitle("Spend", QString("What your agents cost, by day, agent and model")));
    col->addWidget(new ScreenTitle("Sessions"));
    AppTestSupport::save(render(&bg, QSize(360, 140)), "screen-titles");
}

TEST(WideButton, FullWidthThirtyFourHighWithItsSymbolAndTitle) {
    int clicks = 0;
    Backdrop bg;
    auto* col = new QVBoxLayout(&bg);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    auto* primary = new WideButton("Open log", "doc.on.doc", true, [&] { ++clicks; });
    auto* plain = new WideButton("Open prices folder", "folder", false);
    col->addWidget(primary);
    col->addWidget(plain);
    // The height of 76 is two buttons of 34 and the spacing of 8, so the second one starts at y =
    // 42.
    const QImage image = render(&bg, QSize(240, 76));
    AppTestSupport::save(image, "wide-buttons");
    EXPECT_EQ(primary->geometry(), QRect(0, 0, 240, 34));
    EXPECT_EQ(plain->height(), 34);
    expectNear(pixelAt(image, {6, 17}), QColor(255, 255, 255), 2, "primary background");
    expectNear(pixelAt(image, {6, 42 + 17}), overBlack(Qt::white, 0.07), 2, "plain background");
    expectNear(pixelAt(image, {0.5, 0.5}), Qt::black, 2, "rounded corner");
    // The symbol sits left of the title, 8 apart, the pair centred.
    const qreal title = QFontMetricsF(Style::font(13, QFont::DemiBold)).horizontalAdvance("Open log");
    // The symbol is 12 wide, so symbol, gap and title together are 20 + title wide, and half of
    // that is taken off the centre of the 240-point button.
    const qreal iconLeft = 120 - (12 + 8 + title) / 2;
    int darkest = 255;
    // Steps of half a point visit each pixel of the 12-point square, which spans 11 to 23 and is
    // centred on the button's middle at 17. The darkest one is enough, as a symbol leaves much of
    // its square white.
    for (qreal x = iconLeft; x < iconLeft + 12; x += 0.5)
        for (qreal y = 11; y < 23; y += 0.5) darkest = std::min(darkest, qGray(pixelAt(image, {x, y}).rgb()));
    EXPECT_LT(darkest, 60) << "a black symbol on the primary button";

    // Pressed, like every other button: shrunk to 0.96 about its centre and drawn at 0.85.
    Q_EMIT primary->pressed();
    // The window has not been shown yet, so the press takes full effect at once and the next image
    // already has the shrunk button.
    EXPECT_DOUBLE_EQ(primary->pressStyle()->scale(), 0.96);
    const QImage pressed = render(&bg, QSize(240, 76));
    AppTestSupport::save(pressed, "wide-buttons-pressed");
    expectNear(pixelAt(pressed, {6, 17}), overBlack(Qt::white, 0.85), 3, "pressed background");
    // Shrinking 240 points to 0.96 takes 4.8 off each side. x = 2 is now outside the button, while
    // x = 6 in the check above is still just inside.
    expectNear(pixelAt(pressed, {2, 17}), Qt::black, 3, "the shrunk edge");
    Q_EMIT primary->released();

    bg.show();
    // Clicks close to the rounded corner, to show that the input area is not cut to the drawn
    // shape.
    QTest::mouseClick(primary, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(clicks, 1) << "the whole rectangle takes clicks";
}

TEST(Icons, EverySymbolDrawsAndUnknownNamesDrawNothing) {
    const QStringList names = Icons::names();
    for (const char* needed : {"doc.on.doc", "folder", "xmark", "checkmark", "chevron.right", "ellipsis"})
        EXPECT_TRUE(names.contains(needed)) << needed;
    for (const QString& name : names) {
        EXPECT_TRUE(Icons::has(name));
        const QImage image = Icons::pixmap(name, 16, Qt::white, 2).toImage();
        EXPECT_EQ(image.size(), QSize(32, 32));
        // Counts pixels that are more than half opaque. Asking for over 20 of the 1024 rules out a
        // symbol that loads but draws nothing, or no more than a speck.
        int inked = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) inked += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(inked, 20) << name.toStdString();
    }
    EXPECT_FALSE(Icons::has("no.such.symbol"));
    // A name shaped like a relative path must be unknown as well, so that only the symbols' own
    // names are accepted.
    EXPECT_FALSE(Icons::has("../fonts/Inter-Bold"));
    const QImage none = Icons::pixmap("no.such.symbol", 16, Qt::white).toImage();
    EXPECT_EQ(qAlpha(none.pixel(16, 16)), 0);
}

TEST(Snapshot, TheFlagIsOffUnlessAnAncestorCarriesIt) {
    QWidget root;
    auto* middle = new QWidget(&root);
    // Two levels below the root, so the lookup has to climb past a parent that does not carry the
    // flag itself.
    auto* leaf = new QWidget(middle);
    EXPECT_FALSE(Style::isSnapshot(leaf));
    Style::setSnapshot(&root, true);
    EXPECT_TRUE(Style::isSnapshot(leaf));
    Style::setSnapshot(&root, false);
    EXPECT_FALSE(Style::isSnapshot(leaf));
}

// Only the image size is checked, 360 by 420 points at two pixels each; how the controls look
// together is left to whoever opens the saved picture.
TEST(Controls, Gallery) {
    // Every control together, for looking at.
    Backdrop bg(Win::canvas());
    auto* col = new QVBoxLayout(&bg);
    col->setContentsMargins(24, 24, 24, 24);
    col->setSpacing(12);
    col->addWidget(new ScreenTitle("Spend", QString("What your agents cost")));
    auto* inner = new QWidget;
    auto* cardCol = new QVBoxLayout(inner);
    cardCol->setContentsMargins(0, 0, 0, 0);
    cardCol->setSpacing(4);
    cardCol->addWidget(new Eyebrow("Total cost"));
    cardCol->addWidget(new Figure(1234.5, 28, true));
    auto* dots = new QHBoxLayout;
    dots->setSpacing(14);
    for (QColor c : {Ink::thisChat(), Ink::warn(), Ink::over(), Theme::claude()}) dots->addWidget(new PulseDot(c));
    // Takes up the spare width, so the dots stay together at the left instead of spreading across
    // the card.
    dots->addStretch();
    cardCol->addLayout(dots);
    col->addWidget(new Card(inner));
    auto* pills = new QHBoxLayout;
    pills->addWidget(new PillButton("Allow", PillButton::Style::primary));
    pills->addWidget(new PillButton("Always allow", PillButton::Style::secondary));
    pills->addWidget(new PillButton("Deny", PillButton::Style::quiet));
    pills->addWidget(new PillButton("Off", PillButton::Style::primary, true));
    pills->addStretch();
    col->addLayout(pills);
    col->addWidget(new WideButton("Copy status line setting", "doc.on.doc", false));
    col->addWidget(new WideButton("Open log", "folder", true));
    col->addStretch();
    render(&bg, QSize(360, 420));  // lays out; the dots' rings find their place
    const QImage image = render(&bg, QSize(360, 420));
    AppTestSupport::save(image, "controls-gallery");
    EXPECT_EQ(image.size(), QSize(720, 840));
}
