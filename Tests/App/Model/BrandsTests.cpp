// The product catalogue, install detection through markers and desktop files,
// the logo search order and its cache, and the mark view.
#include <gtest/gtest.h>

#include <fstream>

#include <QImageWriter>
#include <QPainter>

#include "AppTestSupport.hpp"
#include "Controls/BrandMark.hpp"
#include "Model/Brands.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;
using RozuVadi::Agent;
namespace fs = std::filesystem;

namespace {

// A fresh home (and XDG data folder) for one test; the run's home comes back after.
class FreshHome {
public:
    // The old home and data folder are read here, before the body replaces them, so the destructor
    // can put them back.
    FreshHome() : previous_(RozuVadi::AppPaths::home()), oldData_(qgetenv("XDG_DATA_HOME")) {
        RozuVadi::AppPaths::setHomeForTesting(dir_.path());
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((dir_.path() / ".local/share").string()));
        // The logo cache lasts as long as the process, so an answer from an earlier test would
        // otherwise be returned for this home.
        Brand::clearLogoCacheForTesting();
    }
    // The body runs before the members are destroyed, so the paths point away from the temporary
    // folder before that folder goes.
    ~FreshHome() {
        RozuVadi::AppPaths::setHomeForTesting(previous_);
        qputenv("XDG_DATA_HOME", oldData_);
        Brand::clearLogoCacheForTesting();
    }
    fs::path path() const { return dir_.path(); }
    fs::path logos() const { return RozuVadi::AppPaths::support() / "logos"; }
    fs::path applications() const { return dir_.path() / ".local/share/applications"; }

    void write(const fs::path& file, const std::string& bytes) const {
        fs::create_directories(file.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the bytes can be
        // read as soon as this returns. An existing file is replaced, which the tests use to
        // change one desktop file step by step.
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // A solid image of the given size and colour.
    void image(const fs::path& file, QSize size, QColor colour) const {
        fs::create_directories(file.parent_path());
        QImage img(size, QImage::Format_ARGB32);
        // A new QImage of a given size has undefined pixels until it is filled.
        img.fill(colour);
        ASSERT_TRUE(img.save(QString::fromStdString(file.string()), "PNG"));
    }

private:
    TestSupport::TempDir dir_;
    fs::path previous_;
    QByteArray oldData_;
};

QColor centre(const QImage& img) { return img.pixelColor(img.width() / 2, img.height() / 2); }

}  // namespace

TEST(Brand, CatalogueHasTenRowsInOrderAndOneRowPerAgent) {
    std::vector<std::string> ids, monograms;
    for (const auto& b : Brand::all()) {
        ids.push_back(b.id);
        monograms.push_back(b.monogram);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "opencode", "cursor", "grok", "antigravity", "gemini",
                                             "windsurf", "kiro", "amp"}));
    EXPECT_EQ(monograms, (std::vector<std::string>{"C", "Cx", "oc", "Cu", "G", "A", "Ge", "W", "K", "Am"}));
    // The first three rows must follow the order of allCases, and the count shows that no other
    // row claims the same agent.
    for (std::size_t i = 0; i < 3; ++i) {
        const Agent a = RozuVadi::AgentInfo::allCases[i];
        EXPECT_EQ(Brand::forAgent(a), Brand::all()[i]);
        EXPECT_EQ(std::count_if(Brand::all().begin(), Brand::all().end(), [a](const Brand& b) { return b.tracked == a; }),
                  1);
    }
    EXPECT_EQ(Brand::all()[1].bundleIDs, (std::vector<std::string>{"com.openai.codex", "com.openai.chat"}));
    EXPECT_EQ(Brand::all()[1].name, "Codex");
    Brand changed = Brand::all()[1];
    changed.monogram = "X";
    EXPECT_NE(changed, Brand::all()[1]) << "equal only when every field is";
}

TEST(Brand, InstalledThroughAnApplicationOrAMarkerAndNeverCached) {
    FreshHome home;
    const Brand& codex = Brand::forAgent(Agent::codex);
    // Row 6 of the catalogue. It lists no application ids, so a marker is its one way to count as
    // installed.
    const Brand* gemini = &Brand::all()[6];
    EXPECT_FALSE(codex.isInstalled());
    EXPECT_FALSE(gemini->appURL()) << "no application ids";
    EXPECT_FALSE(gemini->isInstalled());

    // Desktop files that lie: no entry group, a link, a hidden entry, a missing program.
    home.write(home.applications() / "com.openai.codex.desktop", "just some text\n");
    EXPECT_FALSE(codex.appURL());
    home.write(home.applications() / "com.openai.codex.desktop", "[Desktop Entry]\nType=Link\nURL=x\n");
    EXPECT_FALSE(codex.appURL());
    home.write(home.applications() / "com.openai.codex.desktop",
               "[Desktop Entry]\nType=Application\nName=Codex\nTryExec=/no/such/program\n");
    EXPECT_FALSE(codex.appURL());
    home.write(home.applications() / "com.openai.chat.desktop",
               "[Desktop Entry]\nType=Application\nName=ChatGPT\nHidden=true\n");
    // Both ids now have a file and both fail: the first for its missing TryExec program, the
    // second because it is hidden.
    EXPECT_FALSE(codex.isInstalled());
    // The second id counts as well.
    home.write(home.applications() / "com.openai.chat.desktop",
               "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=/bin/true\nTryExec=/bin/true\n");
    ASSERT_TRUE(codex.appURL());
    // The first id's file is still there with its missing program, so a failing entry does not end
    // the search.
    EXPECT_EQ(codex.appURL()->filename(), "com.openai.chat.desktop");
    EXPECT_TRUE(codex.isInstalled());
    fs::remove(home.applications() / "com.openai.chat.desktop");
    EXPECT_FALSE(codex.isInstalled()) << "asked again on every read";

    fs::create_directories(home.path() / ".codex/sessions");
    // No usable desktop file is left at this point, so the marker folder alone decides.
    EXPECT_TRUE(codex.isInstalled());
    fs::create_directories(home.path() / ".gemini/tmp");
    EXPECT_TRUE(gemini->isInstalled()) << "a marker under ~";
}

TEST(Brand, LogoSearchOrderAndItsCache) {
    FreshHome home;
    const Brand& codex = Brand::forAgent(Agent::codex);
    const auto svg = std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)") +
                     R"(<rect width="10" height="10" fill="#00ff00"/></svg>)";
    // The icon is given as a full path into the test home, so no icon theme takes part.
    home.write(home.applications() / "com.openai.codex.desktop",
               "[Desktop Entry]\nType=Application\nName=Codex\nExec=/bin/true\nIcon=" +
                   (home.path() / "icon.png").string() + "\n");
    home.image(home.path() / "icon.png", {32, 32}, Qt::blue);

    // The cases build on each other, as each leaves its file in place. In the fourth, a broken
    // png, a broken pdf and the svg lie side by side, and green shows that both broken files were
    // passed over. Changing the order changes what is tested.
    struct Case {
        const char* what;
        std::function<void()> setUp;
        QColor expected;
    } cases[] = {
        {"the application icon", [] {}, Qt::blue},
        {"an svg over the icon", [&] { home.write(home.logos() / "codex.svg", svg); }, Qt::green},
        {"a pdf that does not load falls through", [&] { home.write(home.logos() / "codex.pdf", "%PDF-1.4 junk"); },
         Qt::green},
        {"a png that is not an image falls through", [&] { home.write(home.logos() / "codex.png", "not a png"); },
         Qt::green},
        {"a png wins", [&] { home.image(home.logos() / "codex.png", {40, 10}, Qt::red); }, Qt::red},
    };
    for (const auto& c : cases) {
        c.setUp();
        // Without this, the logo found for the previous case would be returned again.
        Brand::clearLogoCacheForTesting();
        QImage logo = codex.logo();
        ASSERT_FALSE(logo.isNull()) << c.what;
        EXPECT_EQ(logo.size(), QSize(128, 128)) << c.what << ": stretched square";
        EXPECT_EQ(logo.devicePixelRatio(), 2) << c.what;
        EXPECT_EQ(centre(logo), c.expected) << c.what;
        // A point near the corner tells stretching from fitting. The 40 x 10 png, fitted with its
        // shape kept, would be 128 x 32 in the middle rows, and this point would be clear.
        EXPECT_EQ(logo.pixelColor(2, 2), c.expected) << c.what << ": fills the square";
    }

    // A product without logo and application stays without one, even when a
    // file turns up later in this process.
    const Brand& kiro = Brand::all()[8];
    EXPECT_TRUE(kiro.logo().isNull());
    home.image(home.logos() / "kiro.png", {16, 16}, Qt::red);
    // An empty answer is cached like a found one, so the new png is not seen.
    EXPECT_TRUE(kiro.logo().isNull());
    // And a found logo is kept although the file is gone.
    fs::remove(home.logos() / "codex.png");
    // The cache was last cleared before the png was read. A new search would find the svg and give
    // green.
    EXPECT_EQ(centre(codex.logo()), QColor(Qt::red));
}

TEST(Brand, RasterizeStretchesIntoASharpSquare) {
    QImage wide(300, 100, QImage::Format_ARGB32);
    wide.fill(Qt::transparent);
    {
        // The painter lives in its own block so that it has finished with the image before
        // rasterize reads it.
        QPainter p(&wide);
        p.fillRect(0, 0, 150, 100, Qt::red);
        p.fillRect(150, 0, 150, 100, Qt::blue);
    }
    auto r = Brand::rasterize(wide);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), QSize(128, 128));
    EXPECT_EQ(r->deviceIndependentSize(), QSizeF(64, 64));
    // The two points lie in opposite corners. Halves of 150 pixels become halves of 64, so x 10 is
    // red and x 118 is blue. With the 3:1 shape kept, the picture would fill only about rows 43 to
    // 85 and both points would miss it.
    EXPECT_EQ(r->pixelColor(10, 120), QColor(Qt::red));
    EXPECT_EQ(r->pixelColor(118, 5), QColor(Qt::blue));
}

TEST(BrandMark, MonogramTileOrLogoAndTheDimmedForm) {
    FreshHome home;
    const Brand& codex = Brand::forAgent(Agent::codex);
    BrandMark mark(codex, 22);
    EXPECT_EQ(mark.sizeHint(), QSize(22, 22));
    EXPECT_EQ(mark.toolTip(), "Codex");
    QImage tile = AppTestSupport::render(&mark, {}, 2.0);
    AppTestSupport::save(tile, "brandmark-codex-22");
    // 22 points at a scale of 2 give 44 pixels a side.
    EXPECT_EQ(tile.size(), QSize(44, 44));
    // The padding is clear, the tile is dark grey, the monogram light.
    EXPECT_EQ(AppTestSupport::pixelAt(tile, {0.5, 11}).alpha(), 0);
    const QColor fill = AppTestSupport::pixelAt(tile, {4, 11});
    EXPECT_NEAR(fill.red(), 41, 3);
    EXPECT_EQ(fill.red(), fill.blue());
    // The fill is near 41, so pixels above 150 belong to the letters. Counting them avoids
    // depending on the exact shapes of a font.
    int bright = 0;
    for (int y = 0; y < tile.height(); ++y)
        for (int x = 0; x < tile.width(); ++x)
            if (tile.pixelColor(x, y).red() > 150) ++bright;
    EXPECT_GT(bright, 20) << "the letters";

    BrandMark big(codex, 64, true);
    QImage dimmed = AppTestSupport::render(&big, {}, 2.0);
    AppTestSupport::save(dimmed, "brandmark-codex-64-dimmed");
    const QColor dimFill = AppTestSupport::pixelAt(dimmed, {10, 32});
    // 255 x 0.45 is 114.75, so about 115 is expected; the dimming shows as transparency.
    EXPECT_NEAR(dimFill.alpha(), qRound(255 * 0.45), 3);

    // With a logo file, the logo is drawn, in grey when dimmed.
    home.image(home.logos() / "claude.png", {64, 64}, QColor(255, 159, 90));
    // The png has to exist before this mark is made. Had Claude's logo been asked for earlier in
    // the test, the empty answer would have been kept.
    BrandMark logo(Brand::forAgent(Agent::claudeCode), 32);
    QImage drawn = AppTestSupport::render(&logo, {}, 2.0);
    AppTestSupport::save(drawn, "brandmark-claude-logo");
    EXPECT_EQ(AppTestSupport::pixelAt(drawn, {16, 16}), QColor(255, 159, 90));
    // The same widget is switched over, so the change must show on the next drawing without a new
    // mark.
    logo.setDimmed(true);
    QImage grey = AppTestSupport::render(&logo, {}, 2.0);
    AppTestSupport::save(grey, "brandmark-claude-logo-dimmed");
    const QColor g = AppTestSupport::pixelAt(grey, {16, 16});
    EXPECT_EQ(g.red(), g.green());
    EXPECT_EQ(g.green(), g.blue());
    EXPECT_NEAR(g.alpha(), qRound(255 * 0.45), 2);
}
