/*
 * Checks a report of skills, MCP servers and plugins from its demo values through the table
 * widgets to the whole screen. A report reaches the screen through an ExtensionStore, either set
 * directly with setPreview or produced by a scan job that waits in a hand-run queue. Tests that
 * scan therefore need two steps before they look: run the queue, then drain the main thread.
 * Results are read back from child widgets found by type or object name, and from pixels of
 * rendered images. Small helpers at the top build skills and collect rows, names and cost cells,
 * and the keyboard tests add their own helpers near the end.
 */
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "AppModelTestSupport.hpp"
#include "AppTestSupport.hpp"
#include "KeyFocusTestSupport.hpp"
#include "Controls/Controls.hpp"
#include "Model/ExtensionStore.hpp"
#include "Window/ExtensionTables.hpp"
#include "Window/ExtensionsScreen.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/Models.hpp"
#include "RozuVadi/Pricing.hpp"
#include "Controls/Theme.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;
using namespace ModelTest;
using RozuVadi::ExtensionReport;
using RozuVadi::MCPInfo;
using RozuVadi::PluginInfo;
using RozuVadi::SkillInfo;

namespace {

// A store that never scans by itself: scans wait in a hand-run queue.
struct ScreenFixture {
    // The store shares this queue, so a test can count waiting jobs in `queue->jobs` and decide
    // when a scan finishes. Members are destroyed in reverse order, so the store goes before the
    // fixture's own handle on the queue.
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    std::unique_ptr<ExtensionStore> store;
    // Counts calls of the scanner itself, unlike the store's `scansStarted()`, which already reads
    // 1 while the first job still waits in the queue.
    int scans = 0;

    // Swaps out what a scan would take from the machine: there is no app model, the price file's
    // path does not exist, and the scanner returns the demo report. The scanner captures `this`,
    // so a fixture must stay where it was built for as long as its store can scan.
    ScreenFixture() {
        ExtensionStore::Options o;
        o.queue = queue;
        o.model = [] { return static_cast<AppModel*>(nullptr); };
        o.loadPricing = [] { return RozuVadi::PricingTable::load(fs::path("/nonexistent")); };
        o.scanner = [this](const auto&, std::int64_t, const auto&) {
            ++scans;
            return ExtensionReport::websiteDemo();
        };
        store = std::make_unique<ExtensionStore>(std::move(o));
    }
};

// The rows a table has made, top to bottom.
std::vector<RowHover*> madeRows(const QWidget* table) {
    // `qobject_cast` gives null for a null table or another widget type, and a shell may have no
    // `tableRows()`. All three cases end in an empty vector, so callers can pass `screen.table()`
    // without checking it first.
    auto* shell = qobject_cast<const TableShell*>(table);
    return shell && shell->tableRows() ? shell->tableRows()->madeRows() : std::vector<RowHover*>{};
}

// The names shown by a table's made rows, top to bottom.
QStringList rowNames(const QWidget* table) {
    // A row without a child called "name" is skipped. The result lines up index by index with
    // madeRows() only while each row has one, which the scrolling test relies on.
    QStringList out;
    for (auto* row : madeRows(table))
        if (auto* name = row->findChild<CellText*>(QStringLiteral("name"))) out << name->text();
    return out;
}

// Finds the cells of rows that exist as widgets at this moment. In a long table that is fewer than
// the report's records, so the count says something about the report only when the table is short
// or filtered down.
std::vector<const CostCell*> costCells(const QWidget* table) {
    std::vector<const CostCell*> out;
    for (auto* c : table->findChildren<CostCell*>()) out.push_back(c);
    return out;
}

// The id is joined from source and name here, once. A test that changes either field afterwards
// must set the id again if it matters, or it keeps the old text: `skill("x", 3, 1.0)` stays
// "Personal|x" after a rename. Description and last use are left at their defaults.
SkillInfo skill(const char* name, std::int64_t uses, double cost, std::int64_t loadTokens = 100) {
    SkillInfo s;
    s.name = name;
    s.source = "Personal";
    s.id = s.source + "|" + name;
    s.installed = true;
    s.uses = uses;
    s.cost = cost;
    s.loadTokens = loadTokens;
    return s;
}

}  // namespace

// MARK: - Demo report

TEST(ExtensionDemo, ValuesAsListed) {
    // A fixed moment lets the ages in the report be compared exactly, which the real clock would
    // not allow.
    const Time now = at("2026-03-10T12:00:00Z");
    const auto r = ExtensionReport::websiteDemo(now);
    EXPECT_EQ(r.days, 30);
    EXPECT_EQ(r.scannedSessions, 142);
    ASSERT_EQ(r.skills.size(), 8u);
    ASSERT_EQ(r.mcpServers.size(), 5u);
    ASSERT_EQ(r.plugins.size(), 3u);
    // The total is a sum of doubles such as 21.4 and 1.96, which binary cannot hold exactly, so it
    // is compared with a tiny tolerance.
    EXPECT_NEAR(r.totalCost(), 33.01, 1e-9);

    std::vector<std::string> skillNames, serverNames, pluginIds;
    for (const auto& s : r.skills) {
        skillNames.push_back(s.name);
        EXPECT_TRUE(s.installed);
        EXPECT_EQ(s.id, s.source + "|" + s.name);
    }
    for (const auto& m : r.mcpServers) {
        serverNames.push_back(m.name);
        EXPECT_TRUE(m.configured);
    }
    for (const auto& p : r.plugins) {
        pluginIds.push_back(p.id);
        EXPECT_TRUE(p.enabled);
    }
    // The order is part of the check: the lines below pick records by index, so `r.skills[1]` must
    // be webapp-testing and `r.mcpServers[4]` must be sentry.
    EXPECT_EQ(skillNames, (std::vector<std::string>{"pdf", "webapp-testing", "frontend-design", "shadcn",
                                                    "release-notes", "db-migrations", "docx", "brand-voice"}));
    EXPECT_EQ(serverNames, (std::vector<std::string>{"playwright", "github", "linear", "context7", "sentry"}));
    EXPECT_EQ(pluginIds, (std::vector<std::string>{"testing@acme", "linear@official", "context7@official"}));

    const auto& web = r.skills[1];
    EXPECT_EQ(web.source, "Plugin \u00B7 testing");
    EXPECT_EQ(web.description, "Drive the app in a browser and check what changed.");
    EXPECT_EQ(web.loadTokens, 6200);
    EXPECT_EQ(web.uses, 9);
    EXPECT_DOUBLE_EQ(web.cost, 1.96);
    // 43200 seconds are twelve hours, so with the fixed noon this is midnight of the same day. The
    // 518400 seconds of the next check are six days, which gives noon on 4 March.
    EXPECT_EQ(web.lastUsed, now - std::chrono::seconds(43200));
    EXPECT_EQ(r.skills[5].lastUsed, now - std::chrono::seconds(518400));
    // The last two skills, docx and brand-voice, have no last use at all, which is different from
    // a very old one.
    EXPECT_FALSE(r.skills[6].lastUsed);
    EXPECT_FALSE(r.skills[7].lastUsed);

    const auto& playwright = r.mcpServers[0];
    EXPECT_EQ(playwright.source, "User");
    EXPECT_EQ(playwright.transport, "stdio");
    EXPECT_EQ(playwright.uses, 412);
    EXPECT_EQ(playwright.tools, (std::set<std::string>{"browser_snapshot", "browser_click", "browser_navigate"}));
    EXPECT_EQ(playwright.resultTokens, 1'900'000);
    EXPECT_DOUBLE_EQ(playwright.cost, 21.4);
    const auto& sentry = r.mcpServers[4];
    EXPECT_EQ(sentry.source, "Project \u00B7 api");
    EXPECT_EQ(sentry.uses, 0);
    EXPECT_TRUE(sentry.tools.empty());
    EXPECT_FALSE(sentry.lastUsed);

    const auto& linear = r.plugins[1];
    EXPECT_EQ(linear.name, "linear");
    EXPECT_EQ(linear.marketplace, "official");
    EXPECT_EQ(linear.version, "2.0.1");
    EXPECT_TRUE(linear.skills.empty());
    EXPECT_EQ(linear.mcpServers, (std::vector<std::string>{"linear"}));
    EXPECT_EQ(linear.uses, 31);
    EXPECT_DOUBLE_EQ(linear.cost, 0.62);

    // A minute later: the same rows, every present time a minute later.
    auto later = ExtensionReport::websiteDemo(now + std::chrono::minutes(1));
    // Moves each time that is set back by the minute, then compares the whole lists. For
    // webapp-testing, one minute plus now minus twelve hours comes back to now minus twelve hours.
    // Unset times are skipped because an empty optional must not be dereferenced. The plugins are
    // compared unshifted, so nothing in them may depend on the moment passed in.
    for (auto* list : {&later.skills})
        for (auto& s : *list)
            if (s.lastUsed) *s.lastUsed -= std::chrono::minutes(1);
    for (auto& m : later.mcpServers)
        if (m.lastUsed) *m.lastUsed -= std::chrono::minutes(1);
    EXPECT_EQ(later.skills, r.skills);
    EXPECT_EQ(later.mcpServers, r.mcpServers);
    EXPECT_EQ(later.plugins, r.plugins);
}

// MARK: - Tables

TEST(ExtensionTables, CostBarWidth) {
    struct Case {
        double cost, maxCost, width;
    };
    // The largest cost fills 80, and the rest scale with it: 10.7 of 21.4 gives 40. A tiny cost is
    // lifted to 3 so that it can still be seen, since 0.0214 of 21.4 would be 0.08. Zero and
    // negative costs get no bar. With a maximum of 0 there is nothing to divide by, and a positive
    // cost still gets the 3.
    for (const Case c : {Case{21.4, 21.4, 80}, Case{10.7, 21.4, 40}, Case{0.0214, 21.4, 3}, Case{0, 21.4, 0},
                         Case{-1, 21.4, 0}, Case{2, 0, 3}, Case{0, 0, 0}})
        EXPECT_DOUBLE_EQ(CostCell::barWidth(c.cost, c.maxCost), c.width) << c.cost << " of " << c.maxCost;

    // Drawn: the full bar reaches the track's end; no cost shows the dash in the tertiary ink.
    CostCell full(21.4, 21.4), none(0, 21.4);
    EXPECT_EQ(full.amount(), "$21.40");
    EXPECT_EQ(full.amountColor(), Ink::primary());
    EXPECT_EQ(none.amount(), "\u2014");
    EXPECT_EQ(none.amountColor(), Ink::tertiary());
    EXPECT_EQ(full.sizeHint().width(), 152);
    const QImage img = AppTestSupport::render(&full);
    const QImage empty = AppTestSupport::render(&none);
    const qreal y = full.height() / 2.0;
    // The samples sit at 78, just inside the 80 wide track, and at 84, just past it. Comparing
    // lightness rather than exact colours leaves the palette free, as long as the bar stands out
    // from the track by more than 60.
    const int bar = AppTestSupport::pixelAt(img, {78, y}).lightness();
    const int track = AppTestSupport::pixelAt(empty, {78, y}).lightness();
    const int outside = AppTestSupport::pixelAt(empty, {84, y}).lightness();
    EXPECT_GT(bar, track + 60) << "the bar reaches the track's end";
    EXPECT_GT(track, outside) << "an empty track still shows";
}

// Covers the text helpers without building a table. The usage line counts every tool but names at
// most three, and `tools` is a set, so the names come sorted: e, d, c, b, a reads "5 tools used"
// followed by a, b, c. With no tools the line leads with the transport, or starts with a capital
// "Not" when there is none.
TEST(ExtensionTables, TextsOfTheRows) {
    MCPInfo m;
    m.name = "s";
    m.tools = {"zeta"};
    EXPECT_EQ(ExtText::usageLine(m), "1 tool used \u00B7 zeta");
    m.tools = {"e", "d", "c", "b", "a"};
    EXPECT_EQ(ExtText::usageLine(m), "5 tools used \u00B7 a, b, c");
    m.tools.clear();
    m.transport = "stdio";
    EXPECT_EQ(ExtText::usageLine(m), "stdio \u00B7 not used in 30 days");
    m.transport.clear();
    EXPECT_EQ(ExtText::usageLine(m), "Not used in 30 days");

    // A kind with nothing in it is left out together with its separator, so an empty plugin gives
    // an empty string. "skill" takes a plural s, "MCP" does not.
    PluginInfo p;
    EXPECT_EQ(ExtText::contents(p), "");
    p.skills = {"a"};
    p.mcpServers = {"x", "y"};
    EXPECT_EQ(ExtText::contents(p), "1 skill \u00B7 2 MCP");
    p.skills = {"a", "b"};
    p.mcpServers.clear();
    EXPECT_EQ(ExtText::contents(p), "2 skills");

    // Ten characters stay whole while eleven are cut to seven, so the limit for cutting and the
    // length after the cut are two different numbers.
    EXPECT_EQ(ExtText::shortVersion("0123456789a"), "0123456");
    EXPECT_EQ(ExtText::shortVersion("0123456789"), "0123456789");
    EXPECT_EQ(ExtText::shortVersion("1.4.0"), "1.4.0");
    // Characters are grapheme clusters: ten accented letters (twenty code points) stay whole,
    // and a cut keeps each letter with its mark.
    const std::string accented = "e\u0301";
    std::string ten, eleven;
    for (int i = 0; i < 10; ++i) ten += accented;
    eleven = ten + accented;
    EXPECT_EQ(ExtText::shortVersion(ten), QString::fromStdString(ten));
    EXPECT_EQ(ExtText::shortVersion(eleven), QString::fromStdString(RozuVadi::Text::prefix(eleven, 7)));
    // `QString::size()` counts UTF-16 units, not letters: seven letters of two units each, the e
    // and its accent, make 14.
    EXPECT_EQ(ExtText::shortVersion(eleven).size(), 14);

    struct RemovedCase {
        const char* source;
        bool installed, removed;
    };
    // "Removed" needs both a skill that is no longer installed and a source of the personal or
    // plugin kind. An uninstalled skill from a project or the Claude app goes without the label.
    for (const RemovedCase c : {RemovedCase{"Personal", false, true}, RemovedCase{"Plugin \u00B7 x", false, true},
                                RemovedCase{"Project", false, false}, RemovedCase{"Claude app", false, false},
                                RemovedCase{"Personal", true, false}}) {
        SkillInfo s = skill("a", 1, 1);
        s.source = c.source;
        s.installed = c.installed;
        EXPECT_EQ(ExtText::showsRemoved(s), c.removed) << c.source << c.installed;
    }
}

// Names, descriptions, tools and versions come from files that may hold line breaks, tabs or
// characters that reorder text. The test puts some of them into each of the three tables and reads
// back what the cells and tags would show.
TEST(ExtensionTables, NamesAndDescriptionsFromFilesStayOnOneLine) {
    // Every text the rows show, with the characters that would break its line.
    const auto texts = [](const QWidget& table) {
        QStringList out;
        for (auto* cell : table.findChildren<CellText*>()) out << cell->text();
        for (auto* tag : table.findChildren<SourceTag*>()) out << tag->shownText();
        return out;
    };
    // Newlines, returns and tabs fall under the control category. The override and isolate
    // characters that change text direction belong to the format category instead, so they are
    // tested by code point.
    const auto broken = [](const QString& t) {
        for (QChar c : t)
            if (c.category() == QChar::Other_Control || c.unicode() == 0x202E || c.unicode() == 0x2066 ||
                c.unicode() == 0x2069)
                return true;
        return false;
    };
    SkillInfo s = skill("deploy\n\u202Eprod", 1, 1);
    s.description = "Line one\nline two \u2066isolated";
    SkillInfo long_ = skill("long", 1, 1);
    // About a million characters, against the limit of 1000 checked below. A description passed on
    // whole would have to be measured at that length.
    long_.description = std::string(1 << 20, 'd');
    SkillsTable skills({s, long_}, 1);
    MCPInfo m;
    m.name = "srv\r\nname";
    m.tools = {"read\nfile", "\u2069tool"};
    MCPTable servers({m}, 1);
    PluginInfo p;
    p.name = "plug\tin";
    p.id = "p";
    p.marketplace = "market\nplace";
    p.version = "1.0\n";
    PluginsTable plugins({p}, 1);
    // The three tables have different types, and a braced list needs a single one, hence the casts
    // to QWidget.
    for (const QWidget* table : {static_cast<QWidget*>(&skills), static_cast<QWidget*>(&servers),
                                 static_cast<QWidget*>(&plugins)})
        for (const QString& t : texts(*table)) {
            EXPECT_FALSE(broken(t)) << t.toStdString();
            EXPECT_LE(t.size(), 1000) << "cut before anything measures it";
        }
    // Each unwanted character turns into one space and runs are not merged: the newline and the
    // override after "deploy" leave two spaces, and so does the return with newline in the
    // server's name.
    EXPECT_TRUE(texts(skills).contains("deploy  prod"));
    EXPECT_TRUE(texts(skills).contains("Line one line two  isolated"));
    EXPECT_TRUE(texts(servers).contains("srv  name"));
    // Either order of the two tools passes. Sorted as stored, "read" comes before the direction
    // mark; sorted after cleaning, the name that then begins with a space comes first.
    EXPECT_TRUE(texts(servers).contains("2 tools used \u00B7 read file,  tool") ||
                texts(servers).contains("2 tools used \u00B7  tool, read file"));
    EXPECT_TRUE(texts(plugins).contains("plug in"));
    EXPECT_TRUE(texts(plugins).contains("market place"));
}

// With no records the table keeps its header and shows a message in place of rows. With records,
// the divider belongs to the row below it, so the first row has none.
TEST(ExtensionTables, RowsDividersEmptyAndHover) {
    SkillsTable empty({}, 0);
    EXPECT_TRUE(empty.findChildren<RowHover*>().isEmpty());
    ASSERT_NE(empty.findChild<EmptyRows*>(), nullptr);
    const QString emptyTexts = AppTestSupport::visibleTexts(&empty);
    EXPECT_TRUE(emptyTexts.contains("Nothing matches.")) << emptyTexts.toStdString();
    EXPECT_TRUE(emptyTexts.contains("SKILL") && emptyTexts.contains("30 DAYS"));

    // Everything that can be missing is missing here: no load size, no uses, no cost, and the
    // skill is no longer installed. The last row's dashes and its second tag are checked against
    // it.
    SkillInfo unused = skill("unused", 0, 0, 0);
    unused.installed = false;
    SkillsTable table({skill("a", 4, 1.0, 2100), skill("b", 2, 0.5), unused}, 1.0);
    auto rows = table.findChildren<RowHover*>();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_FALSE(rows[0]->divider());
    EXPECT_TRUE(rows[1]->divider());
    EXPECT_TRUE(rows[2]->divider());
    const QString first = AppTestSupport::visibleTexts(rows[0]);
    EXPECT_TRUE(first.contains("2.1K") || first.contains("2,100") || first.contains("2.1k")) << first.toStdString();
    // The first row is "a", with a cost of 1.0 over 4 uses, which gives $0.25. The unused skill in
    // the last row has no uses to divide by and shows a dash instead.
    EXPECT_TRUE(first.contains("$0.25")) << "per use: cost over uses";
    const QString last = AppTestSupport::visibleTexts(rows[2]);
    EXPECT_EQ(last.count("\u2014"), 3) << "loads, uses and per use all dashed: " << last.toStdString();
    EXPECT_TRUE(last.contains("Removed") || rows[2]->findChildren<SourceTag*>().size() == 2);
    EXPECT_EQ(rows[2]->findChildren<SourceTag*>().size(), 2) << "a removed personal skill is labelled";

    table.resize(700, table.sizeHint().height());
    AppTestSupport::render(&table, table.size());
    // The enter and leave events are sent straight to the row, so the test needs no real pointer.
    // Only the row that gets the event may change, so the one above it is checked as well.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(rows[1], &enter);
    EXPECT_TRUE(rows[1]->hover());
    EXPECT_FALSE(rows[0]->hover());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(rows[1], &leave);
    EXPECT_FALSE(rows[1]->hover());
}

TEST(ExtensionTables, ServerAndPluginRows) {
    const auto demo = ExtensionReport::websiteDemo();
    MCPTable servers(demo.mcpServers, 21.4);
    auto rows = servers.findChildren<RowHover*>();
    ASSERT_EQ(rows.size(), 5);
    // Reads the symbol's name from a property on the icon widget, so the choice of icon can be
    // checked without comparing pixels. The row must have a child called "transportIcon".
    auto icon = [](RowHover* r) { return r->findChild<QWidget*>("transportIcon")->property("symbol").toString(); };
    EXPECT_EQ(icon(rows[0]), "server.rack") << "stdio";
    EXPECT_EQ(icon(rows[1]), "globe") << "http";
    EXPECT_TRUE(AppTestSupport::visibleTexts(rows[4]).contains("http \u00B7 not used in 30 days"));

    PluginsTable plugins(demo.plugins, 1.96);
    auto prow = plugins.findChildren<RowHover*>();
    ASSERT_EQ(prow.size(), 3);
    EXPECT_TRUE(AppTestSupport::visibleTexts(prow[0]).contains("1 skill"));
    EXPECT_TRUE(AppTestSupport::visibleTexts(prow[1]).contains("1 MCP"));
    EXPECT_EQ(prow[0]->findChild<CellText*>("version")->text(), "1.4.0");
    EXPECT_EQ(prow[0]->findChild<QWidget*>("statusDot")->toolTip(), "Enabled");

    // A plugin without a marketplace keeps the second line of its name block (empty), so its row
    // is as tall as the others.
    auto bare = demo.plugins;
    // Only the second plugin loses its marketplace, so the untouched first row of the same table
    // can serve as the measure for its height.
    bare[1].marketplace.clear();
    PluginsTable withBare(bare, 1.96);
    auto brows = withBare.findChildren<RowHover*>();
    ASSERT_EQ(brows.size(), 3);
    auto* second = brows[1]->findChild<CellText*>("secondLine");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->text(), "");
    EXPECT_NEAR(brows[1]->sizeHint().height(), brows[0]->sizeHint().height(), 1);
}

// Fills the rows with solid red and looks at two points: one 20 above the bottom edge, which must
// be red, and one in the outermost corner, which must not be. Rows painting over the shell's
// rounded shape would turn the corner red.
TEST(ExtensionTables, TheShellClipsItsRowsToItsRoundedShape) {
    auto* rows = new QWidget;
    // A plain QWidget paints no background of its own unless this is on. Without it the red below
    // would never appear and the inner sample would fail.
    rows->setAutoFillBackground(true);
    QPalette pal = rows->palette();
    pal.setColor(QPalette::Window, Qt::red);
    rows->setPalette(pal);
    rows->setFixedHeight(60);
    TableShell shell(new QWidget, rows);
    const QImage image = AppTestSupport::render(&shell, QSize(300, TableShell::headerHeight + 1 + 60));
    AppTestSupport::save(image, "table-shell-clip");
    const qreal bottom = TableShell::headerHeight + 1 + 60;
    const QColor inside = AppTestSupport::pixelAt(image, QPointF(150, bottom - 20));
    EXPECT_EQ(inside, QColor(Qt::red));
    const QColor corner = AppTestSupport::pixelAt(image, QPointF(1, bottom - 1));
    EXPECT_LT(corner.red(), 100) << "the rounded corner is outside the rows";
}

TEST(ExtensionTables, TheTileValueKeepsItsLetterSpacingWithTabularDigits) {
    ExtStat tile("Skills + MCP \u00B7 30 days", "$33.01", "6 skills", "sum");
    auto* value = tile.findChild<CellText*>("statValue");
    ASSERT_NE(value, nullptr);
    // A copy of the tile's own font with only the letter spacing reset, so the difference in width
    // comes from the spacing alone: six times 0.3, or 1.8.
    QFont plain = value->font();
    plain.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    // -0.3 after each of the six characters.
    EXPECT_NEAR(Style::tabularWidth("$33.01", value->font()), Style::tabularWidth("$33.01", plain) - 6 * 0.3, 0.05);
}

// MARK: - Screen

TEST(ExtensionsScreen, SummaryTiles) {
    // The tiles are worked out from a report alone, with no screen needed. "6 skills, 4 servers
    // used" counts only records with uses, out of the demo's eight skills and five servers.
    const auto demo = ExtensionReport::websiteDemo();
    const auto tiles = ExtensionsScreen::summaryTiles(demo);
    using T = ExtensionsScreen::Tile;
    EXPECT_EQ(tiles[0], (T{"Skills + MCP \u00B7 30 days", "$33.01", "6 skills, 4 servers used", "sum"}));
    EXPECT_EQ(tiles[1], (T{"Costliest skill", "$2.84", "pdf \u00B7 6\u00D7", "flame"}));
    EXPECT_EQ(tiles[2], (T{"Costliest MCP server", "$21.40", "playwright \u00B7 412 calls", "server.rack"}));
    EXPECT_EQ(tiles[3].title, "Heaviest skill to load");
    EXPECT_EQ(tiles[3].sub, "pdf");
    EXPECT_TRUE(tiles[3].value.endsWith(" tok"));

    // An empty report still yields all four tiles. The total is a real zero and is written as
    // money, while the other three have no record to name and show a dash.
    const auto none = ExtensionsScreen::summaryTiles(ExtensionReport{});
    EXPECT_EQ(none[0].value, QString::fromStdString(RozuVadi::Format::usd(0)));
    EXPECT_EQ(none[0].sub, "0 skills, 0 servers used");
    EXPECT_EQ(none[1], (T{"Costliest skill", "\u2014", "No skills used", "flame"}));
    EXPECT_EQ(none[2], (T{"Costliest MCP server", "\u2014", "No MCP calls", "server.rack"}));
    EXPECT_EQ(none[3], (T{"Heaviest skill to load", "\u2014", "", "scalemass"}));

    // Used but free: counted as used, never the costliest; equal sizes: the first wins.
    ExtensionReport free;
    // The rules differ per tile. Three uses and one use make both skills count as used, the
    // costliest tile wants a cost above zero and finds none, and the heaviest tile accepts a size
    // of 0. Both skills weigh the same there, so the later one must not replace the first.
    free.skills = {skill("first", 3, 0, 0), skill("second", 1, 0, 0)};
    const auto f = ExtensionsScreen::summaryTiles(free);
    EXPECT_EQ(f[0].sub, "2 skills, 0 servers used");
    EXPECT_EQ(f[1].value, "\u2014");
    EXPECT_EQ(f[1].sub, "No skills used");
    EXPECT_EQ(f[3].value, "0 tok");
    EXPECT_EQ(f[3].sub, "first");
}

// Drives one screen through tabs, queries and the switch, first through its setters and then
// through the controls a user has. The expected names are in table order, so the order of the rows
// is checked too.
TEST(ExtensionsScreen, FiltersAndCountsPerTab) {
    ScreenFixture f;
    f.store->setPreview(ExtensionReport::websiteDemo());
    ExtensionsScreen screen(*f.store);
    for (auto [tab, n] : {std::pair{ExtTab::skills, 8}, std::pair{ExtTab::mcp, 5}, std::pair{ExtTab::plugins, 3}})
        EXPECT_EQ(screen.count(tab), n);
    // No tab has been chosen yet, so this also fixes the skills as the tab the screen opens on.
    EXPECT_EQ(rowNames(screen.table()).size(), 8);

    struct Case {
        ExtTab tab;
        QString query;
        bool usedOnly;
        QStringList names;
    };
    const std::vector<Case> cases{
        {ExtTab::skills, "PDF", false, {"pdf"}},
        {ExtTab::skills, "", true, {"pdf", "webapp-testing", "frontend-design", "shadcn", "release-notes", "db-migrations"}},
        {ExtTab::skills, "d", true, {"pdf", "frontend-design", "shadcn", "db-migrations"}},
        {ExtTab::skills, " pdf", false, {}},  // used as typed, not trimmed
        {ExtTab::mcp, "", true, {"playwright", "github", "linear", "context7"}},
        {ExtTab::mcp, "LIN", false, {"linear"}},
        {ExtTab::plugins, "official", false, {"linear", "context7"}},  // matches the marketplace in the id
        {ExtTab::plugins, "acme", true, {"testing"}},
        {ExtTab::plugins, "nothing", false, {}},
    };
    // The screen carries its state from case to case, so each round sets tab, query and switch.
    // For "d" with used only, six of the demo's skills contain a d, but docx and brand-voice were
    // never used, which leaves four. The message for an empty table must be there exactly when no
    // name is expected.
    for (const auto& c : cases) {
        screen.setTab(c.tab);
        screen.setQuery(c.query);
        screen.setUsedOnly(c.usedOnly);
        const std::string label = toString(c.tab).toStdString() + " '" + c.query.toStdString() + "'";
        EXPECT_EQ(rowNames(screen.table()), c.names) << label;
        EXPECT_EQ(screen.table()->findChild<EmptyRows*>() != nullptr, c.names.isEmpty()) << label;
        EXPECT_EQ(screen.count(ExtTab::skills), 8) << "counts ignore the filter";
    }

    // The controls drive the same state; a tab switch keeps query and switch.
    screen.setTab(ExtTab::skills);
    // Setting the text on the field itself emits its change signal, so this goes through the
    // screen's own connection rather than through setQuery.
    screen.findChild<QLineEdit*>("filter")->setText("s");
    screen.findChild<QAbstractButton*>("usedOnly")->click();
    EXPECT_EQ(screen.query(), "s");
    EXPECT_TRUE(screen.usedOnly());
    screen.findChild<QAbstractButton*>("tab.MCP servers")->click();
    EXPECT_EQ(screen.tab(), ExtTab::mcp);
    EXPECT_EQ(screen.query(), "s");
    EXPECT_TRUE(screen.usedOnly());
    EXPECT_EQ(screen.findChild<QAbstractButton*>("tab.Plugins")->text(), "Plugins  3");

    // Filtering keeps the bars' scale: the costliest server of the whole report.
    screen.setQuery("github");
    // One row is left, and its cell still measures against playwright's 21.4. If the scale
    // followed the filtered rows, github's bar would jump to full width as soon as it stood alone.
    auto cells = costCells(screen.table());
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_DOUBLE_EQ(cells[0]->maxCost(), 21.4);
}

// Follows the screen from its construction through the first scan, a rescan and an empty report.
// The hand-run queue holds each scan open, so the states in between can be examined for as long as
// needed.
TEST(ExtensionsScreen, LoadingColumnUntilTheFirstReportAndRescan) {
    ScreenFixture f;
    ExtensionsScreen screen(*f.store);
    screen.resize(880, 740);
    // Building the screen must not scan; only showing it does.
    EXPECT_EQ(f.store->scansStarted(), 0u);
    screen.show();
    EXPECT_EQ(f.store->scansStarted(), 1u) << "coming into view starts the first scan";
    auto* rescan = screen.findChild<RescanButton*>("rescan");
    ASSERT_NE(rescan, nullptr);
    EXPECT_EQ(rescan->text(), "Scanning\u2026");
    EXPECT_FALSE(rescan->isEnabled());
    EXPECT_TRUE(screen.findChild<QWidget*>("loadingColumn")->isVisible());
    EXPECT_FALSE(screen.findChild<QWidget*>("footnote")->isVisible());
    EXPECT_FALSE(screen.findChild<QWidget*>("controls")->isVisible());
    EXPECT_EQ(screen.table(), nullptr);
    AppTestSupport::save(AppTestSupport::render(&screen, {880, 740}), "extensions-loading");
    // The explanations and empty texts are whole in the smallest window (names,
    // descriptions and tile captions keep to one line and may end in "…").
    const auto wholeInTheSmallestWindow = [&](const QString& name) {
        AppTestSupport::save(AppTestSupport::render(&screen, {940 - 237, 600}), name);
        const QStringList explanations{
            "What every skill, plugin and MCP server adds to your bill, from the last 30 days of Claude Code.",
            screen.findChild<QLabel*>("footnote")->text(), "Reading your Claude Code history…",
            "Nothing matches.", "No skills used", "No MCP calls"};
        for (const QString& text : AppTestSupport::cutTexts(&screen))
            EXPECT_FALSE(explanations.contains(text)) << name.toStdString() << ": " << text.toStdString();
        screen.resize(880, 740);
    };
    wholeInTheSmallestWindow("extensions-loading-703");

    // Running the queue finishes the scan on its side, and draining the main thread lets the
    // result reach the screen. Checked between the two, the screen could still show its loading
    // state.
    f.queue->runAll();
    drainMain();
    EXPECT_FALSE(screen.findChild<QWidget*>("loadingColumn")->isVisible());
    EXPECT_TRUE(screen.findChild<QWidget*>("footnote")->isVisible());
    EXPECT_EQ(rescan->text(), "Rescan");
    EXPECT_TRUE(rescan->isEnabled());
    wholeInTheSmallestWindow("extensions-report-703");
    // The first click puts a job in the queue and turns the button off, and Qt ignores a click on
    // a disabled button, so the second one adds nothing.
    rescan->click();
    rescan->click();
    EXPECT_EQ(f.queue->jobs.size(), 1u) << "the disabled button starts one scan";
    EXPECT_TRUE(screen.findChild<QWidget*>("footnote")->isVisible()) << "the old report stays during a rescan";
    f.queue->runAll();
    drainMain();
    EXPECT_EQ(f.scans, 2);
    // The empty report brings up the messages that appear only without records, which neither the
    // loading state nor the demo report shows.
    f.store->setPreview(ExtensionReport{});
    drainMain();
    wholeInTheSmallestWindow("extensions-empty-703");
}

TEST(ExtensionsScreen, RendersTheDemoReportOnEachTab) {
    ScreenFixture f;
    f.store->setPreview(ExtensionReport::websiteDemo());
    ExtensionsScreen screen(*f.store);
    Style::setSnapshot(&screen, true);
    screen.resize(1120, 740);
    screen.show();
    for (ExtTab tab : allExtTabs) {
        screen.setTab(tab);
        drainMain();
        const QImage img = AppTestSupport::render(&screen, {1120, 740});
        AppTestSupport::save(img, "extensions-" + toString(tab).replace(' ', '-'));
        // The image holds two pixels per point, so 1120 by 740 becomes 2240 by 1480. The sample
        // points below are given in points.
        EXPECT_EQ(img.size(), QSize(2240, 1480));
        // The table lies inside the screen's padding and below the tiles and controls.
        QWidget* table = screen.table();
        ASSERT_NE(table, nullptr);
        const QRect inScreen(table->mapTo(&screen, QPoint(0, 0)), table->size());
        EXPECT_EQ(inScreen.left(), 24);
        EXPECT_LE(inScreen.right(), screen.width() - 24);
        EXPECT_GT(inScreen.top(), screen.findChild<QWidget*>("controls")->mapTo(&screen, QPoint(0, 0)).y());
        // The card's fill inside the table, the canvas beside it.
        EXPECT_EQ(AppTestSupport::pixelAt(img, QPointF(inScreen.left() + 6, inScreen.top() + 45)), Win::card());
        // x 12 lies in the middle of the 24 wide margin left of the table, where nothing but the
        // background may show.
        EXPECT_EQ(AppTestSupport::pixelAt(img, QPointF(12, 300)), Win::canvas());
        // Every row's name fits beside its numbers.
        for (auto* name : table->findChildren<CellText*>("name"))
            EXPECT_GE(name->width(), name->sizeHint().width()) << name->text().toStdString();
    }
}

// A table of 2000 records must know where each row belongs while creating widgets only for those
// near the viewport. The test looks at the top, middle and bottom of the list, then at filter and
// tab changes.
TEST(ExtensionsScreen, ThousandsOfSkillsMakeOnlyTheRowsInView) {
    ScreenFixture f;
    ExtensionReport report;
    for (int i = 0; i < 2000; ++i) {
        // Uses and cost both fall as i grows, so ordering by either one keeps s0 first and s1999
        // last, and a row's number can be told from its name.
        SkillInfo s = skill(("s" + std::to_string(i)).c_str(), 2000 - i, (2000 - i) * 0.01);
        if (i % 3 != 0) s.description = "Step " + std::to_string(i) + " of the release";  // two row heights
        report.skills.push_back(s);
    }
    for (int i = 0; i < 200; ++i) {
        MCPInfo m;
        m.name = "server-" + std::to_string(i);
        m.source = "User";
        report.mcpServers.push_back(m);
    }
    f.store->setPreview(report);
    ExtensionsScreen screen(*f.store);
    screen.resize(880, 740);
    screen.show();
    drainMain();

    auto* table = qobject_cast<TableShell*>(screen.table());
    ASSERT_NE(table, nullptr);
    TableRows* rows = table->tableRows();
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->rowCount(), 2000u);
    auto* scroll = screen.findChild<QScrollArea*>("extensionsScroll");
    ASSERT_NE(scroll, nullptr);
    QScrollBar* bar = scroll->verticalScrollBar();

    // Every row has its place from the start; the made ones sit in it and are
    // as tall as their contents lay out, with and without a description.
    const auto checkMade = [&](const char* where) {
        SCOPED_TRACE(where);
        const auto made = rows->madeRows();
        ASSERT_FALSE(made.empty());
        EXPECT_LT(made.size(), 40u) << "only the rows in view and near it";
        const auto [first, last] = rows->wantedRows();
        EXPECT_EQ(made.size(), last - first);
        const QStringList names = rowNames(table);
        for (std::size_t i = first; i < last; ++i) {
            RowHover* row = made[i - first];
            EXPECT_EQ(names[qsizetype(i - first)], QString("s%1").arg(i));
            EXPECT_EQ(row->geometry(), rows->rowRect(i));
            EXPECT_EQ(row->height(), row->sizeHint().height()) << i;
            EXPECT_EQ(row->divider(), i > 0);
        }
        // The viewport's rows are among them.
        const QPoint top = rows->mapFrom(scroll->viewport(), QPoint(0, 0));
        const QRect inView = QRect(top, scroll->viewport()->size()).intersected(rows->rect());
        if (!inView.isEmpty()) {
            EXPECT_LE(rows->rowRect(first).top(), inView.top());
            EXPECT_GE(rows->rowRect(last - 1).bottom(), inView.bottom());
        }
    };
    // `QRect::bottom()` is the last line inside the rectangle, one less than top plus height,
    // hence the added 1. The full height must be there before the last row has been made, or the
    // scroll bar would be too short.
    EXPECT_EQ(rows->height(), rows->rowRect(1999).bottom() + 1);
    checkMade("top");
    bar->setValue(bar->maximum() / 2);
    drainMain();
    checkMade("middle");
    bar->setValue(bar->maximum());
    drainMain();
    checkMade("bottom");
    EXPECT_EQ(rowNames(table).last(), "s1999");
    const QImage image = AppTestSupport::render(&screen, {880, 740});
    AppTestSupport::save(image, "extensions-2000-bottom");
    EXPECT_TRUE(AppTestSupport::visibleTexts(&screen).contains("s1999"));
    // Counts every row widget below the screen, so rows that were merely hidden or taken out of
    // the table's list after scrolling past would show up here.
    EXPECT_EQ(screen.findChildren<RowHover*>().size(), rows->madeRows().size()) << "rows scrolled past are gone";

    // A filter and its clearing, the other tab and back: each table makes its view's rows only.
    screen.setQuery("s19");
    drainMain();
    // Names that contain "s19" are s19 itself, the ten from s190 to s199 and the hundred from
    // s1900 to s1999, together 111.
    EXPECT_EQ(qobject_cast<TableShell*>(screen.table())->tableRows()->rowCount(), 111u);
    screen.setQuery("");
    drainMain();
    EXPECT_LT(madeRows(screen.table()).size(), 40u);
    screen.setTab(ExtTab::mcp);
    drainMain();
    EXPECT_EQ(qobject_cast<TableShell*>(screen.table())->tableRows()->rowCount(), 200u);
    EXPECT_LT(madeRows(screen.table()).size(), 40u);
}

// Rows are made for the part in view, so after the list shrinks and grows again the table has to
// make them anew wherever the user scrolls. The test changes the list in two ways and looks at
// drawn pixels at four scroll positions.
TEST(ExtensionsScreen, AfterAFilterChangeEveryRowIsDrawnWhereverTheListIsScrolled) {
    ScreenFixture f;
    ExtensionReport report;
    for (int i = 0; i < 2000; ++i) report.skills.push_back(skill(("skill-" + std::to_string(i)).c_str(), i % 2, 0.5));
    f.store->setPreview(report);
    ExtensionsScreen screen(*f.store);
    screen.resize(880, 740);
    screen.show();
    drainMain();
    auto* filter = screen.findChild<QLineEdit*>("filter");
    auto* usedOnly = screen.findChild<QAbstractButton*>("usedOnly");
    QScrollBar* bar = screen.findChild<QScrollArea*>("extensionsScroll")->verticalScrollBar();
    ASSERT_TRUE(filter && usedOnly);

    // A narrowed list, then the whole list again, as the user changes it.
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"a filter typed and cleared",
         [&] {
             filter->setFocus();
             // The names carry no leading zeros, so typing narrows the list in steps: "skill-"
             // matches all 2000, "skill-0" a single one, and from "skill-01" on nothing is left.
             QTest::keyClicks(filter, "skill-019");
             drainMain();
             // Select all and one Backspace clear the field in a single change, so the list goes
             // from no match straight back to 2000 rows.
             QTest::keyClick(filter, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClick(filter, Qt::Key_Backspace);
         }},
        {"Used only on and off",
         [&] {
             // Uses are i % 2, so every other skill counts as used and the list shrinks to 1000
             // before it grows back.
             usedOnly->click();
             drainMain();
             usedOnly->click();
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        bar->setValue(0);
        drainMain();
        change();
        drainMain();
        ASSERT_EQ(qobject_cast<TableShell*>(screen.table())->tableRows()->rowCount(), 2000u);
        for (const double at : {0.05, 0.3, 0.6, 1.0}) {
            SCOPED_TRACE(at);
            // The maximum is read anew each time, after the change has settled, since it depends
            // on the height of the list. The factor 1.0 gives the very end.
            bar->setValue(int(bar->maximum() * at));
            drainMain();
            const QImage image = AppTestSupport::render(&screen, screen.size());
            // Every row in view below the first draws its dividing line over the card.
            int checked = 0;
            for (RowHover* row : madeRows(screen.table())) {
                const QPoint top = row->mapTo(&screen, QPoint(row->width() / 2, 0));
                if (!row->divider() || top.y() < 0 || top.y() >= screen.height()) continue;
                // With two pixels per point, a quarter point below the row's top falls in its
                // first line of pixels, where the divider is drawn. Finding the plain card colour
                // there means the row was not painted.
                EXPECT_NE(AppTestSupport::pixelAt(image, QPointF(top) + QPointF(0, 0.25)), Win::card())
                    << row->findChild<CellText*>("name")->text().toStdString() << " at y " << top.y();
                ++checked;
            }
            // Rows without a divider or outside the window are skipped above, so this keeps the
            // loop from passing without having looked at anything.
            EXPECT_GT(checked, 10);
        }
    }
}

TEST(ExtensionTables, AMadeRowTintsUnderThePointerAndShowsItsTooltip) {
    std::vector<SkillInfo> many;
    for (int i = 0; i < 30; ++i) many.push_back(skill(("s" + std::to_string(i)).c_str(), i, i * 0.1));
    // In a window 300 high that shows its top.
    QWidget window;
    window.resize(700, 300);
    // The window is the parent and deletes the table. It also limits what is in view: the table is
    // given its full height below, but only 300 of it can show.
    auto* owned = new SkillsTable(many, 2.9, &window);
    SkillsTable& table = *owned;
    EXPECT_EQ(madeRows(&table).size(), TableRows::firstRows) << "the first rows before the table is placed";
    table.setGeometry(0, 0, 700, table.sizeHint().height());
    window.show();
    drainMain();
    const auto made = madeRows(&table);
    ASSERT_FALSE(made.empty());
    EXPECT_LT(made.size(), 30u) << "a window 300 high shows fewer than thirty";
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(made[1], &enter);
    EXPECT_TRUE(made[1]->hover());
    const QImage tinted = AppTestSupport::render(&window, QSize(700, 300));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(made[1], &leave);
    EXPECT_FALSE(made[1]->hover());
    const QImage plain = AppTestSupport::render(&window, QSize(700, 300));
    // The row's rectangle is relative to the rows widget, so it is moved by that widget's place in
    // the table. The table sits at 0, 0 in the window, so the result also fits the window's image.
    const QPoint inRow(8, made[1]->geometry().translated(table.tableRows()->pos()).center().y());
    EXPECT_NE(AppTestSupport::pixelAt(tinted, inRow), AppTestSupport::pixelAt(plain, inRow));
    QStringList tips;
    for (auto* cell : made[1]->findChildren<CellText*>())
        if (!cell->toolTip().isEmpty()) tips << cell->toolTip();
    // Comparing the whole list also makes sure that no other cell in the row carries a tooltip.
    EXPECT_EQ(tips, QStringList{"Tokens added to the chat each time this skill loads"});
}

// When space runs out, the source tag has to give way and the cost column must not. The sources
// here are far longer than 703 points can hold beside the numbers.
TEST(ExtensionsScreen, AtTheWindowsMinimumWidthLongTagsAreCutBeforeTheNumbers) {
    ScreenFixture f;
    ExtensionReport report;
    SkillInfo s = skill("release-notes", 4, 1.25);
    s.source = "Plugin: an-unusually-long-plugin-name@a-marketplace-with-an-even-longer-name";
    report.skills = {s, skill("pdf", 2, 0.5)};
    MCPInfo m;
    m.name = "playwright";
    m.source = "Project: /home/someone/work/a-deeply/nested/project/folder/with-a-long-name";
    m.uses = 3;
    m.cost = 0.75;
    report.mcpServers = {m};
    f.store->setPreview(report);
    ExtensionsScreen screen(*f.store);
    Style::setSnapshot(&screen, true);
    // The main window at its minimum width, less the sidebar and its divider.
    const QSize size(940 - 237, 600);
    screen.resize(size);
    screen.show();
    for (ExtTab tab : {ExtTab::skills, ExtTab::mcp}) {
        screen.setTab(tab);
        drainMain();
        const QImage img = AppTestSupport::render(&screen, size);
        AppTestSupport::save(img, "extensions-narrow-" + toString(tab).replace(' ', '-'));
        QWidget* table = screen.table();
        ASSERT_NE(table, nullptr);
        const int tableRight = table->mapTo(&screen, QPoint(table->width(), 0)).x();
        EXPECT_LE(tableRight, screen.width() - 24);
        for (const CostCell* cell : costCells(table)) {
            const QPoint right = cell->mapTo(&screen, QPoint(cell->width(), 0));
            EXPECT_LE(right.x(), tableRight) << "the cost column stays in view";
            // The same 152 the cell asks for when it stands alone, so a narrow window takes
            // nothing from it.
            EXPECT_EQ(cell->width(), 152);
        }
        const auto tags = table->findChildren<SourceTag*>();
        ASSERT_FALSE(tags.isEmpty());
        const SourceTag* longest = tags.front();
        // The skills tab also has the short "Personal" tag of pdf, which need not be cut, so the
        // longest text is picked for the check.
        for (const SourceTag* t : tags)
            if (t->text().size() > longest->text().size()) longest = t;
        EXPECT_TRUE(longest->shownText().endsWith(QStringLiteral("…"))) << longest->shownText().toStdString();
        EXPECT_LT(longest->width(), longest->sizeHint().width());
    }
    // With room to spare a tag is shown whole.
    SourceTag whole(QStringLiteral("Personal"));
    whole.resize(whole.sizeHint());
    EXPECT_EQ(whole.shownText(), "Personal");
}

TEST(ExtensionsScreen, ALongNameIsCutWhileItsLabelsStayWhole) {
    // Names of 200 to 500 characters: the name gives way, never the label that
    // says where the record comes from, at the window's narrowest and wider.
    const auto longName = [](std::size_t n) {
        std::string s;
        while (s.size() < n) s += "very-long-skill-name-";
        // The loop appends whole pieces of 21 characters, so it usually overshoots: for 300 it
        // stops at 315, and this cuts the rest.
        return s.substr(0, n);
    };
    ExtensionReport report;
    SkillInfo personal = skill("x", 3, 1.0);
    personal.name = longName(300);
    personal.id = "Personal|" + personal.name;
    // Copied from the first skill and then changed, so its source stays "Personal", one of the
    // kinds that get the "Removed" label.
    SkillInfo removed = personal;
    removed.name = longName(500);
    removed.id = "Personal|" + removed.name;
    removed.installed = false;  // labelled "Removed" as well
    SkillInfo other = personal;
    other.name = longName(200);
    other.source = "Other";
    other.id = "Other|" + other.name;
    report.skills = {personal, removed, other};
    MCPInfo server;
    server.name = longName(300);
    server.source = "Project \u00B7 real";
    report.mcpServers = {server};

    for (const QSize size : {QSize(940 - 237, 600), QSize(1120, 740)}) {
        ScreenFixture f;
        f.store->setPreview(report);
        ExtensionsScreen screen(*f.store);
        Style::setSnapshot(&screen, true);
        screen.resize(size);
        screen.show();
        for (ExtTab tab : {ExtTab::skills, ExtTab::mcp}) {
            screen.setTab(tab);
            drainMain();
            const std::string label = toString(tab).toStdString() + " at " + std::to_string(size.width());
            int tags = 0;
            for (RowHover* row : madeRows(screen.table())) {
                auto* name = row->findChild<CellText*>(QStringLiteral("name"));
                auto* block = row->findChild<QWidget*>(QStringLiteral("nameBlock"));
                ASSERT_TRUE(name && block) << label;
                EXPECT_LT(name->width(), name->sizeHint().width()) << label << ": the name is cut";
                // Holds the right edge of whatever was placed last, the name at first and then
                // each tag in turn. A tag must start at least 7 beyond it, so neither the name nor
                // an earlier tag can run into it, and the last edge must still fit in the block.
                int left = name->mapTo(block, QPoint(name->width(), 0)).x();
                for (const SourceTag* tag : row->findChildren<SourceTag*>()) {
                    ++tags;
                    EXPECT_EQ(tag->shownText(), tag->text()) << label;
                    EXPECT_EQ(tag->width(), tag->sizeHint().width()) << label;
                    const int x = tag->mapTo(block, QPoint(0, 0)).x();
                    EXPECT_GE(x, left + 7) << label << ": " << tag->text().toStdString() << " clear of what is before it";
                    left = x + tag->width();
                }
                EXPECT_LE(left, block->width()) << label;
            }
            // The skills have four tags: one for the first, source and "Removed" for the second,
            // and one for the third. The single server has one. The count also shows that the loop
            // above met them all.
            EXPECT_EQ(tags, tab == ExtTab::skills ? 4 : 1) << label;
            AppTestSupport::save(AppTestSupport::render(&screen, size),
                                 "extensions-long-names-" + toString(tab).replace(' ', '-') + "-" +
                                     QString::number(size.width()));
        }
    }
}

// Folding can change a text's length, which plain lowercasing would miss: the sharp s becomes
// "ss", the fi ligature becomes two letters, and the sigma at the end of a Greek word equals the
// ordinary one. So a sharp s as the query also finds "STRASSE-map", while "strase" with a single s
// finds nothing.
TEST(ExtensionsScreen, TheFilterFoldsCaseFully) {
    ScreenFixture f;
    ExtensionReport report;
    report.skills = {skill("stra\u00DFe", 2, 1.0), skill("STRASSE-map", 1, 0.5), skill("\uFB01le-tools", 0, 0),
                     skill("\u03A3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C2", 0, 0)};
    f.store->setPreview(report);
    ExtensionsScreen screen(*f.store);
    struct Case {
        QString query;
        QStringList names;
    };
    const QStringList streets{"stra\u00DFe", "STRASSE-map"};
    const std::vector<Case> cases{
        {"strasse", streets},
        {"Stra\u00DFe", streets},
        {"\u00DF", streets},
        {"sse", streets},
        {"FILE", {"\uFB01le-tools"}},
        {"\u03A3\u038A\u03A3\u03A5\u03A6\u039F\u03A3", {"\u03A3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C2"}},
        {"strase", {}},
    };
    for (const auto& c : cases) {
        screen.setQuery(c.query);
        EXPECT_EQ(rowNames(screen.table()), c.names) << c.query.toStdString();
        QStringList viaFiltered;
        // Calls the filter directly, with one function that gives a record's name and one that
        // gives its uses, and expects the same result as the table.
        for (const auto& s : screen.filtered<SkillInfo>(
                 report.skills, [](const SkillInfo& s) { return s.name; }, [](const SkillInfo& s) { return s.uses; }))
            viaFiltered << QString::fromStdString(s.name);
        EXPECT_EQ(viaFiltered, c.names) << c.query.toStdString();
    }
}

TEST(ExtensionsScreen, ListsTheLinkedFilesOfTheUsersHome) {
    // A dotfile manager's home: ~/.claude.json and a skill folder are links into
    // a store outside the home; the real scan runs and the screen shows them.
    TestSupport::ScopedHome home;
    TestSupport::TempDir store;
    TestSupport::writeFile(store / "claude.json",
                           R"({"mcpServers":{"github":{"command":"gh"},"docs":{"url":"https://d.test"}}})");
    TestSupport::writeFile(store / "pdf/SKILL.md", "---\ndescription: Fill PDF forms\n---\n");
    fs::create_symlink(store / "claude.json", home / ".claude.json");
    fs::create_directories(home / ".claude/skills");
    fs::create_symlink(store / "pdf", home / ".claude/skills/pdf");
    // One log entry that reports the skill's base directory, which the scan counts as one use. It
    // names the path through the home, not the real folder in the store, so the scan has to bring
    // that path together with the linked skill.
    TestSupport::writeFile(home / ".claude/projects/-work/s.jsonl",
                           R"({"type":"user","isMeta":true,"message":{"role":"user","content":"Base directory for this skill: )" +
                               (home / ".claude/skills/pdf").string() + "\"}}\n");

    ExtensionStore::Options o;
    auto queue = std::make_shared<ManualExecutor>();
    o.queue = queue;
    o.model = [] { return static_cast<AppModel*>(nullptr); };
    o.loadPricing = [] { return RozuVadi::PricingTable::load(fs::path("/nonexistent")); };
    // No scanner was set in the options above, unlike in ScreenFixture, so the real one reads
    // these files.
    ExtensionStore extensions(std::move(o));  // the core's own scanner
    ExtensionsScreen screen(extensions);
    // The screen has not been shown yet, and showing is what would start a scan, so the test asks
    // for one itself.
    extensions.reload();
    queue->runAll();
    drainMain();

    EXPECT_EQ(screen.findChild<QAbstractButton*>("tab.MCP servers")->text(), "MCP servers  2");
    ASSERT_EQ(screen.count(ExtTab::skills), 1);
    QWidget* table = screen.table();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(rowNames(table), QStringList{"pdf"});
    auto* second = table->findChild<CellText*>(QStringLiteral("secondLine"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->text(), "Fill PDF forms");
    for (const SourceTag* tag : table->findChildren<SourceTag*>()) EXPECT_NE(tag->text(), "Removed");
    // A use that could not be matched would leave the installed skill at 0. `report()` may be
    // dereferenced here only because the scan has finished and been delivered.
    EXPECT_EQ(extensions.report()->skills.at(0).uses, 1) << "the load in the log landed on the linked skill";

    Style::setSnapshot(&screen, true);
    screen.resize(1120, 740);
    screen.show();
    screen.setTab(ExtTab::mcp);
    drainMain();
    EXPECT_EQ(rowNames(screen.table()), (QStringList{"docs", "github"}));
    AppTestSupport::save(AppTestSupport::render(&screen, {1120, 740}), "extensions-linked-home-MCP");
}

// MARK: - Keyboard

namespace {

// Every control on the screen that takes a click: buttons, switches, the text field.
std::vector<QWidget*> clickableControls(QWidget& screen) {
    // Gathers the controls by type and state, independently of the Tab order, so the two can be
    // compared. Hidden and disabled controls are left out because the keyboard must skip them too.
    std::vector<QWidget*> out;
    for (QWidget* w : screen.findChildren<QWidget*>())
        if (w->isVisible() && w->isEnabled() && (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)))
            out.push_back(w);
    return out;
}

// Focus can be on no widget at all, so null gets a readable name that shows up in a failed
// comparison.
QString stopName(QWidget* w) { return w ? w->objectName() : QStringLiteral("(nothing)"); }

}  // namespace

TEST(ExtensionsScreen, TabReachesEveryControlInReadingOrderWithTheRingFromTheKeyboardOnly) {
    ScreenFixture f;
    f.store->setPreview(ExtensionReport::websiteDemo());
    ExtensionsScreen screen(*f.store);
    // Keyboard focus needs an active window, so nothing below would mean much if this failed.
    ASSERT_TRUE(KeyFocusTest::showActive(screen, {880, 740}));
    drainMain();
    auto* filter = screen.findChild<QLineEdit*>("filter");
    QWidget* field = screen.findChild<QWidget*>("filterField");
    ASSERT_TRUE(filter && field);
    // Starting from the last stop makes the first Tab wrap round to Rescan, so the walk begins at
    // the top of the order.
    filter->setFocus(Qt::MouseFocusReason);

    // The walk: the header's button, the tabs, the switch, the filter, and round again.
    const std::vector<QString> order{"rescan", "tab.Skills", "tab.MCP servers", "tab.Plugins", "usedOnly", "filter"};
    std::vector<QString> walk = KeyFocusTest::tabThrough(screen, int(order.size()), stopName);
    EXPECT_EQ(walk, order);
    EXPECT_EQ(KeyFocusTest::tabThrough(screen, 1, stopName), std::vector<QString>{"rescan"});
    // Goes backwards from Rescan, which wraps to the filter and then reaches the switch. The focus
    // is left on the switch for the loop below.
    EXPECT_EQ(KeyFocusTest::tabThrough(screen, 2, stopName, false), (std::vector<QString>{"filter", "usedOnly"}));
    // ... and it reaches every control the mouse can use, and nothing else.
    std::vector<QString> clickable;
    for (QWidget* w : clickableControls(screen)) clickable.push_back(stopName(w));
    // The widgets come in the order of the object tree, not of the walk, so both lists are sorted
    // before they are compared. A control that is missing, extra or visited twice still makes them
    // differ.
    std::sort(clickable.begin(), clickable.end());
    std::vector<QString> reached = order;
    std::sort(reached.begin(), reached.end());
    EXPECT_EQ(reached, clickable);

    // The ring shows on the control the keyboard reached, the filter's round its whole field.
    for (const QString& name : order) {
        SCOPED_TRACE(name.toStdString());
        QWidget* at = QApplication::focusWidget();
        // Tabs on from wherever the last round ended. The walk above has shown that every name is
        // reached, so the loop comes to an end.
        while (stopName(at) != name) {
            QTest::keyClick(at, Qt::Key_Tab);
            at = QApplication::focusWidget();
        }
        QWidget* drawn = name == "filter" ? field : at;
        EXPECT_GT(KeyFocusTest::ringPixels(drawn), 60);
        if (name == "filter" || name == "tab.MCP servers")
            AppTestSupport::save(AppTestSupport::render(&screen, screen.size()), "extensions-ring-" + QString(name).replace(' ', '-'));
        for (const QString& other : order) {
            if (other == name) continue;
            // Exactly zero ring pixels on every other control, so a ring left behind on the
            // previous stop fails here.
            EXPECT_EQ(KeyFocusTest::ringPixels(other == "filter" ? field : screen.findChild<QWidget*>(other)), 0)
                << other.toStdString();
        }
    }
    // A click into the field puts the caret there without a ring.
    QTest::keyClick(filter, Qt::Key_Tab);
    QTest::mouseClick(filter, Qt::LeftButton);
    EXPECT_TRUE(filter->hasFocus());
    EXPECT_EQ(KeyFocusTest::ringPixels(field), 0);

    // Space and Return: a tab switches, the switch toggles, Rescan scans.
    const auto focusOn = [&](const QString& name) {
        QWidget* w = screen.findChild<QWidget*>(name);
        w->setFocus(Qt::TabFocusReason);
        return w;
    };
    QTest::keyClick(focusOn("tab.Plugins"), Qt::Key_Space);
    EXPECT_EQ(screen.tab(), ExtTab::plugins);
    QTest::keyClick(focusOn("tab.MCP servers"), Qt::Key_Return);
    EXPECT_EQ(screen.tab(), ExtTab::mcp);
    QTest::keyClick(focusOn("usedOnly"), Qt::Key_Space);
    EXPECT_TRUE(screen.usedOnly());
    QTest::keyClick(focusOn("usedOnly"), Qt::Key_Return);
    EXPECT_FALSE(screen.usedOnly());
    QWidget* rescan = screen.findChild<QWidget*>("rescan");
    QTest::keyClick(focusOn("rescan"), Qt::Key_Return);
    EXPECT_EQ(f.queue->jobs.size(), 1u) << "Return on Rescan starts a scan";
    // The keyboard waits while the button is off, never on a tab, and is back
    // on Rescan, with its ring, once it is on again.
    EXPECT_FALSE(rescan->isEnabled());
    // Qt moves the focus on when the widget that holds it is disabled, and tab.Skills is the next
    // stop after Rescan. Left there, a second press of Space or Return would switch tabs.
    EXPECT_NE(stopName(QApplication::focusWidget()), "tab.Skills");
    f.queue->runAll();
    drainMain();
    EXPECT_EQ(QApplication::focusWidget(), rescan);
    EXPECT_GT(KeyFocusTest::ringPixels(rescan), 60);
    QTest::keyClick(focusOn("rescan"), Qt::Key_Space);
    EXPECT_EQ(f.queue->jobs.size(), 1u) << "and so does Space";
    f.queue->runAll();
    drainMain();
    EXPECT_EQ(QApplication::focusWidget(), rescan);
    // Taken elsewhere during the scan, the keyboard stays there.
    QTest::keyClick(focusOn("rescan"), Qt::Key_Return);
    // Moves the focus while the scan still waits in the queue. Handing it back to Rescan
    // afterwards would pull the keyboard away from where the user went.
    focusOn("usedOnly");
    f.queue->runAll();
    drainMain();
    EXPECT_EQ(stopName(QApplication::focusWidget()), "usedOnly");
}

// A new report is first covered by a veil that then fades and is removed. The test catches the
// veil while it exists, checks its size, and compares one point of a tile before and after.
TEST(ExtensionsScreen, ANewReportFadesInOverTheCanvas) {
    ScreenFixture f;
    ExtensionsScreen screen(*f.store);
    screen.resize(880, 740);
    screen.show();  // starts the first scan
    f.queue->runAll();
    QWidget* body = screen.findChild<QWidget*>("extensionsBody");
    // Waiting runs the event loop, which delivers the finished scan, so no separate drain is
    // needed before the veil can appear.
    ASSERT_TRUE(QTest::qWaitFor([&] { return body->findChild<QWidget*>("fadeVeil") != nullptr; }, 1000));
    QWidget* veil = body->findChild<QWidget*>("fadeVeil");
    // It covers what is in view of the report, not the whole (long) report.
    const QRect inView = QRect(body->mapFrom(&screen, QPoint(0, 0)), screen.size()).intersected(body->rect());
    EXPECT_TRUE(inView.contains(veil->geometry())) << "within the window";
    EXPECT_GE(veil->geometry().height(), inView.height() - 60);
    const QWidget* tile = screen.findChild<QWidget*>("extStat");
    ASSERT_TRUE(tile);
    // A point near the tile's right edge at half its height. The same point is read from both
    // images, so the veil is all that should make them differ.
    const QPointF inTile = QPointF(tile->mapTo(&screen, QPoint(0, 0))) + QPointF(tile->width() - 10, tile->height() / 2.0);
    // Taken before the wait below, since the veil is gone once that wait ends.
    const QImage start = AppTestSupport::render(&screen, screen.size());
    EXPECT_TRUE(QTest::qWaitFor([&] { return body->findChild<QWidget*>("fadeVeil") == nullptr; }, 2000));
    const QImage end = AppTestSupport::render(&screen, screen.size());
    EXPECT_EQ(AppTestSupport::pixelAt(end, inTile), Win::card());
    EXPECT_NE(AppTestSupport::pixelAt(start, inTile), Win::card()) << "the canvas lay over the tiles at first";
}

// Rows are made only for what is in view, and at 740 high that is not all forty. Drawing at a
// height of 2600 brings the whole list into view, so every row has to be made before the picture
// is painted.
TEST(ExtensionsScreen, ARenderOfTheWholeScreenDrawsEveryRow) {
    ScreenFixture f;
    ExtensionReport report;
    for (int i = 0; i < 40; ++i) report.skills.push_back(skill(("s" + std::to_string(i)).c_str(), 1, 0.1));
    f.store->setPreview(report);
    ExtensionsScreen screen(*f.store);
    Style::setSnapshot(&screen, true);
    screen.resize(880, 740);
    screen.show();
    drainMain();
    // A picture of the whole page, as the screenshots take it: the window made as tall as the page.
    const QImage image = AppTestSupport::render(&screen, {880, 2600});
    AppTestSupport::save(image, "extensions-40-rendered-whole");
    EXPECT_EQ(madeRows(screen.table()).size(), 40u);
    EXPECT_EQ(rowNames(screen.table()).last(), "s39");
    // Fetched after the render, because the table may have replaced its row widgets when the
    // height changed.
    RowHover* last = madeRows(screen.table()).back();
    EXPECT_TRUE(last->isVisible());
    EXPECT_LT(last->mapTo(&screen, QPoint(0, last->height())).y(), 2600) << "inside the picture";
}
