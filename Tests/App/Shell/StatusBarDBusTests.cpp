// The status item on a private session bus: a minimal StatusNotifierWatcher
// takes the item, a host reads its label and menu; a watcher that vanishes or
// answers nonsense leaves the tray icon.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "Model/AppModel.hpp"
#include "PrivateBus.hpp"
#include "Shell/StatusNotifier.hpp"
#include "Shell/StatusNotifierItem.hpp"
#include "Model/Settings.hpp"
#include "Shell/StatusBar.hpp"

using namespace Tollbeam;

namespace {

// Upper bound in milliseconds for one D-Bus call or one awaited condition. A wait ends as soon as
// its condition holds, so only a failing test uses it up.
constexpr int waitMs = 5000;

// org.kde.StatusNotifierWatcher, answering as it is told to.
class FakeWatcher final : public QDBusVirtualObject {
public:
    // The first five values and failure shape the GetAll reply. With refuses, GetAll looks as it
    // does for good and only the registration call that follows fails.
    enum class Answer { good, versionOne, textVersion, noHost, notAMap, failure, refuses };
    // Read anew for each message, so a test can change the watcher's behaviour while an item is
    // running.
    Answer answer = Answer::good;
    // Grows by one entry per accepted registration and is not cleared when the watcher leaves the
    // bus, so its size also counts an item that registers a second time.
    QStringList registered;

    // Returning true means a reply was sent. False leaves the message unhandled, and QtDBus then
    // answers the caller with an error of its own.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") && m.member() == QLatin1String("GetAll")) {
            if (answer == Answer::failure) return bus.send(m.createErrorReply(QDBusError::Failed, "broken"));
            // A successful reply whose single argument is a string where the caller expects a map:
            // the call works, only the type is wrong.
            if (answer == Answer::notAMap) return bus.send(m.createReply(QStringLiteral("nonsense")));
            QVariantMap props;
            // The text version is "0", the same value as the good number 0, so only the type tells
            // the two apart.
            props["ProtocolVersion"] = answer == Answer::versionOne    ? QVariant(1)
                                       : answer == Answer::textVersion ? QVariant(QStringLiteral("0"))
                                                                       : QVariant(0);
            props["IsStatusNotifierHostRegistered"] = answer != Answer::noHost;
            props["RegisteredStatusNotifierItems"] = registered;
            // Wrapping the map in one QVariant makes it the reply's single argument.
            return bus.send(m.createReply(QVariant::fromValue(props)));
        }
        if (m.member() == QLatin1String("RegisterStatusNotifierItem")) {
            if (answer == Answer::refuses) return bus.send(m.createErrorReply(QDBusError::AccessDenied, "no"));
            registered << m.arguments().value(0).toString();
            return bus.send(m.createReply());
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }
};

}  // namespace

// Records the label signal a host listens to.
class LabelRecorder final : public QObject {
    Q_OBJECT
public:
    // Parallel lists: entry i of both comes from the same signal.
    QStringList labels, guides;
public Q_SLOTS:
    // Found by name and signature at run time through the SLOT string given to connect, so a
    // change here must be made there too. Signals arrive only while the event loop runs, that is
    // inside a wait.
    void newLabel(const QString& label, const QString& guide) {
        labels << label;
        guides << guide;
    }
};

// Records the revisions a host is told of.
class LayoutRecorder final : public QObject {
    Q_OBJECT
public:
    QList<uint> revisions;
public Q_SLOTS:
    void layoutUpdated(uint revision, int parent) {
        // Parent 0 is the root of the menu. Updates of a submenu alone are not recorded.
        if (parent == 0) revisions << revision;
    }
};

// Plays all three parties of the protocol in one process and one thread: the watcher, the item
// under test and the host, each on a connection of its own to a bus the whole suite shares. A test
// sets up the model, calls startWatcher and startItem, waits for the face it expects and then acts
// as the host. Replies and signals move only while the event loop runs, so every step that depends
// on one waits for it.
class StatusItemBus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = new PrivateBus;
        if (!bus_->start()) {
            // A null bus_ is the mark that no daemon could be started; SetUp then skips each test
            // instead of failing it.
            delete bus_;
            bus_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override {
        if (!bus_) GTEST_SKIP() << "no dbus-daemon";
        static int round = 0;
        // QtDBus keeps connections by name for the whole process, so each test takes fresh names:
        // watcher-1, item-1 and host-1, then watcher-2 and so on. No test inherits a connection
        // from the one before.
        ++round;
        watcherName_ = QStringLiteral("watcher-%1").arg(round);
        itemName_ = QStringLiteral("item-%1").arg(round);
        hostName_ = QStringLiteral("host-%1").arg(round);
        watcherBus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_->address(), watcherName_));
        itemBus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_->address(), itemName_));
        hostBus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_->address(), hostName_));
        ASSERT_TRUE(watcherBus_->isConnected() && itemBus_->isConnected() && hostBus_->isConnected());
    }

    void TearDown() override {
        // The controller goes first because its notifier works on the item's connection. The
        // connection objects follow, since disconnectFromBus closes a connection only once no
        // QDBusConnection refers to it any more.
        controller_.reset();
        watcherBus_.reset();
        itemBus_.reset();
        hostBus_.reset();
        for (const auto& n : {watcherName_, itemName_, hostName_}) QDBusConnection::disconnectFromBus(n);
    }

    void startWatcher() {
        // The object is in place before the name appears, so an item that reacts to the name at
        // once already finds something to talk to.
        ASSERT_TRUE(watcherBus_->registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher_));
        ASSERT_TRUE(watcherBus_->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    }

    void startItem() {
        StatusBarController::Options o;
        o.notifier = std::make_unique<DesktopStatusNotifier>(*itemBus_);
        o.settings = &settings_;
        o.defaults = &defaults_;
        // Both lambdas read the fixture's members when called, so a test changes pending_ or
        // clock_ and the next refresh sees it.
        o.pending = [this] { return pending_; };
        o.now = [this] { return clock_; };
        o.showWindow = [](auto, auto, bool) {};
        o.quit = [] {};
        // Without the timer nothing refreshes by itself; the tests call refresh or refreshTitle
        // where a tick would come, which keeps the number of updates predictable.
        o.startTimer = false;
        controller_ = std::make_unique<StatusBarController>(model_, std::move(o));
    }

    StatusNotifier::Face face() const { return controller_->notifier().face(); }

    // A call from the host, answered by the item on this very thread.
    QDBusMessage call(const QString& path, const QString& interface, const QString& method, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(itemBus_->baseService(), path, interface, method);
        m.setArguments(args);
        // The call must not block: the item answers from this thread's event loop, so a blocking
        // call would hold up its own reply until the timeout. The wait below runs that loop.
        QDBusPendingCall pending = hostBus_->asyncCall(m, waitMs);
        EXPECT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, waitMs)) << method.toStdString();
        return pending.reply();
    }

    QVariant itemProperty(const QString& name) {
        const QDBusMessage reply =
            call(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("Get"), {QStringLiteral("org.kde.StatusNotifierItem"), name});
        // An error reply fails the test here, and the line below then gives an invalid variant, so
        // the caller's own check fails as well.
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // Get wraps the value in a variant. Structures and arrays are still marshalled inside it,
        // which is why callers pass them through qdbus_cast.
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }

    // The host's GetLayout: the revision and its rows, each "---" or its label.
    std::pair<uint, QString> fetchLayout() {
        // Parent 0 with depth -1 asks for the whole tree, and the empty list asks for all
        // properties of each row.
        const QDBusMessage reply =
            call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList{}});
        // A malformed reply gives revision 0 and no rows, so the caller's comparison fails rather
        // than an index running past the end.
        if (reply.arguments().size() != 2) return {};
        const auto root = qdbus_cast<DBusMenuLayoutItem>(reply.arguments()[1].value<QDBusArgument>());
        QStringList rows;
        for (const auto& child : root.children)
            rows << (child.properties.value("type").toString() == "separator"
                         ? QStringLiteral("---")
                         : child.properties.value("label").toString());
        return {reply.arguments()[0].toUInt(), rows.join(" | ")};
    }

    inline static PrivateBus* bus_ = nullptr;
    // Starts at the real time and then stands still until a test moves it, so the ages shown in
    // the menu do not depend on how long the test takes.
    RozuVadi::Time clock_ = RozuVadi::Bridge::currentTime();
    std::vector<RozuVadi::Bridge::Request> pending_;
    QString watcherName_, itemName_, hostName_;
    std::unique_ptr<QDBusConnection> watcherBus_, itemBus_, hostBus_;
    FakeWatcher watcher_;
    MemoryDefaultsStore defaults_;
    // Built on defaults_, so it has to stay declared after it.
    AppSettings settings_{defaults_};
    // No timers and no first refresh: the model holds just what a test puts into it.
    AppModel model_{AppModel::Options{.startTimers = false, .refreshAtStart = false}};
    // Declared last and so destroyed first, because the options it was built with point at
    // settings_, defaults_ and the fixture itself.
    std::unique_ptr<StatusBarController> controller_;
};

TEST_F(StatusItemBus, RegistersWithTheWatcherAndTheLabelFollowsTheTitle) {
    startWatcher();
    model_.setLoading(false);
    model_.setTodayTotal(4.21);
    startItem();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face() == StatusNotifier::Face::notifierItem; }, waitMs));
    // The item registers under its connection's unique name, and does so exactly once.
    EXPECT_EQ(watcher_.registered, QStringList{itemBus_->baseService()});

    EXPECT_EQ(itemProperty("XAyatanaLabel").toString(), "$4.21");
    // The guide has the label's shape with its digits set to zero: $4.21 gives $0.00, and $0.842
    // further down gives $0.000.
    EXPECT_EQ(itemProperty("XAyatanaLabelGuide").toString(), "$0.00") << "the room the label needs";
    EXPECT_EQ(itemProperty("ItemIsMenu").toBool(), true);
    EXPECT_EQ(itemProperty("Menu").value<QDBusObjectPath>().path(), "/MenuBar");
    EXPECT_EQ(itemProperty("Status").toString(), "Active");
    const auto pixmaps = qdbus_cast<SniPixmaps>(itemProperty("IconPixmap").value<QDBusArgument>());
    std::vector<int> sides;
    for (const auto& p : pixmaps) {
        EXPECT_EQ(p.width, p.height);
        // Four bytes per pixel, so the 16-pixel icon must carry 16 * 16 * 4 = 1024 bytes.
        EXPECT_EQ(p.bytes.size(), p.width * p.height * 4);
        sides.push_back(p.width);
    }
    EXPECT_EQ(sides, (std::vector<int>{16, 22, 24, 32, 48, 64}));

    // Hosts that read everything at once, or look the interfaces up first.
    const QDBusMessage all = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                                  {QStringLiteral("org.kde.StatusNotifierItem")});
    const auto props = qdbus_cast<QVariantMap>(all.arguments().value(0).value<QDBusArgument>());
    for (const char* key : {"Category", "Id", "Title", "Status", "IconPixmap", "ToolTip", "XAyatanaLabel", "Menu"})
        EXPECT_TRUE(props.contains(key)) << key;
    for (const auto& [path, name] : {std::pair{"/StatusNotifierItem", "org.kde.StatusNotifierItem"},
                                     std::pair{"/MenuBar", "com.canonical.dbusmenu"}}) {
        const QDBusMessage xml = call(path, "org.freedesktop.DBus.Introspectable", "Introspect", {});
        EXPECT_TRUE(xml.arguments().value(0).toString().contains(QStringLiteral("<interface name=\"%1\">").arg(name)))
            << path;
    }

    LabelRecorder recorder;
    // Connected before the change is made, so the signal cannot be missed, and after the first
    // label was set, so the lists start empty.
    ASSERT_TRUE(hostBus_->connect(itemBus_->baseService(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                  "XAyatanaNewLabel", &recorder, SLOT(newLabel(QString, QString))));
    RozuVadi::TurnSnapshot live;
    live.sessionId = "s1";
    live.cost = 0.842;
    live.requests = 1;
    // A live turn takes the title over from the day's total: the label goes from $4.21 to the
    // turn's $0.842, with three decimals.
    model_.setLiveTurns({{"s1", live}});
    controller_->refreshTitle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.labels.isEmpty(); }, waitMs));
    EXPECT_EQ(recorder.labels, QStringList{"$0.842"});
    EXPECT_EQ(recorder.guides, QStringList{"$0.000"});
    EXPECT_EQ(itemProperty("XAyatanaLabel").toString(), "$0.842");
    EXPECT_EQ(itemProperty("XAyatanaLabelGuide").toString(), "$0.000");
    const auto tip = qdbus_cast<SniToolTip>(itemProperty("ToolTip").value<QDBusArgument>());
    EXPECT_EQ(tip.title, "Tollbeam: an agent is working · this turn so far");
    EXPECT_EQ(tip.text, "$0.842");
}

TEST_F(StatusItemBus, HostOpensTheMenuReadsItAndChoosesARow) {
    startWatcher();
    auto s = std::make_shared<RozuVadi::SessionData>();
    s->id = "s1";
    s->title = "Tidy lexer_v2";
    RozuVadi::APIRequest r;
    r.timestamp = RozuVadi::Bridge::currentTime();
    s->main.push_back(r);
    model_.setSessions({s});
    startItem();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face() == StatusNotifier::Face::notifierItem; }, waitMs));

    const QString menu = "/MenuBar", dbusmenu = "com.canonical.dbusmenu";
    // True tells the host that it has to fetch the layout; the same question further down gets
    // false, because nothing has changed in between.
    QDBusMessage shown = call(menu, dbusmenu, "AboutToShow", {0});
    EXPECT_EQ(shown.arguments().value(0).toBool(), true);
    QDBusMessage reply = call(menu, dbusmenu, "GetLayout", {0, -1, QStringList{}});
    ASSERT_EQ(reply.arguments().size(), 2);
    const uint revision = reply.arguments()[0].toUInt();
    const auto root = qdbus_cast<DBusMenuLayoutItem>(reply.arguments()[1].value<QDBusArgument>());
    EXPECT_EQ(root.id, 0);
    EXPECT_EQ(root.properties.value("children-display").toString(), "submenu");
    QStringList labels;
    for (const auto& child : root.children)
        labels << (child.properties.value("type").toString() == "separator" ? "---"
                                                                            : child.properties.value("label").toString());
    // The title "Tidy lexer_v2" arrives with its underscore doubled: in a dbusmenu label a single
    // one marks the access key, and two stand for a literal underscore.
    EXPECT_EQ(labels, (QStringList{"Open Tollbeam", "New Chat…", "---", "Today $0  ·  7 days $0",
                                   "Tidy lexer__v2  —  Done just now", "---", "Away Mode", "Spend…", "Settings…", "---",
                                   "Quit Tollbeam"}));
    // Row 3 is the spend line, which is there to be read and not chosen. Rows count from 0 with
    // separators included, so row 6 is Away Mode.
    EXPECT_EQ(root.children[3].properties.value("enabled"), QVariant(false));
    EXPECT_EQ(root.children[6].properties.value("toggle-type").toString(), "checkmark");
    EXPECT_EQ(root.children[6].properties.value("toggle-state").toInt(), 0);
    EXPECT_EQ(qdbus_cast<DBusMenuShortcut>(root.children[0].properties.value("shortcut").value<QDBusArgument>()),
              (DBusMenuShortcut{{"Control", "o"}}));

    // Opening again with nothing changed: the same revision, nothing to fetch.
    EXPECT_EQ(call(menu, dbusmenu, "AboutToShow", {0}).arguments().value(0).toBool(), false);
    reply = call(menu, dbusmenu, "GetLayout", {0, -1, QStringList{"label"}});
    EXPECT_EQ(reply.arguments()[0].toUInt(), revision);

    // Nonsense from the host changes nothing.
    call(menu, dbusmenu, "Event", {999, "clicked", QVariant::fromValue(QDBusVariant(0)), 0u});
    // The row exists, but the event is not a click, so it must not toggle anything.
    call(menu, dbusmenu, "Event", {StatusBar::MenuId::awayMode, "hovered", QVariant::fromValue(QDBusVariant(0)), 0u});
    // An id that no row has still gets an ordinary reply, not an error.
    EXPECT_EQ(call(menu, dbusmenu, "GetProperty", {42, "label"}).type(), QDBusMessage::ReplyMessage);
    // Lets events that are already queued run, so that a wrongly accepted click would show in the
    // check below.
    QTest::qWait(0);
    EXPECT_FALSE(settings_.awayMode());

    call(menu, dbusmenu, "Event", {StatusBar::MenuId::awayMode, "clicked", QVariant::fromValue(QDBusVariant(0)), 0u});
    EXPECT_TRUE(QTest::qWaitFor([&] { return settings_.awayMode(); }, waitMs));
}

// A host may draw the layout it holds without asking again as the menu opens:
// the menu is rebuilt as what it shows changes, and the host told of it.
TEST_F(StatusItemBus, TheHostHoldsTheCurrentMenuWithoutAskingAsItOpens) {
    using std::chrono::seconds;
    startWatcher();
    // A session with one request, made at `last`; that time decides the age its row shows.
    const auto session = [&](const std::string& id, const std::string& title, RozuVadi::Time last) {
        auto s = std::make_shared<RozuVadi::SessionData>();
        s->id = id;
        s->title = title;
        RozuVadi::APIRequest r;
        r.timestamp = last;
        s->main.push_back(r);
        return std::shared_ptr<const RozuVadi::SessionData>(s);
    };
    model_.setLoading(false);
    model_.setTodayTotal(1.25);
    model_.setWeekTotal(9.5);
    // Thirty seconds old, which the row still words as "Done just now".
    model_.setSessions({session("s1", "Tidy the lexer", clock_ - seconds(30))});
    startItem();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face() == StatusNotifier::Face::notifierItem; }, waitMs));
    LayoutRecorder recorder;
    ASSERT_TRUE(hostBus_->connect(itemBus_->baseService(), "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
                                  &recorder, SLOT(layoutUpdated(uint, int))));

    const auto [first, before] = fetchLayout();
    EXPECT_EQ(before.toStdString(),
              "Open Tollbeam | New Chat… | --- | Today $1.25  ·  7 days $9.50 | Tidy the lexer  —  Done just now | "
              "--- | Away Mode | Spend… | Settings… | --- | Quit Tollbeam");

    // Idle: the timer's steps and a refresh with the same figures change nothing.
    for (int i = 0; i < 3; ++i) controller_->refresh();
    model_.setTodayTotal(1.25);
    // No signal is expected, so there is no condition to wait for; a short fixed delay gives an
    // unwanted one time to arrive.
    QTest::qWait(50);
    EXPECT_TRUE(recorder.revisions.isEmpty());
    EXPECT_EQ(fetchLayout().first, first);

    // Spend moves on: a new request of a live turn in a second session.
    RozuVadi::TurnSnapshot turn;
    turn.sessionId = "s2";
    turn.requests = 1;
    turn.cost = 0.05;
    turn.lastActivity = clock_;
    model_.setSessions({session("s2", "Write the parser", clock_), session("s1", "Tidy the lexer", clock_ - seconds(30))});
    model_.setLiveTurns({{"s2", turn}});
    model_.setTodayTotal(1.30);
    model_.setWeekTotal(9.55);
    // The four model changes above and this call all fall before the event loop runs again, and
    // together they must lead to a single LayoutUpdated.
    controller_->refreshTitle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.revisions.isEmpty(); }, waitMs));
    // The wait above ends at the first update; this delay would let a second one in before the
    // count is checked.
    QTest::qWait(50);
    EXPECT_EQ(recorder.revisions.size(), 1) << "one burst of changes, one update";
    auto [second, after] = fetchLayout();
    // The revision announced by the signal is the one GetLayout then returns, so a host can tell
    // whether its layout is current.
    EXPECT_EQ(second, recorder.revisions.last());
    EXPECT_GT(second, first);
    EXPECT_EQ(after.toStdString(),
              "Open Tollbeam | New Chat… | --- | Today $1.30  ·  7 days $9.55 | "
              "Write the parser  —  ● Working · $0.050 | Tidy the lexer  —  Done just now | --- | Away Mode | "
              "Spend… | Settings… | --- | Quit Tollbeam");
    EXPECT_EQ(call("/MenuBar", "com.canonical.dbusmenu", "AboutToShow", {0}).arguments().value(0).toBool(), false)
        << "nothing changed since";

    // Time alone moves a row on: "Done just now" becomes "Done 1m ago".
    clock_ += seconds(45);
    // The last request was 30 seconds before the old clock, and the clock moved on by 45: 75
    // seconds, shown as 1m.
    controller_->refresh();
    // The recorder counts from the start of the test, so each further step must add exactly one
    // revision: 2 here, then 3 and 4.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.revisions.size() == 2; }, waitMs));
    const QString aged = fetchLayout().second;
    EXPECT_TRUE(aged.contains("Tidy the lexer  —  Done 1m ago")) << aged.toStdString();

    // So do a request that needs an answer and the away mode.
    pending_ = {RozuVadi::Bridge::Request("r1", "Claude Code", RozuVadi::Bridge::Kind::permission, "s1",
                                          std::string("/w"), "Run tests", std::nullopt, {}, std::nullopt)};
    // The pending request names session s1, so it is that session's row that changes to "Needs
    // you".
    controller_->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.revisions.size() == 3; }, waitMs));
    const QString waiting = fetchLayout().second;
    EXPECT_TRUE(waiting.contains("Tidy the lexer  —  ● Needs you")) << waiting.toStdString();
    // No refresh follows: the change of the setting has to reach the menu and the host by itself.
    settings_.setAwayMode(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.revisions.size() == 4; }, waitMs));
    const QDBusMessage away = call("/MenuBar", "com.canonical.dbusmenu", "GetProperty",
                                   {StatusBar::MenuId::awayMode, QStringLiteral("toggle-state")});
    EXPECT_EQ(away.arguments().value(0).value<QDBusVariant>().variant().toInt(), 1);
}

TEST_F(StatusItemBus, FallsBackToTheTrayIconAndComesBackWithTheWatcher) {
    startWatcher();
    startItem();
    ASSERT_TRUE(QTest::qWaitFor([&] { return face() == StatusNotifier::Face::notifierItem; }, waitMs));

    // Only the name goes; the watcher's object and connection stay, so the item has to notice the
    // loss of the name's owner.
    ASSERT_TRUE(watcherBus_->unregisterService("org.kde.StatusNotifierWatcher"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return face() == StatusNotifier::Face::trayIcon; }, waitMs));

    ASSERT_TRUE(watcherBus_->registerService("org.kde.StatusNotifierWatcher"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return face() == StatusNotifier::Face::notifierItem; }, waitMs));
    // The first registration and the one after the name came back: a returning watcher is told of
    // the item again.
    EXPECT_EQ(watcher_.registered.size(), 2);

    // The host that showed the items leaves, then comes back.
    auto hosts = [&](const char* signal) {
        watcherBus_->send(QDBusMessage::createSignal("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", signal));
    };
    // The name stays owned throughout this part. The answer is set before the signal is sent,
    // because the item asks for the watcher's properties again when it hears it.
    watcher_.answer = FakeWatcher::Answer::noHost;
    hosts("StatusNotifierHostUnregistered");
    ASSERT_TRUE(QTest::qWaitFor([&] { return face() == StatusNotifier::Face::trayIcon; }, waitMs));
    watcher_.answer = FakeWatcher::Answer::good;
    hosts("StatusNotifierHostRegistered");
    ASSERT_TRUE(QTest::qWaitFor([&] { return face() == StatusNotifier::Face::notifierItem; }, waitMs));
}

TEST_F(StatusItemBus, AWatcherThatAnswersNonsenseLeavesTheTrayIcon) {
    const struct {
        const char* name;
        FakeWatcher::Answer answer;
    } cases[] = {
        {"no watcher at all", FakeWatcher::Answer::good},
        {"another protocol version", FakeWatcher::Answer::versionOne},
        {"a version as text", FakeWatcher::Answer::textVersion},
        {"no host to show items", FakeWatcher::Answer::noHost},
        {"properties that are no map", FakeWatcher::Answer::notAMap},
        {"an error", FakeWatcher::Answer::failure},
        {"registration refused", FakeWatcher::Answer::refuses},
    };
    // The first case runs without a watcher on the bus, so its answer is never asked for; the
    // later ones start one each.
    bool first = true;
    for (const auto& c : cases) {
        if (!first) startWatcher();
        first = false;
        // Set before the item starts, so the item's first question already gets this case's
        // answer.
        watcher_.answer = c.answer;
        startItem();
        // An expectation, not an assertion: a failing case is reported by name, and the cleanup
        // below and the remaining cases still run.
        EXPECT_TRUE(QTest::qWaitFor([&] { return face() == StatusNotifier::Face::trayIcon; }, waitMs)) << c.name;
        // The item stays usable: its menu is still built for the tray.
        EXPECT_FALSE(controller_->menuNeedsUpdate().empty()) << c.name;
        // The item goes before the watcher does, so it does not react to the name vanishing and
        // the next case starts with a new controller.
        controller_.reset();
        watcherBus_->unregisterService("org.kde.StatusNotifierWatcher");
        // The path has to be free again, or startWatcher could not register its object there for
        // the next case. After the first case there is nothing to remove, and the results are not
        // checked.
        watcherBus_->unregisterObject("/StatusNotifierWatcher");
    }
}

#include "StatusBarDBusTests.moc"
