/*
 * Exercises the chat views as a user would: tests build widgets over a model fixture, feed them
 * messages, keys, clicks and resizes, then read back texts, focus, scroll positions, the clipboard
 * or rendered pixels. Typically a ChatThread or ChatStore is filled first, a view is built on it,
 * and later changes to the thread or model must reach that view, sometimes at once and sometimes
 * only after the event loop turns. Helpers sit in anonymous namespaces just before the tests that
 * use them. Several hooks outlive a single test, such as the folder chooser, the screen factory
 * and the URL handlers, so whoever sets one also takes it back.
 */
#include <climits>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QElapsedTimer>
#include <QTimer>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyleOptionSlider>
#include <QSignalSpy>
#include <QTest>
#include <QWidgetAction>

#include "AppModelTestSupport.hpp"
#include "AppTestSupport.hpp"
#include "Chat/ChatScreen.hpp"
#include "ChatTestSupport.hpp"
#include "KeyFocusTestSupport.hpp"
#include "Chat/Composer.hpp"
#include "Controls/DropShadow.hpp"
#include "Chat/ConversationView.hpp"
#include "Chat/Markdown.hpp"
#include "Chat/MessageView.hpp"
#include "Chat/NewChatView.hpp"
#include "Controls/Icons.hpp"
#include "Chat/PopMenu.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "Controls/Theme.hpp"
#include "Model/Settings.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Window/MainWindow.hpp"

using namespace Tollbeam;
using ::testing::ElementsAre;
using RozuVadi::Agent;
namespace fs = std::filesystem;

namespace {

// Flattens a menu to one string per action, in menu order, so that a whole menu can be compared in
// one ElementsAre. The texts are the raw action texts, so an ampersand in a name shows up doubled
// here: "R&D" reads "[ ] R&&D".
std::vector<std::string> menuLines(QMenu* menu) {
    // "-" divider, "# title" header, "[x] title" / "[ ] title" item.
    std::vector<std::string> out;
    // The order of the tests matters: a divider is recognised first, then a header by the
    // "menuHeader" property that buildMenu puts on it, and whatever is left counts as an item and
    // gets its tick.
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) out.push_back("-");
        else if (a->property("menuHeader").toBool()) out.push_back("# " + a->text().toStdString());
        else out.push_back(std::string(a->isChecked() ? "[x] " : "[ ] ") + a->text().toStdString());
    }
    return out;
}

// Goes through a real QMenu rather than reading the entries, so what is compared is what buildMenu
// makes of them. The menu dies on return and just the strings leave.
std::vector<std::string> entryLines(const std::vector<MenuEntry>& entries) {
    std::unique_ptr<QMenu> menu(PopMenuButton::buildMenu(entries));
    return menuLines(menu.get());
}

// Matches the action's whole text and returns the first hit, or null when there is none. Tests use
// the result straight away, so the title has to be spelt as the action holds it, doubled
// ampersands included.
QAction* itemNamed(QMenu* menu, const QString& title) {
    for (QAction* a : menu->actions())
        if (a->text() == title) return a;
    return nullptr;
}

// Makes a session with a single request, which is enough to give it an agent, a project and a
// time. The request's id is derived from the session's, so requests of different sessions do not
// share one.
std::shared_ptr<const RozuVadi::SessionData> session(const std::string& id, Agent agent, const std::string& project,
                                                     int minutesAgo, std::string title = {}) {
    auto s = std::make_shared<RozuVadi::SessionData>();
    s->id = id;
    s->agent = agent;
    s->project = project;
    // An empty title stays unset instead of becoming an empty string. MenusFollowTheChoices relies
    // on that: its third session has no title and is listed by its id, as "c — shop".
    if (!title.empty()) s->title = title;
    RozuVadi::APIRequest r;
    r.id = id + "-r";
    r.agent = agent;
    r.sessionId = id;
    // Counted back from a fixed instant, not from the clock, so the order of sessions is the same
    // on every run. With minutesAgo 3 the request is stamped 11:57:00Z, and a larger number means
    // an older session.
    r.timestamp = ModelTest::at("2026-12-01T12:00:00Z") - std::chrono::minutes(minutesAgo);
    s->main.push_back(r);
    return s;
}

// A model of its own over an empty engine; sessions are put in by hand.
struct ModelFixture {
    // Must stay above the model: members are built in order of declaration and destroyed in
    // reverse, and the model is constructed from this engine.
    ModelTest::FixtureEngine engine;
    AppModel model{ModelTest::inlineOptions(engine.engine)};
};

// The window's canvas behind a view, as the main window gives it.
void onCanvas(QWidget& w) {
    // Tests compare rendered pixels with Win::canvas(), so that colour has to be what lies behind
    // the view. The palette is copied and changed in one role, which leaves the others as the
    // app's look set them.
    QPalette pal = w.palette();
    pal.setColor(QPalette::Window, Win::canvas());
    w.setPalette(pal);
    // A child widget does not fill its own background by default; with this the colour is painted
    // whether `w` is a window or sits inside one.
    w.setAutoFillBackground(true);
}

// Given no widget, QTest types into the one with the keyboard focus.
QWidget* const focusWidget = nullptr;

// Shows `w` as an active window, so window shortcuts reach it.
void showActive(QWidget& w, QSize size) {
    // Sized before it is shown, so the first layout is already the one the test is about.
    w.resize(size);
    w.show();
    // Activated by hand because the platform the tests run on may have no window manager to do it.
    // Window shortcuts and keyboard focus both depend on the window being the active one.
    QApplication::setActiveWindow(&w);
    // ASSERT_ macros need a function returning void. A failure here is recorded and leaves this
    // helper, and the test itself carries on with its next line.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
}

}  // namespace

// MARK: - Pop-up menus

TEST(PopMenu, EntriesBecomeItemsHeadersAndDividers) {
    int chosen = 0;
    // The spelt-out entries cover combinations that the item() and header() helpers do not
    // produce: a header that is also ticked, an entry flagged as header and divider at once, and
    // one with no action given.
    std::vector<MenuEntry> entries{
        MenuEntry{"Header", true, true, false, [] {}},
        MenuEntry::item("One", true, [&] { chosen = 1; }),
        MenuEntry::item("Two", true, [&] { chosen = 2; }),
        MenuEntry{"Both flags", false, true, true, [] {}},
        MenuEntry{"Default action", false, false, false},
    };
    std::unique_ptr<QMenu> menu(PopMenuButton::buildMenu(entries));
    // A header's tick is dropped, and of the two flags the divider wins, so "Both flags" turns
    // into "-" and its title is gone. Two ticked items side by side are fine: the menu does not
    // make ticks exclusive.
    EXPECT_THAT(menuLines(menu.get()), ElementsAre("# Header", "[x] One", "[x] Two", "-", "[ ] Default action"));
    AppTestSupport::save(AppTestSupport::render(menu.get()), "pop-menu");
    // An entry without an action is still an enabled item. Choosing it just does nothing, as the
    // trigger below shows.
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && !a->property("menuHeader").toBool()) EXPECT_TRUE(a->isEnabled());

    // trigger() runs the action without the menu having been opened, so the entry's callback can
    // be checked on its own.
    itemNamed(menu.get(), "Two")->trigger();
    EXPECT_EQ(chosen, 2);
    itemNamed(menu.get(), "Default action")->trigger();  // runs nothing
    itemNamed(menu.get(), "Header")->trigger();           // a header does nothing
    EXPECT_EQ(chosen, 2);
    EXPECT_TRUE(entryLines({}).empty());
}

// The button is given a function that makes entries, not a list of them. The function reads `mode`
// each time it is called, so once "B" has set it to 1 the next click has to show the tick on B. A
// menu kept from the first click would still show it on A.
TEST(PopMenu, EachClickBuildsTheEntriesOfThatMoment) {
    int mode = 0;
    auto* chip = new Chip(QStringLiteral("folder"), std::nullopt, QStringLiteral("Pick"), true);
    PopMenuButton button(
        [&] {
            return std::vector<MenuEntry>{MenuEntry::item("A", mode == 0, [&] { mode = 0; }),
                                          MenuEntry::item("B", mode == 1, [&] { mode = 1; })};
        },
        chip);
    EXPECT_EQ(button.sizeHint(), chip->sizeHint()) << "fixed to its label's ideal size";
    QSignalSpy shown(&button, &PopMenuButton::menuShown);
    button.click();
    // Counted without turning the event loop in between, so click() has to return with the menu
    // already up. A menu run by a blocking exec() would hang the test here.
    ASSERT_EQ(shown.count(), 1);
    QMenu* first = button.openMenu();
    ASSERT_TRUE(first);
    EXPECT_THAT(menuLines(first), ElementsAre("[x] A", "[ ] B"));
    itemNamed(first, "B")->trigger();
    // Triggering an action from code does not close the menu the way a user's choice does, so it
    // is closed here to let the next click open a new one.
    first->close();
    EXPECT_EQ(mode, 1);
    button.click();
    ASSERT_TRUE(button.openMenu());
    EXPECT_THAT(menuLines(button.openMenu()), ElementsAre("[ ] A", "[x] B"));
    button.openMenu()->close();
}

// A QMenu taller than the screen may by default break into several columns. This checks that the
// app's menus stay in one column and scroll, and that one very long name cannot stretch the menu
// past the screen's width.
TEST(PopMenu, ATallAndWideMenuOpensInsideTheScreenInOneColumnThatScrolls) {
    // Many folders and sessions on a small screen, one of them with a very long name.
    const std::string longName = "So the model keeps asking for the same file again " + std::string(300, 'x') + " end";
    std::vector<MenuEntry> entries{MenuEntry::header("New task in")};
    for (int i = 0; i < 80; ++i) entries.push_back(MenuEntry::item("folder " + std::to_string(i), false, [] {}));
    entries.push_back(MenuEntry::item(longName, false, [] {}));
    auto* chip = new Chip(QStringLiteral("folder"), std::nullopt, QStringLiteral("Pick"), true);
    PopMenuButton button([&] { return entries; }, chip);
    button.click();
    QMenu* menu = button.openMenu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    QTest::qWait(50);
    // As large as the screen at most (where on it is the platform's to say; the
    // offscreen one draws a made-up frame around every window).
    const QRect screen = menu->screen()->availableGeometry();
    EXPECT_LE(menu->width(), screen.width());
    EXPECT_LE(menu->height(), screen.height());

    QList<QAction*> items;
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && !a->property("menuHeader").toBool()) items << a;
    // Eighty folders and the long name; the "New task in" header is filtered out above.
    ASSERT_EQ(items.size(), 81);
    // In one column the items share their left edge. Had the menu wrapped, the later ones would
    // start further right.
    for (QAction* a : items) EXPECT_EQ(menu->actionGeometry(a).x(), menu->actionGeometry(items.front()).x()) << "one column";
    // The longest name gives up its middle, and says itself whole on hovering.
    EXPECT_TRUE(items.back()->text().contains(QChar(0x2026)));
    // The tooltip holds the full name, while the visible text keeps its beginning and has an
    // ellipsis, U+2026, where the middle was.
    EXPECT_EQ(items.back()->toolTip().toStdString(), longName);
    EXPECT_TRUE(items.back()->text().startsWith("So the model"));

    // The last entries lie below the screen's end until the menu scrolls to them.
    EXPECT_FALSE(menu->rect().contains(menu->actionGeometry(items.back())));
    // End moves to the last item, and the menu has to scroll for that item's rectangle to come
    // inside its own. The check just before shows it was outside until then.
    QTest::keyClick(menu, Qt::Key_End);
    EXPECT_EQ(menu->activeAction(), items.back());
    EXPECT_TRUE(menu->rect().contains(menu->actionGeometry(items.back())));
    menu->close();
}

// MARK: - Messages

TEST(MessageView, ResultLineAndToolSymbols) {
    using R = ChatMessage::Result;
    // The three values are the cost, the number of turns and the seconds. The cost is written with
    // three decimals, the seconds without any, and one turn is singular.
    EXPECT_EQ(MessageView::resultText(R{0.42, 1, 12.0}), QStringLiteral("Done · $0.420 · 1 turn · 12s"));
    EXPECT_EQ(MessageView::resultText(R{0.42, 3, 12.0}), QStringLiteral("Done · $0.420 · 3 turns · 12s"));
    // A value that is absent takes its separator with it, so an empty result is just "Done". Zero
    // turns is a value like another and is shown as "0 turns".
    EXPECT_EQ(MessageView::resultText(R{}), QStringLiteral("Done"));
    EXPECT_EQ(MessageView::resultText(R{std::nullopt, 0, std::nullopt}), QStringLiteral("Done · 0 turns"));

    // Names are matched exactly, case included: "Bash" gets the terminal, while "bash" falls
    // through to the wrench that stands for unknown tools, and so does a tool of an MCP server.
    const std::vector<std::pair<std::string, std::string>> icons{
        {"Bash", "terminal"},       {"Shell", "terminal"},       {"Edit", "pencil"},        {"Write", "pencil"},
        {"MultiEdit", "pencil"},    {"NotebookEdit", "pencil"},  {"Read", "doc.text"},      {"Grep", "magnifyingglass"},
        {"Glob", "magnifyingglass"}, {"WebFetch", "globe"},      {"WebSearch", "globe"},    {"Task", "person.2"},
        {"Agent", "person.2"},      {"bash", "wrench.and.screwdriver"}, {"mcp__db__query", "wrench.and.screwdriver"}};
    for (const auto& [name, symbol] : icons) {
        EXPECT_EQ(MessageView::icon(name).toStdString(), symbol) << name;
        // Looks the symbol up in the icon set as well, since a name that maps to a symbol nobody
        // draws would pass the comparison above and show nothing.
        EXPECT_TRUE(Icons::has(QString::fromStdString(symbol))) << symbol;
    }
}

// A QLabel left at its default guesses whether its text is rich, and would draw "<b>" as bold.
// Prompts and errors must therefore be set to plain text, and a reply may be styled by its
// Markdown but not by HTML tags in it.
TEST(MessageView, AgentTextIsNeverMarkup) {
    MessageView user(ChatMessage(ChatMessage::User{"<b>not bold</b>"}));
    ASSERT_TRUE(user.textLabel());
    EXPECT_EQ(user.textLabel()->textFormat(), Qt::PlainText);
    MessageView error(ChatMessage(ChatMessage::Error{"<a href='x'>x</a>"}));
    EXPECT_EQ(error.textLabel()->textFormat(), Qt::PlainText);
    MessageView reply(ChatMessage(ChatMessage::Assistant{"**yes** <i>no</i>"}));
    // The asterisks are gone because they are Markdown; the tags are still there letter for
    // letter. In this text position 1 falls in "yes" and position 6 in the "<i>" tag, which is
    // what the two format checks below look at.
    EXPECT_EQ(reply.text(), "yes <i>no</i>");
    ReplyText* replyText = reply.replyText();
    ASSERT_TRUE(replyText);
    EXPECT_EQ(replyText->formatAt(1).fontWeight(), QFont::Bold);
    EXPECT_FALSE(replyText->formatAt(6).fontItalic()) << "markup in a reply is its text";

    // A long prompt wraps inside the bubble, which keeps 80 free on its left.
    MessageView longUser(ChatMessage(ChatMessage::User{std::string(40, 'w') + " " + std::string(400, 'x')}));
    // Rendering is what lays the view out at 600 wide. Before it the label has no position worth
    // measuring.
    AppTestSupport::render(&longUser, QSize(600, 300));
    QWidget* label = longUser.textLabel();
    // With 80 kept free and 14 of padding on each side, the text has to lie between 94 and 586.
    // The 400 x's have no space among them, so they fit there just when the label can also break
    // inside a word.
    EXPECT_GE(label->mapTo(&longUser, QPoint(0, 0)).x(), 80 + 14);
    EXPECT_LE(label->mapTo(&longUser, QPoint(label->width(), 0)).x(), 600 - 14);
    EXPECT_GT(label->height(), 30) << "wrapped onto more lines";
}

// MARK: - Composer

TEST(Composer, ShortcutsActOnlyWhileTheButtonIsActive) {
    // The counters stand for the composer's two actions. Every step below looks at both, so a
    // shortcut that does the wrong thing is caught as well as one that does nothing.
    int sends = 0, stops = 0;
    Composer::Options o;
    o.placeholder = "Type";
    o.send = [&] { ++sends; };
    o.stop = [&] { ++stops; };
    QWidget window;
    auto* composer = new Composer(o, nullptr, &window);
    composer->setGeometry(0, 0, 500, 120);
    showActive(window, QSize(500, 140));
    SendButton* button = composer->sendButton();

    // Blank draft: dim, no hint, shortcuts do nothing.
    composer->setState("Type", false, false, false);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(composer->hint()->isHidden());
    // Sent to the window and not to the text box, since the shortcuts are meant to work wherever
    // the focus is in the window.
    QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(stops, 0);

    // Something to send: Ctrl+Return sends, Escape still does nothing.
    composer->setState("Type", false, true, false);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(composer->hint()->isHidden());
    EXPECT_EQ(composer->hint()->text(), QStringLiteral("Ctrl+↩"));
    EXPECT_EQ(button->toolTip(), QStringLiteral("Send (Ctrl+↩)"));
    // Now the text box has the focus, and it takes Return itself as a line break. Ctrl+Return
    // still has to reach the shortcut from there.
    composer->editor()->setFocus();
    QTest::keyClick(composer->editor(), Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(stops, 0);

    // Running: the button stops, Escape stops, Ctrl+Return does nothing.
    composer->setState("Wait", true, false, true);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->toolTip(), QStringLiteral("Stop (esc)"));
    EXPECT_TRUE(composer->hint()->isHidden());
    QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Escape);
    // The third try to act while running: Ctrl+Return was ignored, Escape stopped once, and this
    // click makes two. The send count stays at the one from before.
    button->click();
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(stops, 2);

    // No stop supplied: the running button does nothing.
    composer->setActions([&] { ++sends; }, std::nullopt);
    // The composer is still in its running state, so without a stop action the click must not fall
    // back to sending.
    button->click();
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(sends, 1);
}

// Blurring is the costly part of a shadow, so it is kept as a picture and made again when the size
// changes. The shadow is a separate widget next to the box, under the same parent; that way a
// repaint of the box for a keystroke or the caret need not touch it.
TEST(Composer, ItsShadowIsMadeOnceAndNotRedrawnByTheCaret) {
    Composer::Options o;
    o.placeholder = "Type";
    QWidget window;
    onCanvas(window);
    auto* column = new QVBoxLayout(&window);
    // The shadow falls outside the box, so the layout has to leave room round it. The colour
    // checks at the end use this room too.
    column->setContentsMargins(40, 40, 40, 40);
    auto* composer = new Composer(o, nullptr);
    column->addWidget(composer);
    showActive(window, QSize(560, 200));
    composer->editor()->setFocus();
    // Lets the window take its final size before renders are counted; every further size would add
    // one.
    QTest::qWait(200);
    DropShadow* shadow = composer->shadow();
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->parentWidget(), &window) << "a sibling under the box";
    EXPECT_EQ(shadow->renders(), 1);

    // Typing and a blinking caret repaint the box, never the blur.
    QTest::keyClicks(composer->editor(), "Fix it");
    // Long enough for the caret to blink at Qt's usual flash time of about a second.
    QTest::qWait(1200);
    EXPECT_EQ(shadow->renders(), 1);
    // A new size makes it once more.
    window.resize(620, 200);
    QTest::qWait(100);
    EXPECT_EQ(shadow->renders(), 2);

    // It looks like a shadow: darker just below the box, gone far from it.
    const QImage image = AppTestSupport::render(&window, window.size());
    // The composer is a direct child of the window, so its geometry is already in the window's
    // coordinates, which are those of the image.
    const QRect box = composer->geometry();
    const QColor below = AppTestSupport::pixelAt(image, QPointF(box.center().x(), box.bottom() + 4));
    EXPECT_LT(below.lightness(), Win::canvas().lightness());
    // Thirty below the box is still inside the 40 of margin, and the colour there has to be
    // exactly the canvas: the shadow has ended, not just faded to nearly nothing.
    EXPECT_EQ(AppTestSupport::pixelAt(image, QPointF(box.center().x(), box.bottom() + 30)), Win::canvas());
    EXPECT_EQ(AppTestSupport::pixelAt(image, QPointF(box.center().x(), box.center().y())), QColor(26, 26, 29));
    AppTestSupport::save(image, "composer-shadow");
}

// MARK: - Conversation

TEST(ConversationView, HomeIsWrittenAsTildeOnlyAsTheLeadingFolder) {
    // The home folder is passed in, so these cases do not depend on the account that runs them.
    const QString home = "/home/al";
    EXPECT_EQ(abbreviateHome("/home/al/shop", home), "~/shop");
    EXPECT_EQ(abbreviateHome("/home/al", home), "~");
    // "/home/alice" begins with the same letters as "/home/al". The match has to end at a slash or
    // at the end of the path, or this would come out as "~ice/shop".
    EXPECT_EQ(abbreviateHome("/home/alice/shop", home), "/home/alice/shop");
    EXPECT_EQ(abbreviateHome("/data/home/al/x", home), "/data/home/al/x");
    EXPECT_EQ(abbreviateHome("/home/al/shop", "/home/al/"), "~/shop");
    // With "/" as home every path would lie inside it, so in that case nothing is shortened.
    EXPECT_EQ(abbreviateHome("/srv/x", "/"), "/srv/x");
    // A home spelt untidily ($HOME as the user set it) is the same home.
    for (const QString spelt : {"/home//al", "/home/./al", "/home/x/../al", "//home/al//", "/home/al/."})
        EXPECT_EQ(abbreviateHome("/home/al/shop", spelt), "~/shop") << spelt.toStdString();
    EXPECT_EQ(abbreviateHome("/home/alice/shop", "/home//al/"), "/home/alice/shop");

    ModelFixture f;
    // The view is given no home folder to use, so the expected texts are built on the one AppPaths
    // reports, whatever it is on this machine.
    const fs::path home2 = RozuVadi::AppPaths::home();
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, home2 / "shop", "Fix the cart", std::nullopt,
                                          PermissionMode::ask);
    ConversationView view(t, f.model);
    EXPECT_EQ(view.folderText(), "~/shop");
    EXPECT_EQ(view.sessionText(), "");
    EXPECT_EQ(view.titleLabel()->text(), "Fix the cart");
    t->setSessionId("5b1c2f4e-8a7d");
    // A long id is shortened, here to the eight characters before its first dash, and a shorter
    // one is shown whole. The label follows the thread at once, with no event loop in between.
    EXPECT_EQ(view.sessionText(), "· 5b1c2f4e");
    t->setSessionId("abc");
    EXPECT_EQ(view.sessionText(), "· abc");

    // The folder chip names the folder's last component, with or without a trailing slash.
    for (const auto& [folder, chip] : {std::pair{home2 / "shop", "shop"}, std::pair{fs::path("/w/shop/"), "shop"},
                                       std::pair{fs::path("/"), "/"}}) {
        // A path's filename() is empty both for "/w/shop/" and for "/", so taking that alone would
        // leave the chip blank in two of the three cases.
        auto thread = std::make_shared<ChatThread>(Agent::claudeCode, folder, "Fix", std::nullopt, PermissionMode::ask);
        ConversationView v(thread, f.model);
        auto* folderChip = v.findChild<Chip*>("folderChip");
        ASSERT_NE(folderChip, nullptr);
        EXPECT_EQ(folderChip->text(), chip) << folder;
    }
}

// The amount in the header is what the thread has cost so far plus the cost of the turn now
// running, which comes from the model and is found by session id. The steps add one ingredient at
// a time: running, a live turn, and then the id that ties the two together.
TEST(ConversationView, AmountIsLiveOnlyWhileRunning) {
    ModelFixture f;
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/p", "T", std::nullopt, PermissionMode::ask);
    t->setCost(0.5);
    ConversationView view(t, f.model);
    EXPECT_EQ(view.amountText(), "$0.500");
    // The view is not on screen in this test, so isVisible() would be false for everything in it.
    // isHidden() tells whether the row itself was hidden.
    EXPECT_TRUE(view.workingRow()->isHidden());

    t->setRunning(true);
    EXPECT_FALSE(view.workingRow()->isHidden());
    EXPECT_EQ(view.workingText(), "Claude Code is working…");
    EXPECT_EQ(view.workingCostText(), "") << "no session yet, no live cost";
    EXPECT_EQ(view.amountText(), "$0.500");

    RozuVadi::TurnSnapshot snap;
    snap.sessionId = "s-1";
    snap.cost = 0.25;
    // The live turn belongs to "s-1", but the thread has no session id yet, so its 0.25 cannot be
    // counted.
    f.model.setLiveTurns({{"s-1", snap}});
    EXPECT_EQ(view.amountText(), "$0.500") << "the live turn is another session's until the id is known";
    t->setSessionId("s-1");
    // 0.50 from the thread and 0.25 from the live turn. The row at the bottom shows the live part
    // alone.
    EXPECT_EQ(view.amountText(), "$0.750");
    EXPECT_EQ(view.workingCostText(), "$0.250");
    EXPECT_TRUE(view.composer()->editor()->isEnabled() == false);
    EXPECT_TRUE(view.permissionMenu()->isEnabled()) << "the mode can change while the agent works";

    t->setRunning(false);
    // The live turn is still in the model, but a thread that is not running leaves it out.
    // Otherwise the turn would be counted twice as soon as its cost had gone into the thread's
    // own.
    EXPECT_EQ(view.amountText(), "$0.500");
    EXPECT_TRUE(view.workingRow()->isHidden());
    EXPECT_TRUE(view.composer()->editor()->isEnabled());
}

TEST(ConversationView, RendersEachKindOfMessage) {
    ModelFixture f;
    const fs::path home = RozuVadi::AppPaths::home();
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, home / "work/shop", "Fix the rounding in the cart total",
                                          "5b1c2f4e-8a7d-4c1e-9f3a-2d6b8e0c4a11", PermissionMode::acceptEdits);
    t->setCost(0.04215);
    // One conversation with every kind of message in it, and with text that invites mistakes: a
    // heading the reply does not support, a javascript link, a command too long for its line, and
    // an error with angle brackets.
    t->setMessages({
        ChatMessage(ChatMessage::Notice{"Continuing an existing Claude Code session."}),
        ChatMessage(ChatMessage::User{"The cart total is off by a cent when there are three items. Can you find out "
                                      "why and fix it?"}),
        ChatMessage(ChatMessage::Assistant{"I'll look at **the build** first, then `cart.rs`.\n\n"
                                           "# Not a heading\n- see [the docs](https://example.com) and "
                                           "[this](javascript:alert(1))"}),
        ChatMessage(ChatMessage::Tool{"Read", "src/cart.rs"}),
        ChatMessage(ChatMessage::Tool{"Bash", "cargo test --workspace -- --nocapture 2>&1 | tail -n 40 && echo done "
                                              "and a lot more text that will not fit on one line at all, really"}),
        ChatMessage(ChatMessage::Tool{"mcp__db__query", "select 1"}),
        ChatMessage(ChatMessage::Error{"The agent reported an error: <rate limited>"}),
        ChatMessage(ChatMessage::Result{0.04215, 4, 12.84}),
    });
    // Running, so that the "is working" row is in the picture as well.
    t->setRunning(true);
    ConversationView view(t, f.model);
    onCanvas(view);
    Style::setSnapshot(&view, true);
    const QImage image = AppTestSupport::render(&view, QSize(884, 740));
    AppTestSupport::save(image, "conversation");
    // Few enough messages for all of them to have a row, which is what lets the checks below pick
    // rows by their index.
    ASSERT_EQ(view.messageViews().size(), 8u);
    const QString texts = AppTestSupport::visibleTexts(&view);
    EXPECT_TRUE(texts.contains("Fix the rounding in the cart total"));
    EXPECT_TRUE(texts.contains("Claude Code is working…"));
    EXPECT_EQ(view.folderText(), "~/work/shop");
    // The bubble's fill sits right, the error panel is reddish, the composer box is its own grey.
    const QWidget* bubble = view.messageViews()[1];
    // The view is the whole row and the bubble sits at its right. Four pixels in from the right
    // edge is inside the bubble's padding, where no letter can get in the way of the fill's
    // colour.
    const QPoint bubbleRight = bubble->mapTo(&view, QPoint(bubble->width() - 4, bubble->height() / 2));
    EXPECT_EQ(AppTestSupport::pixelAt(image, bubbleRight), Win::cardHi());
    const QWidget* error = view.messageViews()[6];
    const QColor panel = AppTestSupport::pixelAt(image, error->mapTo(&view, QPoint(error->width() - 4, 4)));
    // Tests the tint, not an exact colour: red has to stand clearly above green.
    EXPECT_GT(panel.red(), panel.green() + 5);
    const QWidget* box = view.composer();
    EXPECT_EQ(AppTestSupport::pixelAt(image, box->mapTo(&view, QPoint(box->width() / 2, 8))), QColor(26, 26, 29));

    // The notices, errors and explanations are whole in the smallest window; a
    // tool's one-line command may end in "…".
    view.show();
    // 940 is the smallest window's width and 237 the sidebar's, which leaves 703 for the chat.
    // Rendering at that size also lays the labels out, and cutTexts reads their geometry
    // afterwards.
    AppTestSupport::save(AppTestSupport::render(&view, QSize(940 - 237, 600)), "conversation-703");
    for (const QString& text : AppTestSupport::cutTexts(&view))
        EXPECT_TRUE(text.contains("cargo test")) << text.toStdString();
}

// MARK: - New chat form

TEST(NewChatRules, FoldersSessionsTargetAndSending) {
    using NewChatRules::Session;
    // Listed newest first, as the rules expect. Among them are two agents sharing a folder, a
    // session without any project, and more folders and sessions than the menus take.
    std::vector<Session> recent;
    recent.push_back(session("a", Agent::claudeCode, "/w/shop", 1, "Fix the cart"));
    recent.push_back(session("b", Agent::codex, "/w/shop", 2));
    recent.push_back(session("c", Agent::opencode, "/w/blog", 3));
    recent.push_back(session("d", Agent::claudeCode, "", 4));
    for (int i = 0; i < 10; ++i) recent.push_back(session("e" + std::to_string(i), Agent::codex, "/w/p" + std::to_string(i), 5 + i));

    const auto folders = NewChatRules::recentFolders(recent);
    // There are twelve different folders: shop, blog and p0 to p9. The second session in shop adds
    // none, the empty project is skipped, and the cut at eight leaves p5 as the last.
    ASSERT_EQ(folders.size(), 8u);
    EXPECT_EQ(folders[0], "/w/shop");
    EXPECT_EQ(folders[1], "/w/blog") << "every agent's folders, OpenCode's too";
    EXPECT_EQ(folders[2], "/w/p0");
    EXPECT_EQ(folders[7], "/w/p5");
    EXPECT_TRUE(NewChatRules::recentFolders({}).empty());

    const auto codex = NewChatRules::resumable(recent, Agent::codex);
    // Session b and e0 to e9 make eleven, which is below the limit.
    ASSERT_EQ(codex.size(), 11u);
    EXPECT_EQ(codex[0]->id, "b");
    for (int i = 0; i < 12; ++i) recent.push_back(session("x" + std::to_string(i), Agent::claudeCode, "/x", 30 + i));
    // The Claude Code sessions are now a, d and the twelve x's, fourteen in all, and the list
    // stops at twelve.
    EXPECT_EQ(NewChatRules::resumable(recent, Agent::claudeCode).size(), 12u);

    // The order of precedence: the folder of the session being continued, then the folder the user
    // chose, then the most recent one. With none of the three there is no target at all, and
    // nothing can be sent.
    EXPECT_EQ(NewChatRules::target(nullptr, std::nullopt, folders), fs::path("/w/shop"));
    EXPECT_EQ(NewChatRules::target(nullptr, fs::path("/mine"), folders), fs::path("/mine"));
    EXPECT_EQ(NewChatRules::target(recent[2], fs::path("/mine"), folders), fs::path("/w/blog"));
    EXPECT_EQ(NewChatRules::target(nullptr, std::nullopt, {}), std::nullopt);

    EXPECT_TRUE(NewChatRules::canSend(" go ", fs::path("/w")));
    // A prompt of nothing but white space counts as empty, while spaces around real text do no
    // harm.
    EXPECT_FALSE(NewChatRules::canSend(" \n\t ", fs::path("/w")));
    EXPECT_FALSE(NewChatRules::canSend("go", std::nullopt));
    EXPECT_EQ(NewChatRules::lastComponent("/w/shop/"), "shop");
    EXPECT_EQ(NewChatRules::lastComponent("/"), "/");
}

// Follows one form through a series of choices, each step starting from what the last one left.
// The form has no button to refresh it, so chips, menus and notes have to be right as soon as the
// model or a choice changes.
TEST(NewChatView, MenusFollowTheChoices) {
    ModelFixture f;
    ChatStore store;
    NewChatView form(f.model, store);
    EXPECT_EQ(form.targetChip()->text(), "Choose folder");
    // Without sessions there is no folder to offer and nothing to continue, so the second section
    // is left out together with its divider.
    EXPECT_THAT(entryLines(form.targetEntries()), ElementsAre("# New task in", "[ ] Choose folder…"));
    form.setPrompt("do it");
    EXPECT_FALSE(form.canSend()) << "nowhere to run";
    EXPECT_FALSE(form.composer()->sendButton()->isEnabled());

    f.model.setSessions({session("a", Agent::claudeCode, "/w/shop", 1, "Fix the cart total rounding for three items"),
                         session("b", Agent::codex, "/w/blog", 2, "Write the release notes"),
                         session("c", Agent::claudeCode, "/w/shop", 3)});
    // The newest session's folder has become the target by itself, and that is what makes the
    // prompt typed earlier sendable.
    EXPECT_EQ(form.targetChip()->text(), "shop");
    EXPECT_TRUE(form.canSend());
    EXPECT_TRUE(form.composer()->sendButton()->isEnabled());
    // Folders come from every agent's sessions, but the sessions to continue are those of the
    // chosen agent, so the Codex one is missing here. The last has no title and goes by its id.
    EXPECT_THAT(entryLines(form.targetEntries()),
                ElementsAre("# New task in", "[x] shop", "[ ] blog", "[ ] Choose folder…", "-", "# Continue a session",
                            "[ ] Fix the cart total rounding for three items — shop", "[ ] c — shop"));
    EXPECT_THAT(entryLines(form.agentEntries()), ElementsAre("[x] Claude Code", "[ ] Codex"));
    EXPECT_TRUE(form.codexNote()->isHidden());

    // A session to continue overrides the folder and leads the chips.
    form.chooseFolder(fs::path("/w/blog"));
    // The session comes after the folder and overrides it without erasing it. The step after next
    // depends on that, when blog comes back.
    form.chooseSession(f.model.recentSessions()[0]);
    EXPECT_EQ(form.target(), fs::path("/w/shop"));
    // The chip takes the first 28 characters of the title, which here end in the space after
    // "rounding". The subtitle has room for the whole of it.
    EXPECT_EQ(form.targetChip()->text(), "Continue: Fix the cart total rounding ");
    EXPECT_EQ(form.targetChip()->icon(), "arrow.uturn.forward");
    EXPECT_EQ(form.subtitle()->text(), "Continues “Fix the cart total rounding for three items” with its full context.");

    // Switching to Codex drops the Claude session and brings the chosen folder back.
    form.chooseAgent(Agent::codex);
    // A session can be continued by its own agent alone, so choosing another agent has to let go
    // of it.
    EXPECT_EQ(form.resume(), nullptr);
    EXPECT_EQ(form.target(), fs::path("/w/blog"));
    EXPECT_FALSE(form.codexNote()->isHidden());
    EXPECT_THAT(entryLines(form.targetEntries()),
                ElementsAre("# New task in", "[ ] shop", "[x] blog", "[ ] Choose folder…", "-", "# Continue a session",
                            "[ ] Write the release notes — blog"));
    form.chooseSession(f.model.recentSessions()[1]);
    // Choosing the agent that is already chosen must not count as a switch, or it would drop the
    // session picked on the line before.
    form.chooseAgent(Agent::codex);
    EXPECT_NE(form.resume(), nullptr) << "a session of the chosen agent stays";
    EXPECT_EQ(form.agentChip()->text(), "Codex");

    // The folder chooser: a cancel changes nothing, a folder clears the session.
    std::optional<fs::path> answer;
    NewChatView::setFolderChooserForTesting([&](QWidget*) { return answer; });
    form.chooseFolder();
    EXPECT_NE(form.resume(), nullptr);
    answer = fs::path("/elsewhere/proj");
    form.chooseFolder();
    // The hook is static and belongs to every form. It has to be taken back before `answer`, which
    // it refers to, goes out of scope.
    NewChatView::setFolderChooserForTesting({});
    EXPECT_EQ(form.resume(), nullptr);
    EXPECT_EQ(form.targetChip()->text(), "proj");

    // The permission menu and its explanation.
    form.choosePermission(PermissionMode::plan);
    EXPECT_EQ(form.explanation()->text(), "The agent plans but doesn’t change files or run commands.");
    auto* chip = qobject_cast<Chip*>(form.permissionMenu()->label());
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->text(), "Plan only");
    EXPECT_EQ(chip->icon(), "list.bullet.clipboard");
    form.chooseSession(f.model.recentSessions()[1]);
    AppTestSupport::save(AppTestSupport::render(&form, QSize(884, 740)), "new-chat-codex");
}

TEST(NewChatView, TitlesAndFoldersFromTheLogsStayOnOneLine) {
    ModelFixture f;
    ChatStore store;
    NewChatView form(f.model, store);
    // A line break and a right-to-left override, which would reorder what follows it.
    f.model.setSessions({session("a", Agent::claudeCode, "/w/sh\nop\u202E", 1, "Fix\nthe \u202Ecart")});
    EXPECT_EQ(form.targetChip()->text(), "sh op ");
    form.chooseSession(f.model.recentSessions()[0]);
    // Two spaces before "cart": one was in the title, the other replaces the override next to it.
    EXPECT_EQ(form.targetChip()->text(), "Continue: Fix the  cart");
    EXPECT_EQ(form.subtitle()->text(), "Continues \u201CFix the  cart\u201D with its full context.");
}

TEST(NewChatView, RendersTheForm) {
    ModelFixture f;
    ChatStore store;
    f.model.setSessions({session("a", Agent::claudeCode, "/w/shop", 1, "Fix the cart")});
    NewChatView form(f.model, store);
    onCanvas(form);
    Style::setSnapshot(&form, true);
    const QImage image = AppTestSupport::render(&form, QSize(884, 740));
    AppTestSupport::save(image, "new-chat");
    const QString texts = AppTestSupport::visibleTexts(&form);
    EXPECT_TRUE(texts.contains("What should your agent do?"));
    EXPECT_TRUE(texts.contains("Starts a new task in the folder you pick."));
    EXPECT_TRUE(texts.contains("Commands and edits need approval."));
    EXPECT_FALSE(form.composer()->hint()->isVisible());
    const QWidget* box = form.composer();
    // The pane is 884 wide, and the box stops growing at 680.
    EXPECT_LE(box->width(), 680);
    EXPECT_EQ(box->height(), 14 + 112 + 4 + 32 + 10);

    // Its explanations whole in the smallest window, the Codex note too.
    form.show();
    // Codex has a note of its own that Claude Code lacks, so the form is tried with both. Each
    // render lays the form out for the small size before its labels are measured.
    for (Agent agent : {Agent::claudeCode, Agent::codex}) {
        form.chooseAgent(agent);
        const QImage small = AppTestSupport::render(&form, QSize(940 - 237, 600));
        AppTestSupport::save(small, QStringLiteral("new-chat-703-%1").arg(int(agent)));
        const QStringList cut = AppTestSupport::cutTexts(&form);
        EXPECT_TRUE(cut.isEmpty()) << cut.join(" | ").toStdString();
    }
}

// MARK: - A whole chat through the screen

class ChatScreenFlow : public ChatTest::ChatFixture {};

// Goes the whole way from the form to a finished second turn: the prompt is typed, the screen
// swaps the form for the conversation, the agent's recorded output becomes messages, and the next
// prompt goes on in the same session.
TEST_F(ChatScreenFlow, PromptReplyToolsResultAndResume) {
    ModelFixture f;
    ChatStore store;
    // The recorded lines have to be in place before the prompt is sent, since sending starts the
    // agent.
    std::vector<std::string> commands;
    for (const auto& line : ChatTest::fixtureLines("claude-run.jsonl")) commands.push_back(out(line));
    play(commands);

    QWidget window;
    onCanvas(window);
    auto* screen = new ChatScreen(store, f.model, &window);
    screen->setGeometry(0, 0, 884, 740);
    showActive(window, QSize(884, 740));
    auto* form = qobject_cast<NewChatView*>(screen->content());
    ASSERT_TRUE(form);
    // Answers the chooser with the fixture's working folder. It is needed for one call only and is
    // taken back right after.
    NewChatView::setFolderChooserForTesting([this](QWidget*) { return std::optional<fs::path>(work); });
    form->chooseFolder();
    NewChatView::setFolderChooserForTesting({});

    // The spaces in front are on purpose: the argument the agent was started with is checked later
    // and has to come without them.
    QTest::keyClicks(form->composer()->editor(), "  Why does the build fail?");
    QTest::keyClick(form->composer()->editor(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_EQ(store.threads().size(), 1u);
    auto thread = store.threads().front();
    EXPECT_EQ(store.selectedId(), thread->id());
    // The thread exists as soon as the prompt is sent, but the screen changes its content in a
    // later turn of the event loop, so the test waits for the new view before it uses it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<ConversationView*>(screen->content()) != nullptr; }, 2000));
    auto* view = qobject_cast<ConversationView*>(screen->content());
    ASSERT_TRUE(waitIdle(*thread));
    // The thread being idle does not mean the view has drawn the last messages. This delivers what
    // is still pending.
    QCoreApplication::processEvents();

    EXPECT_EQ(lastArguments()[1], "Why does the build fail?") << "the chat trims what the form sends as typed";
    ASSERT_EQ(view->messageViews().size(), 7u);
    EXPECT_TRUE(view->messageViews()[1]->text().contains("look at the build"));
    EXPECT_TRUE(view->messageViews()[2]->message().as<ChatMessage::Tool>());
    const QString texts = AppTestSupport::visibleTexts(view);
    EXPECT_TRUE(texts.contains("Done · $0.042 · 4 turns · 12s")) << texts.toStdString();
    EXPECT_EQ(view->amountText(), "$0.042");
    EXPECT_EQ(view->sessionText(), "· 5b1c2f4e");
    const QImage image = AppTestSupport::render(window.findChild<ChatScreen*>(), QSize(884, 740));
    AppTestSupport::save(image, "chat-flow");

    // The second turn resumes the agent's session.
    play({out(R"({"type":"result","subtype":"success","is_error":false,"duration_ms":900,"num_turns":1,"session_id":"5b1c2f4e-8a7d-4c1e-9f3a-2d6b8e0c4a11","total_cost_usd":0.01})")});
    // The keyboard went from the form's prompt box to the chat's, which has it back
    // once the turn is over: typing goes straight in.
    EXPECT_EQ(QApplication::focusWidget(), view->composer()->editor());
    // Typed into whatever has the focus and not into the box by name, so the text arrives in the
    // draft just when the focus really went there.
    QTest::keyClicks(focusWidget, "Go on");
    EXPECT_EQ(view->draft(), "Go on");
    QTest::keyClick(focusWidget, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(view->draft().isEmpty());
    // While it runs the keyboard is on Stop; once it is over, back in the box.
    EXPECT_EQ(QApplication::focusWidget(), view->composer()->sendButton());
    ASSERT_TRUE(waitIdle(*thread));
    EXPECT_EQ(QApplication::focusWidget(), view->composer()->editor());
    EXPECT_TRUE(view->composer()->editorRing());
    const auto args = lastArguments();
    const auto resume = std::find(args.begin(), args.end(), "--resume");
    // Checked first, because the next line reads the argument after it. That argument must be the
    // session id the first run reported.
    ASSERT_NE(resume, args.end());
    EXPECT_EQ(*(resume + 1), "5b1c2f4e-8a7d-4c1e-9f3a-2d6b8e0c4a11");
    // The second turn's 0.01 is added to the first turn's cost; it does not replace it.
    EXPECT_EQ(view->amountText(), "$0.052");
    EXPECT_EQ(screen->content(), view) << "the same conversation goes on";
}

// The screen shows the form when no thread is selected and a conversation when one is. The change
// happens within setSelectedId, since the test looks at the content straight away.
TEST(ChatScreen, FollowsTheSelection) {
    ModelFixture f;
    ChatStore store;
    auto a = std::make_shared<ChatThread>(Agent::claudeCode, "/w/a", "A", std::nullopt, PermissionMode::ask);
    auto b = std::make_shared<ChatThread>(Agent::codex, "/w/b", "B", std::nullopt, PermissionMode::ask);
    store.setThreads({a, b});
    ChatScreen screen(store, f.model);
    EXPECT_TRUE(qobject_cast<NewChatView*>(screen.content()));

    store.setSelectedId(a->id());
    auto* first = qobject_cast<ConversationView*>(screen.content());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->thread(), a);
    // The draft lives in the view and not in the thread. Selecting b replaces the view, so when a
    // comes back it gets a new one with an empty box.
    first->setDraft("half a thought");
    store.setSelectedId(b->id());
    auto* second = qobject_cast<ConversationView*>(screen.content());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->thread(), b);
    store.setSelectedId(a->id());
    auto* again = qobject_cast<ConversationView*>(screen.content());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->draft().isEmpty()) << "a chat opened anew starts with an empty draft";
    store.setSelectedId(std::nullopt);
    EXPECT_TRUE(qobject_cast<NewChatView*>(screen.content()));
}

// New messages pull the list to its end, but a reply that grows while the reader is looking at
// something further up must not. The view tells the two apart by the number of messages: replacing
// the last one keeps 41, and the tool row makes it 42.
TEST(ConversationView, ScrollsToTheEndOnlyWhenTheCountChanges) {
    ModelFixture f;
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/p", "T", std::nullopt, PermissionMode::ask);
    std::vector<ChatMessage> ms;
    for (int i = 0; i < 40; ++i) ms.emplace_back(ChatMessage::User{"message " + std::to_string(i)});
    ms.emplace_back(ChatMessage::Assistant{"reply"});
    t->setMessages(ms);
    QWidget window;
    auto* view = new ConversationView(t, f.model, &window);
    view->setGeometry(0, 0, 700, 500);
    showActive(window, QSize(700, 500));
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 2000))
        << "opens at the end";

    // Moves the bar through the same action a user's key or click would trigger, so the view sees
    // it as the reader scrolling.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);  // the user scrolls up
    ASSERT_EQ(bar->value(), 0);
    ms.back() = ChatMessage(ChatMessage::Assistant{"reply that grew\nover\nlines"});
    // A new ChatMessage has an id of its own. Giving it the old one makes it the same message with
    // more text, which is the case meant here.
    ms.back().id = t->messages().back().id;
    t->setMessages(ms);
    QTest::qWait(300);  // longer than a scroll's animation
    EXPECT_EQ(bar->value(), 0) << "text growing inside a message does not scroll";

    ms.emplace_back(ChatMessage::Tool{"Read", "a.txt"});
    t->setMessages(ms);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->value() > 0 && bar->value() == bar->maximum(); }, 2000));
}

// Rows far from the view are not built and are counted in at estimated heights. While the thumb is
// dragged up, rows get built and the real heights replace the estimates, so the list's length
// changes under the mouse. The thumb must still end at the top, with the first message showing.
TEST(ConversationView, OneDragOfTheThumbToTheTopShowsTheFirstMessage) {
    ModelFixture f;
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/p", "T", std::nullopt, PermissionMode::ask);
    std::vector<ChatMessage> ms;
    // Four messages a round make 500, of four kinds and so of quite different heights.
    for (int i = 0; i < 125; ++i) {
        ms.emplace_back(ChatMessage::User{"question " + std::to_string(i)});
        ms.emplace_back(ChatMessage::Assistant{"An answer of a few lines, number " + std::to_string(i) +
                                               ", long enough to wrap in the column once or twice, with `code` "
                                               "and **strong** words.\n\nAnd a second paragraph."});
        ms.emplace_back(ChatMessage::Tool{"Read", "src/file" + std::to_string(i) + ".cpp"});
        ms.emplace_back(ChatMessage::Result{0.01, 1, 2.0});
    }
    t->setMessages(ms);
    QWidget window;
    auto* view = new ConversationView(t, f.model, &window);
    view->setGeometry(0, 0, 700, 500);
    showActive(window, QSize(700, 500));
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 2000));
    QTest::qWait(300);  // the scroll to the end settles
    // messageView() gives null for a row that is not built. With the list at its end, the first
    // row is far out of reach.
    EXPECT_FALSE(view->messageView(0)) << "a long chat opens building only what shows";
    EXPECT_LT(view->messageViews().size(), 60u);
    // The thumb stands for the whole chat: it is small.
    EXPECT_GT(bar->maximum(), 500 * 20);

    // One drag of the thumb, from where it is to the very top.
    QStyleOptionSlider option;
    // The scroll bar does not give out its style option, so one is filled in from its public
    // values. The style then says where it draws the thumb, and the mouse can grab it whatever the
    // style.
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = option.sliderValue = bar->value();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    ASSERT_TRUE(thumb.isValid());
    const QPoint grab = thumb.center();
    QTest::mousePress(bar, Qt::LeftButton, {}, grab);
    // Moves up in steps of 40 as a hand would, so that the list can adjust in between. The release
    // lies above the bar's upper end, which makes sure the drag reaches the very top.
    for (int y = grab.y(); y > -40; y -= 40) QTest::mouseMove(bar, QPoint(grab.x(), y));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(grab.x(), -40));
    QTest::qWait(300);
    EXPECT_EQ(bar->value(), 0) << "the thumb stays at the top";
    MessageView* first = view->messageView(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message().id, ms[0].id);
    // The row's rectangle in the viewport's coordinates. It has to overlap what is visible, since
    // a row can be built without being on screen.
    const QRect shown(first->mapTo(view->scrollArea()->viewport(), QPoint(0, 0)), first->size());
    EXPECT_TRUE(view->scrollArea()->viewport()->rect().intersects(shown)) << "the first message shows";
    EXPECT_LT(view->messageViews().size(), 60u) << "and the rows far below were let go";
}

// MARK: - Hostile text, floods and a form that goes

TEST(MessageView, AReplyThatGrowsIsCutAgainOnlyWhereItGrew) {
    // A reply in progress is handed to the view again and again, a bit longer each time. Cutting
    // it anew each time would cost more with every piece, so the view keeps what it has; the test
    // makes sure this gives the same text and sections as cutting the whole at once.
    ChatMessage m(ChatMessage::Assistant{"First **part**, with [a link](https://example.com)."});
    MessageView view(m);
    ReplyText* reply = view.replyText();
    ASSERT_TRUE(reply);
    std::string text = std::get<ChatMessage::Assistant>(m.kind).text;
    std::string shown = "First part, with a link.";
    // Adds a paragraph to the source and its expected look to `shown`, keeping the two in step.
    // The view is given the whole message each time and has to find out for itself what is new.
    auto grow = [&](const std::string& piece, const std::string& asShown) {
        text += "\n\n" + piece;
        shown += "\n\n" + asShown;
        m.kind = ChatMessage::Assistant{text};
        view.setMessage(m);
    };
    grow("Second *part*.", "Second part.");
    grow("Third `code`\nover two lines.", "Third code\nover two lines.");
    // Enough paragraphs for several sections.
    for (int i = 0; i < 200; ++i) grow("Paragraph " + std::to_string(i) + " of *many*.", "Paragraph " + std::to_string(i) + " of many.");
    EXPECT_EQ(view.text().toStdString(), shown);
    EXPECT_GT(reply->sectionCount(), 2u);
    // Cut piece by piece as it is cut whole.
    MessageView whole(m);
    // Sections must end at the same places either way, or the layout of a reply would depend on
    // how it happened to arrive.
    EXPECT_EQ(whole.replyText()->sectionCount(), reply->sectionCount());
    EXPECT_EQ(whole.text(), view.text());
    // In "First part, with a link." position 7 lies in "part", whose bold type must have survived
    // all the growing.
    EXPECT_TRUE(reply->formatAt(7).fontWeight() == QFont::Bold);

    // Markup never reaches across a blank line; a reply replaced by another text is drawn anew.
    m.kind = ChatMessage::Assistant{"*open\n\nclose*"};
    // This text does not begin with the old one, so nothing can be kept. The asterisks stand in
    // different paragraphs and stay as typed.
    view.setMessage(m);
    EXPECT_EQ(view.text(), "*open\n\nclose*");

    // A row shares its reply's text with the chat: the chat's text growing leaves the
    // row's as it was until the row is given the grown message.
    ChatMessage chat(ChatMessage::Assistant{"One."});
    MessageView row(chat);
    // Changes the chat's string in place. The row has to keep showing "One." until setMessage, so
    // its text and its layout cannot drift apart.
    std::get<ChatMessage::Assistant>(chat.kind).text.append("\n\nTwo.");
    EXPECT_EQ(row.text(), "One.");
    row.setMessage(chat);
    EXPECT_EQ(row.text(), "One.\n\nTwo.");
}

TEST(MessageView, AReplyIsAKeyboardStopExactlyWhenItShowsAWebLink) {
    struct Case {
        const char* text;
        bool link;
    };
    // The first six have a link to a web page, in any case of letters, with spaces, a line break
    // or a title around the address, or in angle brackets. The others look similar but do not
    // count: a bare address, other schemes, the word http in plain text, and a link inside code.
    const Case cases[] = {
        {"See [the docs](https://example.com).", true},
        {"See [the docs](HTTP://EXAMPLE.COM/x).", true},
        {"See [the docs](  <https://example.com/a>  \"Title\").", true},
        {"See [the docs](\nhttps://example.com).", true},
        {"See <https://example.com/x>.", true},
        {"See [**the** docs](http://example.com) and more.", true},
        {"See https://example.com as plain text.", false},
        {"See [the file](file:///etc/passwd) and [that](javascript:alert(1)).", false},
        {"See [a](ftp://http.example/) and <mailto:http@example.com>.", false},
        {"Say http, HTTPS, (http) and ] (http://x).", false},
        {"`[code](https://example.com)` only.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool parsed = false;
        for (const Markdown::Span& span : Markdown::render(c.text)) parsed = parsed || span.link.has_value();
        // Asks the parser first, so that a wrong row in the table is not mistaken for a wrong
        // focus policy. The policy itself is read right after the view is built, without waiting.
        ASSERT_EQ(parsed, c.link) << "the case says what the parser finds";
        MessageView view(ChatMessage(ChatMessage::Assistant{c.text}));
        // A click gives any reply the keyboard, to select in.
        EXPECT_EQ(view.replyText()->focusPolicy(), c.link ? Qt::StrongFocus : Qt::ClickFocus);
    }
    // A reply that grows a link becomes a stop, and one replaced by plain text stops being one.
    ChatMessage m(ChatMessage::Assistant{"Plain first."});
    // The policy has to follow the text in both directions. A reply left as a Tab stop after its
    // link is gone would hold the keyboard at a place with nothing to open.
    MessageView view(m);
    EXPECT_EQ(view.replyText()->focusPolicy(), Qt::ClickFocus);
    m.kind = ChatMessage::Assistant{"Plain first.\n\nThen [a link](https://example.com)."};
    view.setMessage(m);
    EXPECT_EQ(view.replyText()->focusPolicy(), Qt::StrongFocus);
    m.kind = ChatMessage::Assistant{"Something else."};
    view.setMessage(m);
    EXPECT_EQ(view.replyText()->focusPolicy(), Qt::ClickFocus);
}

TEST(MessageView, ToolRowsShowAgentTextAsPlainOneLineText) {
    // A command from an agent may be huge, hold markup or span lines.
    std::string command = "echo <b>bold</b> &&\tls\nrm -rf build";
    // Makes the command almost 1.9 MB long. The limits below on the tooltip and on the row's width
    // hold only if the text is shortened before it is measured.
    for (int i = 0; i < 200000; ++i) command += " arg" + std::to_string(i);
    MessageView view(ChatMessage(ChatMessage::Tool{"Shell", command}));
    auto rows = view.findChildren<QWidget*>("toolRow");
    ASSERT_EQ(rows.size(), 1u);
    QWidget* row = rows[0];
    // Qt shows a tooltip as rich text when it looks like markup, so the command has to be escaped
    // to be read as it is.
    const QString tip = row->toolTip();
    EXPECT_TRUE(tip.contains("&lt;b&gt;bold&lt;/b&gt;")) << "the tooltip is plain text";
    EXPECT_FALSE(tip.contains("<b>"));
    EXPECT_LT(tip.size(), 3000) << "the tooltip holds the start of the command, not all of it";
    EXPECT_LT(row->sizeHint().width(), 2000) << "the row measures what it can show, not the whole command";
    AppTestSupport::render(&view, QSize(700, 40));
    EXPECT_LE(row->width(), 700);
}

// The title can be a prompt with several lines in it. The second view, with a plain short title,
// supplies the height of one line in this font, so no number has to be fixed here.
TEST(ConversationView, TheHeaderTitleIsOneLine) {
    ModelFixture f;
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/p", "Fix it\nand then\r\nthe rest\tnow",
                                          std::nullopt, PermissionMode::ask);
    auto plain = std::make_shared<ChatThread>(Agent::claudeCode, "/w/p", "Fix it", std::nullopt, PermissionMode::ask);
    ConversationView view(t, f.model);
    ConversationView reference(plain, f.model);
    EXPECT_FALSE(view.titleLabel()->text().contains('\n'));
    EXPECT_FALSE(view.titleLabel()->text().contains('\t'));
    EXPECT_TRUE(view.titleLabel()->text().startsWith("Fix it and then"));
    EXPECT_EQ(view.titleLabel()->sizeHint().height(), reference.titleLabel()->sizeHint().height());
    // A title that changes later has to be put on one line as well, not just the one the view
    // started with.
    t->setTitle("Another\ntitle");
    EXPECT_EQ(view.titleLabel()->text(), "Another title");
}

// In an action's text a single ampersand marks the accelerator and a tab sets off the shortcut
// column. A folder's name must cause neither, so ampersands are doubled and tabs and line breaks
// become spaces.
TEST(PopMenu, FolderAndSessionTitlesAreShownAsTheyAre) {
    int chosen = 0;
    std::vector<MenuEntry> entries{
        MenuEntry::header("R&D\tfolders"),
        MenuEntry::item("R&D", false, [&] { chosen = 1; }),
        MenuEntry::item("fix\tthe\nbuild && ship", false, [&] { chosen = 2; }),
    };
    std::unique_ptr<QMenu> menu(PopMenuButton::buildMenu(entries));
    // Each ampersand is doubled on its own, so the two in "build && ship" come out as four.
    EXPECT_THAT(menuLines(menu.get()), ElementsAre("# R&&D folders", "[ ] R&&D", "[ ] fix the build &&&& ship"));
    // A header is a widget action with a label in it. The label shows its text as it is, so there
    // the ampersand stands single, while the action's own text has it doubled.
    auto* headerAction = qobject_cast<QWidgetAction*>(menu->actions().at(0));
    ASSERT_TRUE(headerAction);
    auto* caption = qobject_cast<QLabel*>(headerAction->defaultWidget());
    ASSERT_TRUE(caption);
    EXPECT_EQ(caption->text(), "R&D folders");
    EXPECT_EQ(caption->textFormat(), Qt::PlainText);
    // No item takes a keyboard accelerator from a name.
    for (QAction* a : menu->actions()) EXPECT_TRUE(QKeySequence::mnemonic(a->text()).isEmpty()) << a->text().toStdString();
    itemNamed(menu.get(), "R&&D")->trigger();
    EXPECT_EQ(chosen, 1);
}

// The chooser is a window of its own that stays open while the app goes on. The test first answers
// it as usual and then switches the section while it is open, when the form that would get the
// answer is deleted.
TEST(NewChatView, TheFolderChooserCanOutliveNeitherItsFormNorTheWindowsChanges) {
    ModelFixture f;
    ChatStore store;
    MemoryDefaultsStore defaults;
    AppSettings settings{defaults};
    MainWindow nav{defaults, [](MainWindow&) { return new QWidget; }};
    // The factory is kept per section for the whole program and refers to this test's locals, so
    // it is cleared again at the end.
    MainWindow::setScreenFactory(MainSection::chat, [&](MainWindow&) -> QWidget* { return new ChatScreen(store, f.model); });
    auto* view = new MainView(nav, f.model, settings, defaults);
    QWidget window;
    view->setParent(&window);
    view->setGeometry(0, 0, 1000, 700);
    showActive(window, QSize(1000, 700));

    // Looked up anew at each use, because a change of section replaces the screen and the form
    // with it. An earlier pointer would be left dangling.
    auto form = [&] {
        auto* screen = qobject_cast<ChatScreen*>(view->screen());
        return screen ? qobject_cast<NewChatView*>(screen->content()) : nullptr;
    };
    ASSERT_TRUE(form());

    // A folder chosen in the chooser becomes the form's.
    form()->chooseFolder();
    // A QPointer turns null when its object is deleted, and that is how the test sees the chooser
    // and the form go.
    QPointer<QFileDialog> dialog = form()->folderDialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    const QString folder = QString::fromStdString(RozuVadi::AppPaths::home().string());
    dialog->selectFile(folder);
    // QFileDialog makes accept() protected, but in QDialog it is public and virtual, so calling it
    // through the base still runs the file dialog's version.
    static_cast<QDialog*>(dialog.data())->accept();  // as the "Use Folder" button does
    EXPECT_EQ(form()->folder(), fs::path(folder.toStdString()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 2000)) << "the chooser goes once answered";

    // The status menu's "Spend…" while the chooser is open: the section changes, the
    // form goes and takes its chooser with it; nothing of them runs afterwards.
    QTimer::singleShot(0, &nav, [&] { nav.setSection(MainSection::spend); });
    QPointer<NewChatView> before = form();
    // Returns with the chooser open. The timer set above has not fired yet and does so once the
    // event loop turns in the waits below.
    before->chooseFolder();
    dialog = before->folderDialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(QTest::qWaitFor([&] { return before.isNull(); }, 2000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 2000));
    EXPECT_EQ(nav.section(), MainSection::spend);
    nav.setSection(MainSection::chat);
    ASSERT_TRUE(form());
    // The folder chosen in the first part belonged to the old form and went with it.
    EXPECT_FALSE(form()->folder().has_value()) << "a fresh form";
    MainWindow::setScreenFactory(MainSection::chat, {});
    // Deleting a child takes it off its parent, so the window does not delete it a second time.
    delete view;
}

// Messages arrive much faster than they can be drawn. The view is expected to take note of them,
// wait until the event loop turns and then build the rows near the end, so the number of widgets
// depends on the window's height and not on the 10,000 messages.
TEST(ConversationView, AFloodOfRecordsBuildsOnlyTheRowsThatShow) {
    ModelFixture f;
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/p", "T", std::nullopt, PermissionMode::ask);
    QWidget window;
    auto* view = new ConversationView(t, f.model, &window);
    view->setGeometry(0, 0, 700, 500);
    showActive(window, QSize(700, 500));
    int built = 0;
    // Counts the widgets that really exist under the view rather than asking it for its list, so
    // rows that were dropped but not deleted would be noticed.
    auto count = [&] { built = static_cast<int>(view->findChildren<MessageView*>().size()); };
    // 10,000 records in one read, as a flood arrives.
    for (int i = 0; i < 10000; ++i)
        t->handle(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/a/f)" +
                  std::to_string(i) + R"(.txt"}}]}})");
    count();
    EXPECT_EQ(built, 0) << "nothing is built while the records come in";
    QCoreApplication::processEvents();
    QTest::qWait(300);  // the scroll to the end settles
    count();
    EXPECT_EQ(t->messages().size(), 10000u);
    EXPECT_GT(built, 0);
    EXPECT_LE(built, 60) << "only the rows near the end are built";
    // What was built has to be the end of the chat: the last row carries the last message's id.
    EXPECT_EQ(view->messageViews().back()->message().id, t->messages().back().id);

    // Records that keep coming keep the rows to what shows.
    for (int round = 0; round < 5; ++round) {
        // The comma joins both calls into the loop's one statement, so each step adds a text and a
        // tool record, 100 in a round and 500 over the five rounds.
        for (int i = 0; i < 50; ++i) t->handle(R"({"type":"assistant","message":{"content":[{"type":"text","text":"more"}]}})"),
                                     t->handle(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{}}]}})");
        QCoreApplication::processEvents();
    }
    QTest::qWait(300);
    count();
    EXPECT_LE(built, 60);
    EXPECT_EQ(view->messageViews().back()->message().id, t->messages().back().id);
}

// MARK: - A conversation at rest

namespace {

// Counts the layout requests and paints that reach the widgets under `root`.
class RestWatch final : public QObject {
public:
    // Watches the application instead of each widget, so rows created after the watch began are
    // seen too.
    explicit RestWatch(QWidget* root) : root_(root) { qApp->installEventFilter(this); }
    ~RestWatch() override { qApp->removeEventFilter(this); }
    void reset() { layouts = paints = 0; }
    int layouts = 0;
    int paints = 0;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        auto* w = qobject_cast<QWidget*>(o);
        // Every event of the program comes through here, so the rest is filtered out by asking
        // whether the widget is `root_` or lies under it.
        if (w && (w == root_ || root_->isAncestorOf(w))) {
            if (e->type() == QEvent::LayoutRequest) ++layouts;
            if (e->type() == QEvent::Paint) ++paints;
        }
        // Counting must not change anything, so the event goes on to its receiver.
        return false;
    }

private:
    // Not owned; it has to outlive the watch, which looks at it on every event.
    QWidget* root_;
};

}  // namespace

// A layout that keeps asking for another one costs power without showing. After the first layout a
// conversation that does not change must cause no layout, no painting and no measuring, and the
// same must hold again once a message has been added.
TEST(ConversationView, ASettledConversationIsIdle) {
    ModelFixture f;
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/shop", "Fix the cart", "5b1c2f4e",
                                          PermissionMode::ask);
    t->setMessages({
        ChatMessage(ChatMessage::User{"Fail with stderr"}),
        ChatMessage(ChatMessage::Assistant{"I'll look at **the build** first, then `cart.rs`.\n\n"
                                           "- see [the docs](https://example.com)\n\nA longer paragraph that wraps "
                                           "over more than one line in the column, so its height depends on its width."}),
        ChatMessage(ChatMessage::Tool{"Bash", "cargo test --workspace"}),
        ChatMessage(ChatMessage::User{"A longer prompt that wraps inside its bubble, because it says a great deal more "
                                      "than fits on one line of the conversation's column."}),
        ChatMessage(ChatMessage::Error{"The agent reported an error: rate limited"}),
        ChatMessage(ChatMessage::Result{0.04215, 4, 12.84}),
    });
    QWidget window;
    onCanvas(window);
    auto* view = new ConversationView(t, f.model, &window);
    view->setGeometry(0, 0, 884, 740);
    showActive(window, QSize(884, 740));
    // The list alone, not the whole view: the caret blinking in the reply box does paint and would
    // spoil the count.
    QWidget* list = view->scrollArea()->widget();
    RestWatch watch(list);
    QTest::qWait(500);  // the first layout and the scroll to the end

    watch.reset();
    // A running total over all message views, so just the difference across the wait says
    // anything.
    const auto measured = MessageView::measureCount();
    QTest::qWait(1000);
    EXPECT_EQ(watch.layouts, 0) << "nothing changed, nothing is laid out";
    EXPECT_EQ(watch.paints, 0) << "nothing changed, nothing is drawn";
    EXPECT_EQ(MessageView::measureCount() - measured, 0u) << "no row is measured again";

    // A new message is laid out and shown, and the list comes to rest again.
    std::vector<ChatMessage> ms = t->messages();
    ms.emplace_back(ChatMessage::User{"Go on"});
    t->setMessages(ms);
    QTest::qWait(500);
    // Every message has a row here, the new one included, so back() is the one just added.
    ASSERT_EQ(view->messageViews().size(), ms.size());
    MessageView* added = view->messageViews().back();
    EXPECT_GT(added->height(), 0);
    EXPECT_TRUE(view->scrollArea()->viewport()->rect().intersects(
        QRect(added->mapTo(view->scrollArea()->viewport(), QPoint(0, 0)), added->size())))
        << "scrolled to the new message";
    watch.reset();
    QTest::qWait(1000);
    EXPECT_EQ(watch.layouts, 0);
    EXPECT_EQ(watch.paints, 0);
}

TEST(MessageView, ABubbleIsAsWideAsItsTextUpToTheColumnsLimit) {
    // Room for the text in a 700 wide row: 700 - 80 - 2 × 14.
    constexpr int row = 700;
    // 592 pixels for the text.
    constexpr int room = row - 80 - 2 * 14;
    const std::vector<std::pair<std::string, bool>> bubbles{
        // text, wraps
        {"Fail with stderr", false},
        {"Go on", false},
        {"x", false},
        {"Why?", false},
        {"fff", false},
        {"Run the tests, then fix what fails first", false},
        {"Two lines\nof text, the second one longer", false},
        {"Ünïcödé — “quoted” text…", false},
        {"The cart total is off by a cent when there are three items in it. Can you find out why and fix it?", true},
        {std::string(40, 'w') + " " + std::string(400, 'x'), true},
    };
    for (std::size_t i = 0; i < bubbles.size(); ++i) {
        const auto& [text, wraps] = bubbles[i];
        MessageView view(ChatMessage(ChatMessage::User{text}));
        const QImage image = AppTestSupport::render(&view, QSize(row, view.heightForWidth(row)));
        QLabel* label = view.textLabel();
        ASSERT_TRUE(label);
        // At a width of about a million nothing wraps, so this is the height of the line breaks
        // already in the text. For "Two lines\nof text, the second one longer" that is two lines.
        const int oneLinePerLine = label->heightForWidth(1 << 20);
        qreal natural = 0;
        // The longest of the text's own lines decides how wide the bubble needs to be.
        for (const QString& line : QString::fromStdString(text).split('\n'))
            natural = std::max(natural, QFontMetricsF(label->font()).horizontalAdvance(line));
        const QRect inRow(label->mapTo(&view, QPoint(0, 0)), label->size());
        // right() is the last pixel inside, so one is added for the edge itself. With 14 of
        // padding after it the text has to end at 686 of 700.
        EXPECT_EQ(inRow.right() + 1 + 14, row) << text << ": the bubble sits at the right edge";
        if (wraps) {
            // A text that wraps gets all the room there is, so the bubble does not become narrower
            // than the column allows.
            EXPECT_EQ(inRow.width(), room) << text;
            EXPECT_GT(inRow.height(), oneLinePerLine) << text;
        } else {
            EXPECT_EQ(inRow.height(), oneLinePerLine) << text << ": no line wraps";
            EXPECT_GE(inRow.width(), natural) << text;
            // Four pixels of slack for rounding up fractions of a letter's width. The bound from
            // below matters as much: a pixel too few would push the last word onto a second line.
            EXPECT_LE(inRow.width(), natural + 4) << text << ": the bubble is as wide as its text";
            AppTestSupport::save(image, QStringLiteral("bubble-%1").arg(i));
        }
    }
}

// The keyboard's path through a chat that is being read: it starts in the reply box, goes to Stop
// while a turn runs, to a message when one is clicked, and back to the box by Tab or a click. Rows
// that appear in the meantime must not take it.
TEST(ConversationView, AClickInAMessageGivesItTheKeyboardAndTabOrAClickGivesItBack) {
    ModelFixture f;
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/shop", "Fix the cart", std::nullopt,
                                          PermissionMode::ask);
    t->setMessages({ChatMessage(ChatMessage::User{"Why does the build fail?"})});
    QWidget window;
    onCanvas(window);
    auto* view = new ConversationView(t, f.model, &window);
    view->setGeometry(0, 0, 884, 740);
    showActive(window, QSize(884, 740));
    QWidget* editor = view->composer()->editor();
    ASSERT_EQ(QApplication::focusWidget(), editor) << "an open chat takes typing in its reply box";

    // A turn runs, and two replies (one with a link) and an error come in.
    t->setRunning(true);
    std::vector<ChatMessage> ms = t->messages();
    ms.emplace_back(ChatMessage::Assistant{"I'll look at **the build** first, see [the docs](https://example.com)."});
    ms.emplace_back(ChatMessage::Assistant{"The linker can't find `libcart`."});
    ms.emplace_back(ChatMessage::Error{"The agent reported an error: rate limited"});
    t->setMessages(ms);
    QTest::qWait(50);
    EXPECT_FALSE(editor->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), view->composer()->sendButton())
        << "the keyboard goes on to Stop, no message takes it";
    ASSERT_EQ(view->messageViews().size(), 4u);
    for (MessageView* m : view->messageViews()) {
        QWidget* text = m->selectableText();
        ASSERT_TRUE(text);
        // A click gives a message's text the keyboard; Tab reaches a reply only for its links.
        EXPECT_TRUE(text->focusPolicy() & Qt::ClickFocus);
        // Just the second message has a web link, so it is the one that Tab stops at.
        EXPECT_EQ(bool(text->focusPolicy() & Qt::TabFocus), m == view->messageViews()[1]);
        if (auto* label = qobject_cast<QLabel*>(text)) {
            EXPECT_FALSE(label->textInteractionFlags() & (Qt::TextSelectableByKeyboard | Qt::TextEditable))
                << "no caret in a message";
        }
    }

    // A click in a reply: Ctrl+A and Ctrl+C act on that reply, with no ring and no link chosen.
    for (std::size_t i : {1u, 2u}) {
        ReplyText* reply = view->messageViews()[i]->replyText();
        ASSERT_TRUE(reply);
        // At the start of the first line, which is plain text in both replies, so the click cannot
        // hit the link.
        QTest::mouseClick(reply, Qt::LeftButton, {}, QPoint(2, 8));
        EXPECT_EQ(QApplication::focusWidget(), reply);
        EXPECT_FALSE(KeyFocus::of(reply)->ringShown());
        EXPECT_FALSE(reply->focusedLink());
        QTest::keyClick(focusWidget, Qt::Key_A, Qt::ControlModifier);
        EXPECT_TRUE(reply->selectedText() == reply->text()) << reply->selectedText().toStdString();
        QTest::keyClick(focusWidget, Qt::Key_C, Qt::ControlModifier);
        // The copied text is the one shown: asterisks and backticks are gone, as the check after
        // the loop spells out.
        EXPECT_EQ(QGuiApplication::clipboard()->text(), reply->text());
    }
    EXPECT_FALSE(view->messageViews()[1]->replyText()->hasSelection()) << "one selection at a time";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "The linker can't find libcart.");

    // So in the prompt's bubble, selected in part with the mouse, then whole.
    QLabel* bubble = view->messageViews()[0]->textLabel();
    const int mid = bubble->height() / 2;
    // A drag from the left edge to the middle, so that a part of the prompt is selected and the
    // copy can be told apart from copying the whole.
    QTest::mousePress(bubble, Qt::LeftButton, {}, QPoint(2, mid));
    QTest::mouseMove(bubble, QPoint(bubble->width() / 2, mid));
    QTest::mouseRelease(bubble, Qt::LeftButton, {}, QPoint(bubble->width() / 2, mid));
    EXPECT_EQ(QApplication::focusWidget(), bubble);
    const QString part = bubble->selectedText();
    EXPECT_FALSE(part.isEmpty());
    EXPECT_FALSE(view->messageViews()[2]->replyText()->hasSelection());
    QTest::keyClick(focusWidget, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), part);
    QTest::keyClick(focusWidget, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(bubble->selectedText(), "Why does the build fail?");

    // The turn ends: the keyboard stays where the reader put it; Tab takes it back to
    // the reply box, and typing goes in.
    t->setRunning(false);
    EXPECT_TRUE(editor->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), bubble);
    // Tab in a message does not go on to the next control but returns to the reply box, so a
    // reader can type again after one key.
    QTest::keyClick(focusWidget, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor);
    EXPECT_TRUE(view->composer()->editorRing());
    QTest::keyClicks(focusWidget, "Go on");
    EXPECT_EQ(view->draft(), "Go on");

    // From the reply with a link too, past the reply below it.
    ReplyText* linked = view->messageViews()[1]->replyText();
    QTest::mouseClick(linked, Qt::LeftButton, {}, QPoint(2, 8));
    ASSERT_EQ(QApplication::focusWidget(), linked);
    QTest::keyClick(focusWidget, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor);

    // A click on the box takes the keyboard back too; Ctrl+C there, with nothing
    // selected in the box, copies what the mouse selected in a message.
    QTest::mousePress(bubble, Qt::LeftButton, {}, QPoint(2, mid));
    QTest::mouseMove(bubble, QPoint(bubble->width() / 3, mid));
    QTest::mouseRelease(bubble, Qt::LeftButton, {}, QPoint(bubble->width() / 3, mid));
    const QString less = bubble->selectedText();
    ASSERT_FALSE(less.isEmpty());
    ASSERT_EQ(QApplication::focusWidget(), bubble);
    Composer* box = view->composer();
    // Near the lower edge of the composer, outside the text box itself. The whole frame hands the
    // click on to the editor, without a ring since the keyboard did not bring the focus there.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->width() / 2, box->height() - 4));
    EXPECT_EQ(QApplication::focusWidget(), editor);
    EXPECT_FALSE(box->editorRing());
    QTest::keyClick(focusWidget, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), less);
    // Ctrl+C in the box copied from the message and left the draft alone.
    EXPECT_EQ(view->draft(), "Go on");
}

// MARK: - The keyboard

namespace {

// Names a stop by its object name, which the expected lists below spell out. Null becomes a text
// too, so losing the focus shows up as a difference instead of a crash.
QString stopName(QWidget* w) { return w ? w->objectName() : QStringLiteral("(nothing)"); }

std::vector<QString> names(const std::vector<QWidget*>& list) {
    std::vector<QString> out;
    for (QWidget* w : list) out.push_back(stopName(w));
    return out;
}

// The text of the menu's current item.
QString activeItem(QMenu* menu) { return menu && menu->activeAction() ? menu->activeAction()->text() : QString(); }

}  // namespace

// Uses the form with the keyboard alone. Each menu has to open on the current choice, so the
// arrows start from there, and has to give the focus back to its chip when it closes.
TEST(NewChatView, TabReachesEveryChipAndTheKeyboardPicksFromTheirMenus) {
    ModelFixture f;
    ChatStore store;
    f.model.setSessions({session("a", Agent::claudeCode, "/w/shop", 1, "Fix the cart"),
                         session("b", Agent::codex, "/w/blog", 2, "Write the notes")});
    QWidget window;
    onCanvas(window);
    auto* form = new NewChatView(f.model, store, &window);
    form->setGeometry(0, 0, 884, 740);
    ASSERT_TRUE(KeyFocusTest::showActive(window, {884, 740}));
    form->setPrompt("Add a dark mode");
    ASSERT_EQ(QApplication::focusWidget(), form->composer()->editor());
    // A closed menu gives the window back its activation (here, where no window
    // manager does it, by hand); the window's focus is where it was.
    const auto backToWindow = [&] {
        // The wait lets the menu finish closing. Without the activation that follows, the window
        // would have no focus widget and the next Tab would go nowhere.
        QTest::qWait(20);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the menu closed";
        QApplication::setActiveWindow(&window);
    };

    // Reply box, agent, folder, permission, send: every control, in reading order, and round again.
    EXPECT_TRUE(KeyFocusTest::tabReachesEveryControl(window));
    // The cycle begins after the widget that has the focus and ends when it comes round to it,
    // which is why the editor is last.
    EXPECT_EQ(names(KeyFocusTest::tabCycle(window)),
              (std::vector<QString>{"agentMenu", "targetMenu", "permissionMenu", "sendButton", "promptEditor"}));
    KeyFocusTest::tabThrough(window, 1, stopName);
    ASSERT_EQ(QApplication::focusWidget(), form->agentMenu());
    EXPECT_GT(KeyFocusTest::ringPixels(form->agentMenu()), 100) << "the chip shows the ring";
    AppTestSupport::save(AppTestSupport::render(&window, window.size()), "new-chat-agent-focus");

    // Space opens the agent menu on the agent chosen now; Down and Return pick Codex.
    QTest::keyClick(form->agentMenu(), Qt::Key_Space);
    QMenu* menu = form->agentMenu()->openMenu();
    ASSERT_TRUE(menu && menu->isVisible());
    EXPECT_EQ(activeItem(menu), "Claude Code");
    // Both are in screen coordinates: the menu's top must not lie above the chip's lower edge.
    EXPECT_GE(menu->geometry().top(), form->agentMenu()->mapToGlobal(QPoint(0, form->agentMenu()->height())).y())
        << "the menu opens under the chip, not at the pointer";
    QTest::keyClick(menu, Qt::Key_Down);
    EXPECT_EQ(activeItem(menu), "Codex");
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_EQ(form->agentChip()->text(), "Codex");
    backToWindow();
    EXPECT_EQ(QApplication::focusWidget(), form->agentMenu()) << "the keyboard comes back to the chip";

    // Return opens the folder menu on the folder of the moment; the arrows reach another and "Choose folder…".
    KeyFocusTest::tabThrough(window, 1, stopName);
    ASSERT_EQ(QApplication::focusWidget(), form->targetMenu());
    QTest::keyClick(form->targetMenu(), Qt::Key_Return);
    menu = form->targetMenu()->openMenu();
    ASSERT_TRUE(menu && menu->isVisible());
    EXPECT_EQ(activeItem(menu), "shop");
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_EQ(form->target(), fs::path("/w/blog"));
    backToWindow();
    std::optional<fs::path> answer = fs::path("/elsewhere/proj");
    int asked = 0;
    NewChatView::setFolderChooserForTesting([&](QWidget*) {
        // Counts the calls, so a menu that ran its action twice for one Return would be noticed.
        ++asked;
        return answer;
    });
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    menu = form->targetMenu()->openMenu();
    ASSERT_TRUE(menu);
    // Walks down to the wanted entry, however many folders come before it. If Down no longer moves
    // the current item, the loop ends and the assertion after it reports where it got stuck.
    while (menu->activeAction() && activeItem(menu) != QString::fromUtf8("Choose folder…")) {
        const QString before = activeItem(menu);
        QTest::keyClick(menu, Qt::Key_Down);
        if (activeItem(menu) == before) break;
    }
    ASSERT_EQ(activeItem(menu), QString::fromUtf8("Choose folder…"));
    QTest::keyClick(menu, Qt::Key_Return);
    // Taken back after Return has been pressed, because that is when the form asks for the folder.
    NewChatView::setFolderChooserForTesting({});
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(form->targetChip()->text(), "proj");
    backToWindow();

    // Escape closes the permission menu and changes nothing; then the arrows pick "Plan only".
    KeyFocusTest::tabThrough(window, 1, stopName);
    ASSERT_EQ(QApplication::focusWidget(), form->permissionMenu());
    QTest::keyClick(form->permissionMenu(), Qt::Key_Space);
    menu = form->permissionMenu()->openMenu();
    ASSERT_TRUE(menu && menu->isVisible());
    EXPECT_EQ(activeItem(menu), "Ask first");
    QTest::keyClick(menu, Qt::Key_Escape);
    backToWindow();
    EXPECT_FALSE(menu && menu->isVisible());
    EXPECT_EQ(form->permission(), PermissionMode::ask);
    EXPECT_EQ(QApplication::focusWidget(), form->permissionMenu());
    QTest::keyClick(form->permissionMenu(), Qt::Key_Return);
    menu = form->permissionMenu()->openMenu();
    ASSERT_TRUE(menu);
    QTest::keyClick(menu, Qt::Key_Down);
    // Two steps down from "Ask first" is the mode for planning only.
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_EQ(form->permission(), PermissionMode::plan);
}

TEST(ConversationView, TabReachesTheReplyBoxPermissionAndStopAndTheBoxShowsTheRing) {
    ModelFixture f;
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/shop", "Fix the cart", std::nullopt,
                                          PermissionMode::ask);
    t->setMessages({ChatMessage(ChatMessage::User{"Why does the build fail?"}),
                    ChatMessage(ChatMessage::Assistant{"It lacks a header."})});
    QWidget window;
    onCanvas(window);
    auto* view = new ConversationView(t, f.model, &window);
    view->setGeometry(0, 0, 884, 740);
    ASSERT_TRUE(KeyFocusTest::showActive(window, {884, 740}));
    Composer* composer = view->composer();
    ASSERT_EQ(QApplication::focusWidget(), composer->editor());
    // The ring tells a keyboard user where they are. Focus set from code does not show it, and
    // neither does a click, but arriving by Tab does.
    EXPECT_FALSE(composer->editorRing()) << "put there by the view, not by the keyboard";

    // With a draft the send button is a stop; the folder chip, which takes no click, is not.
    view->setDraft("Go on");
    EXPECT_TRUE(KeyFocusTest::tabReachesEveryControl(window));
    EXPECT_EQ(names(KeyFocusTest::tabCycle(window)),
              (std::vector<QString>{"permissionMenu", "sendButton", "promptEditor"}));
    EXPECT_TRUE(composer->editorRing()) << "Tab brought the keyboard back to the reply box";
    AppTestSupport::save(AppTestSupport::render(&window, window.size()), "conversation-editor-focus");
    const QImage box = AppTestSupport::render(composer, composer->size());
    // One pixel below the top edge, in the middle of the box, where its border runs. Comparing
    // names leaves out everything but the plain colour.
    EXPECT_EQ(AppTestSupport::pixelAt(box, QPointF(composer->width() / 2.0, 1)).name(), Ink::accent().name());
    // The editor is a scrolling widget, so a real mouse reaches its viewport, and the click is
    // sent there.
    QTest::mouseClick(composer->editor()->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
    QTest::qWait(10);
    EXPECT_FALSE(composer->editorRing()) << "a click puts the ring away";

    // A reply that starts from the box takes the keyboard on to Stop, with its
    // ring, so typing never goes nowhere; Tab comes round to it again.
    KeyFocusTest::tabThrough(window, 3, stopName);
    // Three steps in a cycle of three end where they began, but now the focus came by keyboard,
    // which is what makes Stop take over the ring in the next step.
    ASSERT_EQ(QApplication::focusWidget(), composer->editor());
    t->setRunning(true);
    // Empties the box as sending would. Stop has to stay usable without a draft.
    view->setDraft({});
    QTest::qWait(20);
    ASSERT_EQ(QApplication::focusWidget(), composer->sendButton());
    ASSERT_TRUE(composer->sendButton()->running());
    EXPECT_GT(KeyFocusTest::ringPixels(composer->sendButton()), 20);
    AppTestSupport::save(AppTestSupport::render(&window, window.size()), "conversation-stop-focus");
    // The editor is disabled while the turn runs and drops out of the cycle.
    EXPECT_EQ(names(KeyFocusTest::tabCycle(window)), (std::vector<QString>{"permissionMenu", "sendButton"}));
    // Return on Stop stops it, and the keyboard goes back to the box, ring and all.
    QTest::keyClick(composer->sendButton(), Qt::Key_Return);
    QTest::qWait(20);
    EXPECT_FALSE(t->running());
    EXPECT_EQ(QApplication::focusWidget(), composer->editor());
    // The way back keeps the manner of the focus: the keyboard was on Stop, so the box shows the
    // ring.
    EXPECT_TRUE(composer->editorRing()) << "the keyboard was on Stop";
}

namespace {

// Stands in for the desktop's browser: every address the app asks to open, by scheme.
class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    explicit UrlCatcher(QStringList schemes) : schemes_(std::move(schemes)) {
        // Qt calls the handler by its slot name, which is why the class needs Q_OBJECT and this
        // source includes its moc output at the end.
        for (const QString& s : schemes_) QDesktopServices::setUrlHandler(s, this, "open");
    }
    ~UrlCatcher() override {
        // The handlers are registered for the whole program. Left in place, they would point at a
        // destroyed object.
        for (const QString& s : schemes_) QDesktopServices::unsetUrlHandler(s);
    }
    std::vector<QString> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.push_back(url.toString()); }

private:
    QStringList schemes_;
};

// The stop's name, and for a reply the link the keyboard is on.
QString stopAndLink(QWidget* w) {
    // A reply stays the focus widget while Tab moves from link to link inside it, so its name
    // alone could not tell those stops apart.
    if (auto* reply = qobject_cast<ReplyText*>(w))
        return stopName(w) + QLatin1Char(' ') + QString::fromStdString(reply->focusedLink().value_or("(no link)"));
    return stopName(w);
}

// Accent pixels of `w` as drawn now, inside and outside `inside` (own coordinates).
std::pair<int, int> accentPixels(QWidget* w, QRect inside) {
    // Drawn at scale 1 so that a pixel of the image is a point of the widget, and the rectangle
    // can be used as it is.
    const QImage image = AppTestSupport::render(w, w->size(), 1).convertToFormat(QImage::Format_ARGB32);
    const QColor accent = Ink::accent();
    int in = 0, out = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Smoothed edges mix the accent with the background, so up to 23 of difference in each
            // channel still counts. The rectangle is widened by one pixel on each side for a ring
            // drawn just outside the link.
            if (c.alpha() > 200 && std::abs(c.red() - accent.red()) < 24 && std::abs(c.green() - accent.green()) < 24 &&
                std::abs(c.blue() - accent.blue()) < 24)
                ++(inside.adjusted(-1, -1, 1, 1).contains(x, y) ? in : out);
        }
    return {in, out};
}

// Whether `reply`'s focused link lies inside what the conversation's list shows.
bool linkInView(ConversationView* view, ReplyText* reply) {
    const QRect r = reply->focusedLinkRect();
    // Empty when the keyboard is on no link, and then nothing can be in view.
    if (r.isEmpty()) return false;
    QWidget* viewport = view->scrollArea()->viewport();
    return viewport->rect().contains(QRect(reply->mapTo(viewport, r.topLeft()), r.size()));
}

}  // namespace

TEST(ConversationView, TabReachesEachWebLinkOfAReplyInOrderWithTheRingAndReturnOrSpaceOpensIt) {
    ModelFixture f;
    // Catches file and javascript addresses as well, so that if the app did open one, it would
    // show up in the list instead of going to the desktop.
    UrlCatcher browser({"http", "https", "file", "javascript"});
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/shop", "Fix the cart", std::nullopt,
                                          PermissionMode::ask);
    t->setMessages({ChatMessage(ChatMessage::User{"Where is it documented?"}),
                    ChatMessage(ChatMessage::Assistant{
                        "See [the guide](https://docs.example/guide) and [the **API** notes](http://api.example/v1).\n\n"
                        "Not [this](file:///etc/passwd) nor [that](javascript:alert(1)).\n\nSee <https://auto.example/x>."}),
                    ChatMessage(ChatMessage::Assistant{"No links here."})});
    QWidget window;
    onCanvas(window);
    auto* view = new ConversationView(t, f.model, &window);
    view->setGeometry(0, 0, 884, 740);
    ASSERT_TRUE(KeyFocusTest::showActive(window, {884, 740}));
    ASSERT_TRUE(view->messageView(1) && view->messageView(2));
    ReplyText* reply = view->messageView(1)->replyText();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(view->messageView(2)->replyText()->focusPolicy() & Qt::TabFocus) << "a reply without links is no stop";
    ASSERT_EQ(QApplication::focusWidget(), view->composer()->editor());

    // The links come in reading order among the chat's stops; those that would open
    // anything but a web page are text, no stop.
    view->setDraft("Go on");
    EXPECT_TRUE(KeyFocusTest::tabReachesEveryControl(window));
    // Six steps are a full round. The links follow the send button and come in reading order, and
    // the file and javascript ones are passed over.
    EXPECT_EQ(KeyFocusTest::tabThrough(window, 6, stopAndLink),
              (std::vector<QString>{"permissionMenu", "sendButton", "assistantText https://docs.example/guide",
                                    "assistantText http://api.example/v1", "assistantText https://auto.example/x",
                                    "promptEditor"}));
    // The same three links backwards, which leaves the keyboard on the first link for the checks
    // that follow.
    EXPECT_EQ(KeyFocusTest::tabThrough(window, 3, stopAndLink, false),
              (std::vector<QString>{"assistantText https://auto.example/x", "assistantText http://api.example/v1",
                                    "assistantText https://docs.example/guide"}));

    // The ring is drawn round the focused link, and round nothing else.
    ASSERT_TRUE(KeyFocus::of(reply) && KeyFocus::of(reply)->ringShown());
    const QRect first = reply->focusedLinkRect();
    ASSERT_FALSE(first.isEmpty());
    auto [in, out] = accentPixels(reply, first);
    // The upper and the lower edge alone are twice the link's width, so more than that means the
    // sides are drawn too.
    EXPECT_GT(in, 2 * first.width()) << "the ring goes round the link";
    EXPECT_EQ(out, 0);
    AppTestSupport::save(AppTestSupport::render(&window, window.size()), "conversation-link-focus");

    // Return opens the link the keyboard is on, and Space the next; the text keeps no caret
    // and the reply box gets the keyboard back with Tab.
    QTest::keyClick(reply, Qt::Key_Return);
    KeyFocusTest::tabThrough(window, 1, stopAndLink);
    const QRect second = reply->focusedLinkRect();
    // Further right on the same line, so it is another rectangle and not the first one again.
    EXPECT_GT(second.left(), first.right()) << "the ring moved to the second link";
    QTest::keyClick(reply, Qt::Key_Space);
    EXPECT_EQ(browser.opened, (std::vector<QString>{"https://docs.example/guide", "http://api.example/v1"}));

    // A click anywhere on the line of the other links opens nothing.
    KeyFocusTest::tabThrough(window, 1, stopAndLink);
    // Halfway between the second link's lower edge and the third link's upper one, which is the
    // height of the paragraph with the file and javascript links. Clicking every six pixels across
    // it is sure to hit them both.
    const int between = (second.bottom() + reply->focusedLinkRect().top()) / 2;
    for (int x = 0; x < reply->width(); x += 6) QTest::mouseClick(reply, Qt::LeftButton, {}, QPoint(x, between));
    EXPECT_EQ(browser.opened.size(), 2u) << "only web links open";
    EXPECT_FALSE(KeyFocus::of(reply)->ringShown()) << "a click puts the ring away";
}

// A chat of a prompt and one long reply, shown active at the conversation's
// usual size, with the reply's text view (null when it was not built).
struct LongReplyChat {
    QWidget window;
    ConversationView* view = nullptr;
    ReplyText* reply = nullptr;
    LongReplyChat(ModelFixture& f, const std::string& text) {
        auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/shop", "Long", std::nullopt, PermissionMode::ask);
        t->setMessages({ChatMessage(ChatMessage::User{"Go"}), ChatMessage(ChatMessage::Assistant{text})});
        onCanvas(window);
        view = new ConversationView(t, f.model, &window);
        view->setGeometry(0, 0, 884, 740);
        // A constructor cannot report a failed assertion to the test, so it stops early and leaves
        // `reply` null, which the tests check before they go on.
        if (!KeyFocusTest::showActive(window, {884, 740})) return;
        QTest::qWait(50);
        reply = view->messageView(1) ? view->messageView(1)->replyText() : nullptr;
    }
};

// The reply is cut into sections and only those near the view are laid out. A link in a section
// without a layout has no position yet, so moving to it has to lay out its section first and then
// scroll there. The test does this at both ends of the reply.
TEST(ConversationView, TabReachesALinkAtTheFarEndOfALongReplyAndScrollsItIntoView) {
    ModelFixture f;
    UrlCatcher browser({"http", "https"});
    std::string text = "Start at [the top](https://top.example/).\n\n";
    for (int i = 0; i < 2000; ++i) text += "Paragraph " + std::to_string(i) + " says nothing much, at some length.\n\n";
    text += "And end at [the bottom](https://bottom.example/end).";
    LongReplyChat chat(f, text);
    auto& window = chat.window;
    auto* view = chat.view;
    ReplyText* reply = chat.reply;
    ASSERT_TRUE(reply);
    ASSERT_GT(reply->sectionCount(), 20u);

    // Backwards from the reply box: the last link first, laid out and scrolled to.
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    bar->triggerAction(QAbstractSlider::SliderToMinimum);  // the user scrolls to the top
    QTest::qWait(20);
    ASSERT_EQ(bar->value(), 0);
    // Sets the starting point for the step backwards: the last link is the stop just before the
    // reply box.
    view->composer()->editor()->setFocus(Qt::OtherFocusReason);
    KeyFocusTest::tabThrough(window, 1, stopAndLink, false);
    QTest::qWait(20);
    EXPECT_EQ(stopAndLink(QApplication::focusWidget()), "assistantText https://bottom.example/end");
    EXPECT_TRUE(linkInView(view, reply));
    AppTestSupport::save(AppTestSupport::render(&window, window.size()), "conversation-long-reply-link-focus");
    EXPECT_LT(reply->laidOutCount(), reply->sectionCount() / 2) << "only what shows is laid out";
    QTest::keyClick(reply, Qt::Key_Return);

    // On to the first link, at the other end, which the list scrolls back to.
    KeyFocusTest::tabThrough(window, 1, stopAndLink, false);
    QTest::qWait(20);
    EXPECT_EQ(stopAndLink(QApplication::focusWidget()), "assistantText https://top.example/");
    EXPECT_TRUE(linkInView(view, reply));
    EXPECT_GT(KeyFocusTest::ringPixels(view->scrollArea()->viewport()), 20);
    // Return was pressed on the lower link alone. Moving on to the first one opens nothing.
    EXPECT_EQ(browser.opened, (std::vector<QString>{"https://bottom.example/end"}));
}

// MARK: - Long paragraphs

namespace {

// The text the parser shows for `text`, whole.
QString parsedText(const std::string& text) {
    // Joins the parser's spans without their styles. This is the text a reply has to show,
    // whatever sections it was cut into.
    QString out;
    for (const Markdown::Span& span : Markdown::render(text)) out += QString::fromStdString(span.text);
    return out;
}

// A fenced block of 3,000 lines (120 KB) without a blank line, between two short paragraphs.
std::string fencedFile() {
    std::string reply = "Here is the file:\n\n```cpp\n";
    for (int i = 0; i < 3000; ++i)
        reply += "    total += items[" + std::to_string(i) + "].price * count; // line " + std::to_string(i) + "\n";
    return reply + "```\n\nThat is all.";
}

// A paragraph of about `bytes` ending in strong text and a web link.
std::string paragraphEndingInLink(std::size_t bytes) {
    // Adds the phrase until the size is reached, so the result may run over by a few words. It has
    // no blank line anywhere, and so no natural place to cut it.
    std::string reply;
    while (reply.size() < bytes) reply += "nothing much to see here, ";
    return reply + "**the point** and [the notes](https://example.com/notes/end).";
}

}  // namespace

// A paragraph is normally the unit that Markdown is read in. One of many kilobytes has to be laid
// out in pieces, and its styles still have to come out as if it had been read whole: a fence
// opened in the first piece holds in the last.
TEST(MessageView, ALongParagraphKeepsItsMarkdownLaidOutInBoundedPieces) {
    const QString mono = Style::mono(13).family();
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<const char*, const char*>> styled;  // a piece of the text as shown, and its style
        bool link;
    };
    // The word after the opening fence stays in the text as the first line of the code, which is
    // why "cpp" is looked for with the code style.
    const std::vector<Case> cases{
        {"a 120 KB fenced block",
         fencedFile(),
         {{"cpp\n", "code"}, {"items[0]", "code"}, {"items[1500]", "code"}, {"// line 2999\n", "code"}, {"That is all.", "plain"},
          {"Here is the file:", "plain"}},
         false},
        {"40 KB with strong text and a link at the end",
         paragraphEndingInLink(40 * 1024),
         {{"the point", "strong"}, {"the notes", "link"}, {"nothing much", "plain"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageView view(ChatMessage(ChatMessage::Assistant{c.text}));
        ReplyText* reply = view.replyText();
        ASSERT_TRUE(reply);
        EXPECT_GE(reply->sectionCount(), c.text.size() / ReplyText::sectionBytes) << "laid out in bounded pieces";
        const QString shown = parsedText(c.text);
        // Taken apart aside once it is cut, shown as typed meanwhile.
        EXPECT_EQ(reply->stylingAside(), 1u);
        // The styling goes on beside the event loop, so the formats can be checked only once
        // nothing is left to do.
        ASSERT_TRUE(QTest::qWaitFor([&] { return reply->stylingAside() == 0; }, 20000));
        EXPECT_TRUE(reply->text() == shown) << "the text as shown is the parsed text, whole";
        EXPECT_FALSE(reply->text().contains(QStringLiteral("```"))) << "no fences";
        for (const auto& [piece, style] : c.styled) {
            SCOPED_TRACE(piece);
            // The last occurrence, which for a repeated phrase lies deep in the paragraph and
            // therefore in a late piece.
            const qsizetype at = shown.lastIndexOf(QString::fromUtf8(piece));
            ASSERT_GE(at, 0);
            // Looks at the first and the last character of each piece, where a style that begins
            // late or ends early would show. The pieces are plain ASCII, so their length in bytes
            // is their length in characters.
            for (const qsizetype offset : {at, at + qsizetype(std::strlen(piece)) - 1}) {
                const QTextCharFormat f = reply->formatAt(int(offset));
                // Each line compares both ways: code must have the fixed-width font and everything
                // else must not have it, and likewise for bold and underline.
                EXPECT_EQ(f.fontFamilies().toStringList().contains(mono), std::string(style) == "code");
                EXPECT_EQ(f.fontWeight() == QFont::Bold, std::string(style) == "strong");
                EXPECT_EQ(f.fontUnderline(), std::string(style) == "link");
            }
        }
        // A web link in it is a stop for the keyboard, as in any reply.
        EXPECT_EQ(bool(reply->focusPolicy() & Qt::TabFocus), c.link);
    }
}

TEST(ConversationView, TabReachesAndOpensTheLinkAtTheEndOfALongParagraph) {
    ModelFixture f;
    UrlCatcher browser({"http", "https"});
    LongReplyChat chat(f, "Start.\n\n" + paragraphEndingInLink(40 * 1024));
    auto& window = chat.window;
    auto* view = chat.view;
    ReplyText* reply = chat.reply;
    ASSERT_TRUE(reply);
    view->scrollArea()->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
    QTest::qWait(20);
    view->composer()->editor()->setFocus(Qt::OtherFocusReason);
    KeyFocusTest::tabThrough(window, 1, stopAndLink, false);
    QTest::qWait(20);
    EXPECT_EQ(stopAndLink(QApplication::focusWidget()), "assistantText https://example.com/notes/end");
    EXPECT_TRUE(linkInView(view, reply)) << "scrolled to it";
    // Reaching the end must not cost the layout of all that lies before it.
    EXPECT_LT(reply->laidOutCount(), reply->sectionCount() / 2) << "only what shows is laid out";
    QTest::keyClick(reply, Qt::Key_Return);
    EXPECT_EQ(browser.opened, (std::vector<QString>{"https://example.com/notes/end"}));
}

// MARK: - Long replies

namespace {

// The longest time the event loop went without turning, watched by a 1 ms timer.
class LoopWatch {
public:
    LoopWatch() {
        // Qt's default timers may be several percent off and be grouped with others; a precise one
        // keeps the ticks close to a millisecond.
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The time since the last tick. Work that blocks the loop delays the next tick and
            // appears here as one long gap, so the loop has to turn once more after the work
            // before worst() is read.
            worst_ = std::max(worst_, gap_.elapsed());
            gap_.restart();
        });
        gap_.start();
        timer_.start();
    }
    qint64 worst() const { return worst_; }

private:
    QTimer timer_;
    QElapsedTimer gap_;
    qint64 worst_ = 0;
};

// Words of 1 to 12 letters from a small generator with a fixed start, so the text is the same on
// every run and two calls for the same size give equal strings. The unsigned arithmetic wraps by
// design.
std::string wordsOf(std::size_t bytes) {
    std::string s;
    // The last word may run past the size by up to twelve characters before it is cut off, and the
    // 16 extra keep that from allocating again.
    s.reserve(bytes + 16);
    std::uint32_t seed = 7;
    while (s.size() < bytes) {
        seed = seed * 1664525u + 1013904223u;
        const int n = 1 + int((seed >> 24) % 12);
        for (int i = 0; i < n; ++i) s += char('a' + (seed >> (i % 20)) % 26);
        s += ' ';
    }
    s.resize(bytes);
    return s;
}

}  // namespace

// Laying out one endless line takes far longer than the same amount of text in short ones. Each
// reply is tried with both agents, whose streams wrap it differently, and the longest pause of the
// event loop is measured while it arrives and while it is scrolled.
TEST(ConversationView, LongRepliesKeepTheEventLoopTurningAndCopyWhole) {
    struct Case {
        const char* name;
        std::string reply;
    };
    const std::vector<Case> cases{
        {"100 KB without spaces", std::string(100 * 1000, 'x')},
        {"5 MB without spaces", std::string(5 * 1000 * 1000, 'y')},
        {"5 MB with spaces", wordsOf(5 * 1000 * 1000)},
    };
    // Far above what a bounded layout costs even in a sanitizer build, far below what
    // laying out a whole long line costs.
    constexpr qint64 bound = 3000;
    for (const Agent agent : {Agent::claudeCode, Agent::codex}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (agent == Agent::codex ? ", Codex" : ", Claude Code"));
            ModelFixture f;
            auto t = std::make_shared<ChatThread>(agent, "/w/p", "T", std::nullopt, PermissionMode::ask);
            t->setMessages({ChatMessage(ChatMessage::User{"Print the file"})});
            QWidget window;
            auto* view = new ConversationView(t, f.model, &window);
            view->setGeometry(0, 0, 800, 600);
            showActive(window, QSize(800, 600));

            // The reply arrives as one record of the agent's stream.
            const std::string line =
                agent == Agent::codex
                    ? nlohmann::json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", c.reply}}}}
                          .dump()
                    : nlohmann::json{{"type", "assistant"},
                                     {"message", {{"content", nlohmann::json::array({{{"type", "text"}, {"text", c.reply}}})}}}}
                          .dump();
            LoopWatch arriving;
            // Handed over from inside the event loop, so the time it takes falls between two ticks
            // of the watch and is measured.
            QTimer::singleShot(0, view, [&] { t->handle(line); });
            ASSERT_TRUE(QTest::qWaitFor([&] { return view->messageView(1) != nullptr; }, 20000));
            QTest::qWait(300);
            EXPECT_LT(arriving.worst(), bound) << "while the reply arrives";
            ReplyText* reply = view->messageView(1)->replyText();
            ASSERT_TRUE(reply);
            // A count that does not grow with the reply: the same limit holds for 100 KB and for 5
            // MB.
            EXPECT_LT(reply->laidOutCount(), 40u) << "laid out only as far as it shows";

            // Scrolled to the top, the middle and the end.
            QScrollBar* bar = view->scrollArea()->verticalScrollBar();
            LoopWatch scrolling;
            // The three targets are worked out once, before the first move. If the list's length
            // changes while scrolling, the bar clamps what is too large.
            for (const int at : {0, bar->maximum() / 2, bar->maximum()}) {
                QTimer::singleShot(0, view, [bar, at] { bar->setValue(at); });
                QTest::qWait(100);
            }
            EXPECT_LT(scrolling.worst(), bound) << "while it scrolls";
            EXPECT_LT(reply->laidOutCount(), 40u);

            // Selected whole and copied with Ctrl+C: the reply as it came.
            bar->setValue(0);
            QTest::qWait(50);
            ASSERT_TRUE(view->messageView(1));
            // Fetched again, because scrolling may have let the row go and built another for the
            // same message.
            reply = view->messageView(1)->replyText();
            QTest::mouseClick(reply, Qt::LeftButton, {}, QPoint(4, 4));
            reply->selectAll();
            // Emptied first, so that a copy left by an earlier step cannot pass for this one.
            QGuiApplication::clipboard()->clear();
            QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
            const QString copied = QGuiApplication::clipboard()->text();
            // The sizes are compared first and the texts through a plain ==, so a failure does not
            // print megabytes. All the replies are ASCII, so bytes and characters are the same
            // number.
            EXPECT_EQ(copied.size(), qsizetype(c.reply.size()));
            EXPECT_TRUE(copied == QString::fromStdString(c.reply)) << "the copied text is the reply";
        }
    }
}

TEST(MessageView, AVeryLongReplyIsCutASlicePerTurnAndCopiesWholeMeanwhile) {
    // A little more than three slices, so the cutting takes several turns of the event loop.
    const std::string text = wordsOf(3 * ReplyText::cutSliceBytes + 1234);
    MessageView view(ChatMessage(ChatMessage::Assistant{text}));
    ReplyText* reply = view.replyText();
    ASSERT_TRUE(reply);
    EXPECT_GT(reply->uncutBytes(), 0u) << "not cut in one go";
    // Measured while most of the reply is still uncut and its height is an estimate. Below, the
    // real height has to be within a twentieth of it, so that the list does not jump when the rest
    // is done.
    const int estimated = reply->heightForWidth(600);
    reply->selectAll();
    EXPECT_TRUE(reply->selectedText() == QString::fromStdString(text)) << "copied whole while the rest waits";
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->uncutBytes() == 0; }, 10000));
    EXPECT_TRUE(reply->selectedText() == QString::fromStdString(text)) << "and still selected whole once cut";
    EXPECT_NEAR(reply->heightForWidth(600), estimated, estimated / 20) << "the rest stood in at about its height";
    MessageView grown(ChatMessage(ChatMessage::Assistant{text.substr(0, 1000)}));
    ChatMessage whole(ChatMessage::Assistant{text});
    // The short beginning was cut on its own and is now followed by everything else. Its sections
    // must join on as if the text had come in one piece.
    grown.setMessage(whole);
    ASSERT_TRUE(QTest::qWaitFor([&] { return grown.replyText()->uncutBytes() == 0; }, 10000));
    EXPECT_EQ(grown.replyText()->sectionCount(), reply->sectionCount()) << "cut alike, grown or whole";
    EXPECT_TRUE(grown.text() == view.text());
}

namespace {

// A long chat of 2,000 messages: a tool row before each of 1,000 replies of a few
// hundred to a few thousand bytes.
std::vector<ChatMessage> twoThousandMessages() {
    std::vector<ChatMessage> ms;
    for (int i = 0; i < 1000; ++i) {
        ms.emplace_back(ChatMessage::Tool{"Read", "src/file" + std::to_string(i) + ".cpp"});
        // Between 200 and 2,000 letters, repeating every seven replies. Rows differ a good deal in
        // height, so one average height would not do to place them.
        ms.emplace_back(ChatMessage::Assistant{"Answer " + std::to_string(i) + " with **strong** words.\n\n" +
                                               std::string(std::size_t(200 + i % 7 * 300), 'w')});
    }
    return ms;
}

// Four replies of 40 KB in paragraphs, each after its prompt, and the run's end.
std::vector<ChatMessage> fourLongReplies() {
    std::vector<ChatMessage> ms;
    for (int i = 0; i < 4; ++i) {
        std::string reply = wordsOf(40 * 1024);
        // Turns the first space after every 700 bytes into a blank line, which gives paragraphs a
        // little over 700 bytes long. Words have at most twelve letters, so the next space is
        // near.
        for (std::size_t at = 700; at < reply.size(); at += 700) {
            const std::size_t space = reply.find(' ', at);
            if (space == std::string::npos) break;
            reply.replace(space, 1, "\n\n");
        }
        ms.emplace_back(ChatMessage::User{"Write part " + std::to_string(i + 1)});
        ms.emplace_back(ChatMessage::Assistant{reply});
    }
    ms.emplace_back(ChatMessage::Result{0.012, std::nullopt, std::nullopt});
    return ms;
}

void settle() {
    // Several passes, because handling one round of events can post the next, for instance a
    // layout that leads to a scroll.
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// The row at the top of the list's view, and how far its top lies above the view's.
struct TopOfView {
    std::size_t row = SIZE_MAX;
    int offset = 0;
};
TopOfView topOfView(ConversationView* view) {
    QWidget* port = view->scrollArea()->viewport();
    // Goes through all messages but meets widgets for the built ones alone. The row sought is the
    // one that crosses the view's upper edge: a row at -30 with a height of 100 gives an offset of
    // 30. If the edge falls between two rows there is none, and the row stays SIZE_MAX.
    for (std::size_t i = 0; i < view->thread()->messages().size(); ++i)
        if (MessageView* m = view->messageView(i)) {
            const int y = m->mapTo(port, QPoint(0, 0)).y();
            if (y <= 0 && y + m->height() > 0) return {i, -y};
        }
    return {};
}

// Scrolls as a reader does until row `k` is at the top with `share` of it above the view.
bool scrollToRow(ConversationView* view, std::size_t k, double share) {
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    // The average height of a row: the whole content, which is the bar's range plus one page,
    // divided by the number of messages.
    const double perRow = double(bar->maximum() + bar->pageStep()) / double(view->thread()->messages().size());
    // Goes by steps, because rows that are not built have estimated heights. Each jump builds rows
    // near its end, that corrects the positions, and the next jump is closer. Thirty steps without
    // arriving count as a failure.
    for (int i = 0; i < 30; ++i) {
        settle();
        if (MessageView* m = view->messageView(k)) {
            const int want = m->y() + int(m->height() * share);
            // Done when the bar needs no further move. The row must then also be the one at the
            // top, which is not so if the bar could not go as far as asked.
            if (bar->value() == want) return topOfView(view).row == k;
            bar->setValue(want);
            continue;
        }
        const TopOfView top = topOfView(view);
        // With no row at the upper edge there is nothing to count from, so the list moves on by a
        // tenth of a row and looks again.
        const double rows = top.row == SIZE_MAX ? 0.1 : double(k) - double(top.row);
        bar->setValue(bar->value() + int(rows * perRow));
    }
    return false;
}

}  // namespace

// Another width wraps the text anew and changes the height of every row above the reader, so
// keeping the bar's value would show a different place. What has to stay is the row at the top and
// the point in its text, or the end of the list for a reader who was there.
TEST(ConversationView, AWidthChangeKeepsTheReadersPlace) {
    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        std::optional<std::size_t> row;  // the row at the top of the view; none: the reader is at the end
        double share = 0.4;              // how much of it lies above the view
    };
    // In the long chat the replies have odd indices, so row 1001 is "Answer 500" and row 4 is a
    // tool row. In the short one row 3 is the second reply, and 0.55 puts its middle at the top of
    // the view.
    const std::vector<Case> cases{
        {"2,000 messages, at the end", twoThousandMessages(), std::nullopt},
        {"2,000 messages, in the middle", twoThousandMessages(), 1001},
        {"2,000 messages, near the start", twoThousandMessages(), 4, 0.1},
        {"four 40 KB replies, at the end", fourLongReplies(), std::nullopt},
        {"four 40 KB replies, inside the second", fourLongReplies(), 3, 0.55},
    };
    // The chat's pane in a main window 940 px wide, widened to 1440 px and narrowed
    // again, then maximised and restored (the sidebar takes 237 px).
    const QSize first(703, 600);
    // Returns to the first size after each change, so the place has to survive the way back as
    // well as the way there.
    const std::vector<QSize> sizes{{1203, 600}, first, {1203, 860}, first};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/p", "T", std::nullopt, PermissionMode::ask);
        t->setMessages(c.messages);
        QWidget window;
        onCanvas(window);
        auto* view = new ConversationView(t, f.model, &window);
        view->setGeometry(QRect(QPoint(0, 0), first));
        showActive(window, first);
        QScrollBar* bar = view->scrollArea()->verticalScrollBar();
        QWidget* port = view->scrollArea()->viewport();
        ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 2000));
        QTest::qWait(350);  // the scroll to the end settles
        TopOfView start;
        MessageView::Place point;
        if (c.row) {
            ASSERT_TRUE(scrollToRow(view, *c.row, c.share));
            start = topOfView(view);
            // Remembers a place in the row's text instead of a number of pixels, since the same
            // words lie at another height once the width changes. yOf() later turns it back into a
            // height at the new width.
            point = view->messageView(start.row)->placeAt(start.offset);
        }
        const bool render = !c.row || c.messages.size() < 100;
        if (render) AppTestSupport::save(AppTestSupport::render(&window, window.size()), QString("conversation-place-%1-start").arg(&c - cases.data()));
        for (const QSize& size : sizes) {
            SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
            window.resize(size);
            // The window has no layout, so the view has to be resized by hand along with it.
            view->setGeometry(QRect(QPoint(0, 0), size));
            settle();
            if (!c.row) {
                EXPECT_EQ(bar->value(), bar->maximum()) << "at the end stays at the end";
                MessageView* last = view->messageView(c.messages.size() - 1);
                // If the last row is not built its bottom becomes INT_MAX, which fails the next
                // check instead of reading through a null pointer.
                const int bottom = last ? last->mapTo(port, QPoint(0, last->height())).y() : INT_MAX;
                EXPECT_LE(bottom, port->height());
                EXPECT_GT(bottom, port->height() - 40) << "the last row shows whole at the bottom";
            } else {
                const TopOfView now = topOfView(view);
                EXPECT_EQ(now.row, start.row) << "the same row at the top";
                // Compared before the row is used: with no row at the top, or another one,
                // messageView() may be null and the remembered point would mean nothing.
                if (now.row == start.row) {
                    EXPECT_NEAR(now.offset, view->messageView(now.row)->yOf(point), 2) << "the same point of it";
                }
            }
            if (render)
                AppTestSupport::save(AppTestSupport::render(&window, window.size()),
                                     QString("conversation-place-%1-%2x%3").arg(&c - cases.data()).arg(size.width()).arg(size.height()));
        }
        // Back at the first size, a row of one piece is where it was to the pixel (a long
        // reply's pieces above the view stand in at estimated heights again).
        if (c.row && c.messages.size() > 100) {
            EXPECT_NEAR(topOfView(view).offset, start.offset, 2);
        }
    }
}

// The height of a row that is not built is worked out from figures taken from its message once.
// Those figures do not depend on the width, so dragging the window's edge must not read 2,000
// messages again at every step.
TEST(ConversationView, AWidthChangeCountsNoMessageAgain) {
    ModelFixture f;
    auto t = std::make_shared<ChatThread>(Agent::claudeCode, "/w/p", "T", std::nullopt, PermissionMode::ask);
    t->setMessages(twoThousandMessages());
    QWidget window;
    auto* view = new ConversationView(t, f.model, &window);
    view->setGeometry(0, 0, 940, 600);
    showActive(window, QSize(940, 600));
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 2000));
    // A total over all message views, taken once the list has settled at its end, so the messages
    // have been counted by then.
    const std::uint64_t counted = MessageView::extentCount();
    // Eight widths on the way out and the same eight back, each with a turn of the event loop, as
    // when the window's edge is dragged.
    for (int w = 960; w <= 1800; w += 120) {
        view->setGeometry(0, 0, w, 600);
        QCoreApplication::processEvents();
    }
    for (int w = 1800; w >= 940; w -= 120) {
        view->setGeometry(0, 0, w, 600);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(MessageView::extentCount(), counted) << "each message was counted once, at the start";
    EXPECT_LT(view->messageViews().size(), 60u) << "and rows are built only near the view";
    // The range still has to cover 2,000 rows, so the saving does not come from leaving any of
    // them out.
    EXPECT_GT(bar->maximum(), 1000 * 30) << "the list still spans the whole chat";
}

#include "ChatViewsTests.moc"
