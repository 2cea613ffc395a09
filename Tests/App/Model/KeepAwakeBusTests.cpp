// Keep-awake against fake system services on private buses: logind on a
// "system" bus, the desktop portal and the PowerManagement service on a
// "session" bus. Each hold is taken while wanted and ended the way it was taken;
// releasing the lid hold asks logind for the lid and dock state at that moment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QXmlStreamReader>

#include "KeepAwakeFakes.hpp"
#include "PrivateBus.hpp"
#include "Platform/PowerBackend.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;
using namespace KeepAwakeTest;

namespace {

// The longest any wait may take. qWaitFor returns as soon as its condition holds, so only a
// failing test spends the full 5 s.
constexpr int waitMs = 5000;

using Route = DesktopPowerBackend::Route;

// Replies now, or keeps the call to answer later.
struct Answerer {
    bool deferred = false;
    // The connection is kept with the reply because the answer has to go out on the connection the
    // call came in on.
    std::vector<std::pair<QDBusConnection, QDBusMessage>> held;  // the service's connection, the reply
    bool answer(const QDBusConnection& bus, const QDBusMessage& reply) {
        if (deferred) {
            held.emplace_back(bus, reply);
            // Reports the call as handled though nothing was sent; on false QtDBus would answer
            // with an error of its own.
            return true;
        }
        return bus.send(reply);
    }
    void releaseHeld() {
        // Sends in order of arrival and empties the list, so a second call sends nothing twice.
        // `deferred` stays as it was.
        for (auto& [bus, reply] : held) bus.send(reply);
        held.clear();
    }
};

// org.freedesktop.login1's manager, as far as keep-awake uses it. It answers
// from a thread of its own, so a call the app waits for at quit can be answered.
// Each granted inhibitor is a pipe: the caller gets the write end, we keep the
// read end and see the hold end when the caller's end is closed.
class FakeLogind final : public QDBusVirtualObject {
public:
    // One granted inhibitor. Entries stay in the list after the hold has ended, so an index taken
    // by a test keeps naming the same one.
    struct Inhibitor {
        QString what, who, why, mode;
        int readEnd = -1;
    };
    // Shared by two threads: handleMessage() changes it on the fake's thread while tests read and
    // set it through with(). Everything here is therefore touched under the one mutex.
    struct State {
        bool refuse = false;
        bool lidClosed = false;
        bool docked = false;
        // Property reads go unanswered: logind is stuck.
        bool silent = false;
        int propertyReads = 0;
        std::vector<Inhibitor> inhibitors;
        // The boolean argument of each Suspend call, in order of arrival.
        std::vector<bool> suspends;
    };

    ~FakeLogind() override {
        for (auto& i : state_.inhibitors)
            if (i.readEnd >= 0) ::close(i.readEnd);
    }
    // Reads or changes the state under the lock.
    template <typename F>
    auto with(F f) {
        std::lock_guard lock(mutex_);
        // The plain `auto` return type makes a copy, so no reference into the state leaves the
        // lock. The mutex is not recursive: `f` must not call with() or a method built on it, such
        // as held() or count().
        return f(state_);
    }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        std::lock_guard lock(mutex_);
        State& s = state_;
        if (m.interface() == QLatin1String(PowerBus::logindManager) && m.member() == QLatin1String("Inhibit")) {
            if (s.refuse) return bus.send(m.createErrorReply(QDBusError::AccessDenied, "Permission denied"));
            const auto a = m.arguments();
            int fds[2];
            // The signature is tested first, so a wrong one opens no pipe and the four arguments
            // read below are known to exist. O_CLOEXEC keeps both ends out of programs started
            // later; a stray copy of the write end there would make an ended hold look alive.
            if (m.signature() != QLatin1String("ssss") || ::pipe2(fds, O_CLOEXEC) != 0)
                return bus.send(m.createErrorReply(QDBusError::InvalidArgs, "bad call"));
            // Recorded before the reply goes out, so a test that sees the hold granted also finds
            // its entry here.
            s.inhibitors.push_back({a[0].toString(), a[1].toString(), a[2].toString(), a[3].toString(), fds[0]});
            // QDBusUnixFileDescriptor duplicates the descriptor it is given. Once our own write
            // end is closed, the remaining copies travel with the message to the caller, and the
            // pipe hangs up when the last of them is closed.
            const bool sent = bus.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]))));
            ::close(fds[1]);  // the message holds its own copy
            return sent;
        }
        if (m.interface() == QLatin1String(PowerBus::logindManager) && m.member() == QLatin1String("Suspend")) {
            if (m.signature() != QLatin1String("b")) return bus.send(m.createErrorReply(QDBusError::InvalidArgs, "bad call"));
            s.suspends.push_back(m.arguments().value(0).toBool());
            return bus.send(m.createReply());
        }
        // Matched by member alone, whatever the interface, so settle() can send its Ping to the
        // manager interface.
        if (m.member() == QLatin1String("Ping")) return bus.send(m.createReply());
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") && m.member() == QLatin1String("Get")) {
            // Counted before the check for silence, so a read that gets no answer is counted too.
            ++s.propertyReads;
            // True without a reply means handled: QtDBus sends nothing either, and the caller is
            // left waiting until its own limit.
            if (s.silent) return true;
            // Get takes the interface name first and the property name second.
            const QString name = m.arguments().value(1).toString();
            if (m.arguments().value(0).toString() != QLatin1String(PowerBus::logindManager))
                return bus.send(m.createErrorReply(QDBusError::UnknownInterface, name));
            // Properties.Get returns a variant, so the bool is wrapped in QDBusVariant; a bare
            // bool would have the wrong signature.
            if (name == QLatin1String("LidClosed"))
                return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(s.lidClosed))));
            if (name == QLatin1String("Docked"))
                return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(s.docked))));
            return bus.send(m.createErrorReply(QDBusError::UnknownProperty, name));
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }

    // True while someone still holds the write end of inhibitor `i`.
    bool held(size_t i) {
        return with([i](State& s) {
            // A zero timeout only looks. Nothing is ever written, so poll returns 0 while a write
            // end is open; once the last is closed it reports a hang-up, which comes unasked for,
            // and returns 1.
            pollfd p{s.inhibitors.at(i).readEnd, POLLIN, 0};
            return ::poll(&p, 1, 0) == 0;
        });
    }
    size_t count(const QString& what) {
        // Counts the inhibitors granted so far, ended ones included; held() tells which are still
        // alive.
        return with([&](State& s) {
            return size_t(std::count_if(s.inhibitors.begin(), s.inhibitors.end(), [&](const auto& i) { return i.what == what; }));
        });
    }
    size_t inhibitorCount() {
        return with([](State& s) { return s.inhibitors.size(); });
    }
    Inhibitor inhibitor(size_t i) {
        // Hands back a copy. Its readEnd still belongs to the fake, which closes it in its
        // destructor.
        return with([i](State& s) { return s.inhibitors.at(i); });
    }
    int propertyReads() {
        return with([](State& s) { return s.propertyReads; });
    }
    std::vector<bool> suspends() {
        return with([](State& s) { return s.suspends; });
    }

private:
    std::mutex mutex_;
    State state_;
};

// The desktop portal's Inhibit and the Request objects its handles name.
class FakePortal final : public QDBusVirtualObject {
public:
    // One granted request. Closing it sets a flag and keeps the entry, so the list's size goes on
    // giving each new handle a fresh number.
    struct Inhibition {
        QString window;
        uint flags = 0;
        QString reason;
        QString owner;
        QString handle;
        bool closed = false;
    };
    bool refuse = false;
    // Set to deferred, it holds back the grant while the inhibition is already on record, which
    // lets a test release a hold before its handle is known.
    Answerer answerer;
    int asked = 0;
    std::vector<Inhibition> inhibitions;

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        // The path is checked as well because offer() registers this object for the whole subtree,
        // so calls to the Request objects below the portal arrive here too.
        if (m.path() == QLatin1String(PowerBus::portalPath) && m.interface() == QLatin1String(PowerBus::portalInhibit) &&
            m.member() == QLatin1String("Inhibit")) {
            if (m.signature() != QLatin1String("sua{sv}"))
                return bus.send(m.createErrorReply(QDBusError::InvalidArgs, "bad call"));
            // Counted before the refusal, so a test can tell a portal that was asked and refused
            // from one that was not asked.
            ++asked;
            if (refuse) return bus.send(m.createErrorReply(QDBusError::NotSupported, "no way to inhibit here"));
            const auto a = m.arguments();
            // QtDBus delivers the a{sv} argument still marshalled, as a QDBusArgument; the cast
            // unpacks it into a map.
            const QVariantMap options = qdbus_cast<QVariantMap>(a[2].value<QDBusArgument>());
            // Turns the caller's unique name into a path element: ":1.42" loses its colon and
            // becomes "1_42". With no earlier inhibition the handle then ends in
            // "/request/1_42/t0".
            QString sender = m.service().mid(1).replace('.', '_');
            const QString handle =
                QStringLiteral("%1/request/%2/t%3").arg(QString(PowerBus::portalPath), sender).arg(inhibitions.size());
            // On record before the answer is sent, so a request whose reply is held back already
            // counts in open().
            inhibitions.push_back({a[0].toString(), a[1].toUInt(), options.value("reason").toString(), m.service(), handle});
            return answerer.answer(bus, m.createReply(QVariant::fromValue(QDBusObjectPath(handle))));
        }
        // A Close is addressed to the handle's own path. The owner is compared too, so a
        // connection can end only what it asked for itself; a Close that matches nothing still
        // gets a plain reply.
        if (m.interface() == QLatin1String(PowerBus::portalRequest) && m.member() == QLatin1String("Close")) {
            for (auto& i : inhibitions)
                if (i.handle == m.path() && i.owner == m.service()) i.closed = true;
            return bus.send(m.createReply());
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }
    size_t open() const {
        return size_t(std::count_if(inhibitions.begin(), inhibitions.end(), [](const auto& i) { return !i.closed; }));
    }
};

// org.freedesktop.PowerManagement.Inhibit as Xfce's and KDE's power managers offer it.
class FakePowerManagement final : public QDBusVirtualObject {
public:
    bool refuse = false;
    Answerer answerer;
    std::map<quint32, QString> cookies;  // open inhibitions and their reasons
    // Cookies given back, in order. An unknown cookie gets an error and is not entered, so each
    // entry stands for an inhibition that was open.
    std::vector<quint32> ended;

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (m.interface() != QLatin1String(PowerBus::pmInhibit)) return false;
        if (m.member() == QLatin1String("Inhibit")) {
            if (m.signature() != QLatin1String("ss")) return bus.send(m.createErrorReply(QDBusError::InvalidArgs, "bad call"));
            if (refuse) return bus.send(m.createErrorReply(QDBusError::Failed, "inhibiting is not allowed"));
            // Each cookie given out is in exactly one of the two lists, so the sum grows by one
            // per grant and no number repeats: with one open and two ended, the next is 1003.
            // Starting at 1000 also keeps 0 free to mean no cookie in the route test.
            const quint32 cookie = 1000 + quint32(cookies.size() + ended.size());
            // The second argument is the reason; the first, the application's name, is not kept.
            cookies[cookie] = m.arguments().value(1).toString();
            return answerer.answer(bus, m.createReply(QVariant::fromValue(cookie)));
        }
        if (m.member() == QLatin1String("UnInhibit")) {
            const quint32 cookie = m.arguments().value(0).toUInt();
            if (!cookies.erase(cookie)) return bus.send(m.createErrorReply(QDBusError::InvalidArgs, "unknown cookie"));
            ended.push_back(cookie);
            return bus.send(m.createReply());
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }
};

// How a session service meets the app: no name on the bus, a name that answers with an error, or
// one that grants.
enum class Presence { absent, refuses, grants };

// Gives each test two private buses. logind answers from its own connection and thread from the
// start, while the portal and PowerManagement join only when a test calls offer(). The connections
// system_ and session_ play the app's side and are what the tests hand to DesktopPowerBackend.
class KeepAwakeBuses : public ::testing::Test {
protected:
    void SetUp() override {
        if (!systemBus_.start() || !sessionBus_.start()) GTEST_SKIP() << "no dbus-daemon";
        // The service and the app get separate connections, so their calls really cross the bus;
        // QtDBus delivers a call to a name owned by the same connection inside the process.
        logindConn_ = attach(systemBus_);
        system_ = attach(systemBus_);
        session_ = attach(sessionBus_);
        ASSERT_TRUE(logindConn_.isConnected() && system_.isConnected() && session_.isConnected());
        // logind grants a hold by passing a descriptor, so without this capability no logind hold
        // could be taken and the test is skipped.
        if (!(system_.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
            GTEST_SKIP() << "the bus passes no file descriptors";
        // Moved, and its thread started, before the object is registered, so that the first call
        // already finds it on its own thread. The service name comes last: whoever sees the name
        // finds the object behind it.
        logind_.moveToThread(&logindThread_);
        logindThread_.start();
        ASSERT_TRUE(logindConn_.registerVirtualObject(PowerBus::logindPath, &logind_));
        ASSERT_TRUE(logindConn_.registerService(PowerBus::logindService));
    }
    void TearDown() override {
        // Connections go first so that no new call comes in; then the thread is stopped and
        // joined. A QThread must not be destroyed while it runs, and logind_ must not go while its
        // thread could still use it.
        for (const auto& n : names_) QDBusConnection::disconnectFromBus(n);
        logindThread_.quit();
        logindThread_.wait();
    }

    QDBusConnection attach(const PrivateBus& bus) {
        // Qt keeps connections by name for the whole process and returns the existing one when a
        // name is reused. The static counter gives each attach() a new name, and names_ lets
        // TearDown disconnect them.
        const QString name = QStringLiteral("keepawake.%1").arg(++counter_);
        names_.push_back(name);
        return QDBusConnection::connectToBus(bus.address(), name);
    }
    // The session bus's services for one case; each on a connection of its own,
    // so an absent one is simply not there.
    void offer(Presence portal, Presence pm) {
        if (portal != Presence::absent) {
            // Set before the service takes its name, so the very first request meets the chosen
            // behaviour.
            portal_.refuse = portal == Presence::refuses;
            auto c = attach(sessionBus_);
            // SubPath also routes calls for paths below the portal's to portal_. Without it, a
            // Close on a request handle would not reach the fake.
            ASSERT_TRUE(c.registerVirtualObject(PowerBus::portalPath, &portal_, QDBusConnection::SubPath));
            ASSERT_TRUE(c.registerService(PowerBus::portalService));
        }
        if (pm != Presence::absent) {
            pm_.refuse = pm == Presence::refuses;
            auto c = attach(sessionBus_);
            ASSERT_TRUE(c.registerVirtualObject(PowerBus::pmPath, &pm_));
            ASSERT_TRUE(c.registerService(PowerBus::pmService));
        }
    }

    // Keep-awake over the real power layer on our buses, and fake admin runs.
    std::unique_ptr<KeepAwake> makeAwake(Rig& rig, DesktopPowerBackend*& backend) {
        // The caller's raw pointer is for looking only: the unique_ptr made next owns the backend,
        // so `backend` dangles once `awake` is gone.
        backend = new DesktopPowerBackend(system_, session_, "/nonexistent", "/nonexistent");
        auto awake = std::make_unique<KeepAwake>(std::unique_ptr<PowerBackend>(backend),
                                                 std::unique_ptr<AdminRunner>(rig.admin), rig.settings, rig.defaults,
                                                 [&rig] { return rig.now; });
        // The admin runner now belongs to `awake`, so the rig gives up its pointer; the rig's fake
        // power layer has no user here and is deleted. The rig must outlive `awake`, whose clock
        // reads rig.now by reference.
        rig.admin = nullptr;
        delete rig.power;
        rig.power = nullptr;
        return awake;
    }
    // Puts one agent to work and runs a single pass. Holds are granted over the bus later, so
    // callers wait for them before checking.
    static void start(Rig& rig, KeepAwake& awake) {
        rig.settings.setKeepAwake(true);
        awake.working = 1;
        awake.lastWorking = rig.now;
        awake.reevaluate();
    }
    static void graceEnds(Rig& rig, KeepAwake& awake) {
        awake.working = 0;
        // The grace lasts 120 s from lastWorking, which is left alone here; the jump reaches its
        // end exactly if the clock has not moved since start().
        rig.now += 120s;
        awake.reevaluate();
    }
    // Every call `conn` sent before now has been handled by its service (calls on
    // one connection to one service arrive in order).
    static void settle(const QDBusConnection& conn) {
        // The first round lets the event loop handle replies that were already on their way. A
        // call sent in answer to them, such as Suspend after the lid was read, goes out before the
        // second Ping and so arrives ahead of it.
        for (int i = 0; i < 2; ++i) {
            bool done = false;
            auto* w = new QDBusPendingCallWatcher(conn.asyncCall(QDBusMessage::createMethodCall(
                PowerBus::logindService, PowerBus::logindPath, PowerBus::logindManager, "Ping")));
            QObject::connect(w, &QDBusPendingCallWatcher::finished, [&done, w] {
                done = true;
                // Deleted later, not here, because the watcher is still emitting the signal that
                // runs this handler.
                w->deleteLater();
            });
            ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, waitMs));
        }
    }

    // Every call `conn` sent to `service` before now has reached it.
    static void roundTrip(const QDBusConnection& conn, const QString& service) {
        bool done = false;
        // Works for any of the services, where settle() is tied to logind. The watcher also
        // finishes on an error reply, so whatever comes back shows that the earlier calls got
        // there. It makes no promise about calls sent in reaction to replies; settle()'s second
        // round covers those.
        auto* w = new QDBusPendingCallWatcher(conn.asyncCall(
            QDBusMessage::createMethodCall(service, "/", "org.freedesktop.DBus.Peer", "Ping")));
        QObject::connect(w, &QDBusPendingCallWatcher::finished, [&done, w] {
            done = true;
            w->deleteLater();
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, waitMs));
    }

    static inline int counter_ = 0;
    PrivateBus systemBus_, sessionBus_;
    std::vector<QString> names_;
    // QDBusConnection has no default constructor, so these begin as placeholders that SetUp
    // replaces.
    QDBusConnection logindConn_{QString()}, system_{QString()}, session_{QString()};
    FakeLogind logind_;
    // Declared after logind_ so that it is destroyed before the object that lives on it.
    QThread logindThread_;
    FakePortal portal_;
    FakePowerManagement pm_;
};

}  // namespace

TEST_F(KeepAwakeBuses, InhibitorsAreTakenWhileWantedAndTheirDescriptorsClosedOnRelease) {
    Rig rig;
    // Asks for the second hold, on the lid switch, beside the idle one. No session service is
    // offered, so the idle hold ends up at logind too and both can be watched there.
    rig.settings.setKeepAwakeLidClosed(true);
    DesktopPowerBackend* backend = nullptr;
    auto awake = makeAwake(rig, backend);

    start(rig, *awake);
    ASSERT_TRUE(QTest::qWaitFor([&] { return awake->assertionHeld() && awake->lidHeld(); }, waitMs));
    ASSERT_EQ(logind_.inhibitorCount(), 2u);
    // Looked up by kind because the two requests are answered separately and their order is not
    // fixed.
    std::map<QString, size_t> byWhat;
    for (size_t i = 0; i < logind_.inhibitorCount(); ++i) {
        const auto inh = logind_.inhibitor(i);
        byWhat[inh.what] = i;
        EXPECT_EQ(inh.who, "Tollbeam");
        EXPECT_EQ(inh.mode, "block");
        EXPECT_TRUE(logind_.held(i)) << inh.what.toStdString();
    }
    ASSERT_TRUE(byWhat.count("idle") && byWhat.count("handle-lid-switch"));
    EXPECT_EQ(awake->status().text, QString::fromUtf8("Awake, even with the lid closed · 1 agent working"));
    EXPECT_TRUE(rig.defaults.contains(DefaultsKeys::lidHeldSince));
    // Holding asks nothing about the lid.
    EXPECT_EQ(logind_.propertyReads(), 0);

    // A turn ends: both holds stay through the grace, then both descriptors close.
    awake->working = 0;
    // One second short of the 120 s grace, so both holds must still be there; the next second ends
    // it.
    rig.now += 119s;
    awake->reevaluate();
    EXPECT_TRUE(logind_.held(byWhat["idle"]));
    rig.now += 1s;
    awake->reevaluate();
    // Checked without waiting: the release closes the descriptors within reevaluate(), and the
    // pipe shows it at once.
    EXPECT_FALSE(logind_.held(byWhat["idle"]));
    EXPECT_FALSE(logind_.held(byWhat["handle-lid-switch"]));
    EXPECT_FALSE(rig.defaults.contains(DefaultsKeys::lidHeldSince));

    // Taken again, then ended by termination.
    awake->working = 1;
    awake->lastWorking = rig.now;
    awake->reevaluate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return awake->assertionHeld() && awake->lidHeld(); }, waitMs));
    // The list keeps ended inhibitors, so two old and two new make four, and the new ones are at 2
    // and 3.
    ASSERT_EQ(logind_.inhibitorCount(), 4u);
    EXPECT_TRUE(logind_.held(2) && logind_.held(3));
    awake->releaseAll();
    EXPECT_FALSE(logind_.held(2));
    EXPECT_FALSE(logind_.held(3));
    // Gives a Suspend sent by the release time to arrive; without this the empty list would prove
    // nothing.
    settle(system_);
    EXPECT_TRUE(logind_.suspends().empty());  // the lid is open
}

TEST_F(KeepAwakeBuses, ARefusalOrAMissingLogindLeavesNothingHeld) {
    logind_.with([](auto& s) { s.refuse = true; });
    DesktopPowerBackend refused(system_, session_, "/nonexistent", "/nonexistent");
    std::optional<bool> answer;
    // Drives the backend directly, without KeepAwake, so the answer and isHeld() are seen as the
    // backend gives them.
    refused.acquire(PowerBackend::Hold::LidSwitch, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, waitMs));
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(refused.isHeld(PowerBackend::Hold::LidSwitch));

    // No logind on the bus, and no bus at all: answered (later), never held, no lid known.
    ASSERT_TRUE(logindConn_.unregisterService(PowerBus::logindService));
    DesktopPowerBackend noService(system_, session_, "/nonexistent", "/nonexistent");
    answer.reset();
    noService.acquire(PowerBackend::Hold::Idle, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, waitMs));
    EXPECT_FALSE(*answer);
    // Two layers: the outer says whether the callback has run, the inner whether the lid's state
    // is known. Answered but unknown is thus distinct from not answered yet.
    std::optional<std::optional<LidState>> lid;
    noService.readLid([&](std::optional<LidState> s) { lid = s; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return lid.has_value(); }, waitMs));
    EXPECT_FALSE(lid->has_value());

    // Nothing listens at this path, so the result is a connection object that is not connected, as
    // on a machine without a bus.
    auto none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nobus"));
    ASSERT_FALSE(none.isConnected());
    DesktopPowerBackend noBus(none, none, "/nonexistent", "/nonexistent");
    answer.reset();
    noBus.acquire(PowerBackend::Hold::Idle, [&](bool ok) { answer = ok; });
    // Even an immediate failure is delivered through the event loop, so the caller of acquire() is
    // not called back before acquire() has returned.
    EXPECT_FALSE(answer.has_value());  // never answered inside the call
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, waitMs));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(noBus.idleRoute(), Route::none);
    lid.reset();
    noBus.readLid([&](std::optional<LidState> s) { lid = s; });
    EXPECT_FALSE(lid.has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return lid.has_value(); }, waitMs));
    EXPECT_FALSE(lid->has_value());
    // The waiting form has no callback to postpone and returns the unknown state itself.
    EXPECT_FALSE(noBus.readLidWithin(1000).has_value());
    QDBusConnection::disconnectFromBus(QStringLiteral("nobus"));
}

TEST_F(KeepAwakeBuses, TheLidStateAtReleaseDecidesOnSleep) {
    struct Case {
        const char* name;
        bool closedAtRelease, docked;
        bool sleeps;
    };
    // The lid is closed while held; what it is at the moment of release counts.
    const Case cases[] = {
        {"opened just before release", false, false, false},
        {"closed, not docked", true, false, true},
        {"closed, docked", true, true, false},
    };
    for (const auto& c : cases) {
        // The two ways out differ: at quit the app waits for logind within releaseAll(), while at
        // the grace's end everything goes through the event loop.
        for (bool atQuit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (atQuit ? ", at quit" : ", at the grace's end"));
            logind_.with([&](auto& s) {
                // Closed in each case while the hold is taken, and changed only just before
                // release. In the first case a backend that remembered the earlier state would
                // wrongly ask for sleep.
                s.lidClosed = true;
                s.docked = c.docked;
                // The fake lives through the whole loop, so Suspend calls of the case before must
                // not be counted again.
                s.suspends.clear();
            });
            Rig rig;
            rig.settings.setKeepAwakeLidClosed(true);
            DesktopPowerBackend* backend = nullptr;
            auto awake = makeAwake(rig, backend);
            start(rig, *awake);
            ASSERT_TRUE(QTest::qWaitFor([&] { return awake->lidHeld(); }, waitMs));
            const size_t last = logind_.inhibitorCount() - 1;
            logind_.with([&](auto& s) { s.lidClosed = c.closedAtRelease; });
            // Taken after the hold is in place; the release is then expected to add exactly two
            // reads, LidClosed and Docked.
            const int readsBefore = logind_.propertyReads();
            if (atQuit) {
                awake->releaseAll();
                // No wait and no event loop in between: both reads must have been made by the time
                // releaseAll() returns.
                EXPECT_EQ(logind_.propertyReads(), readsBefore + 2);
                // Waited for: the request has arrived by the time the call returns.
                EXPECT_EQ(logind_.suspends(), c.sleeps ? std::vector<bool>{false} : std::vector<bool>{});
            } else {
                graceEnds(rig, *awake);
                // The counter rises when a read arrives, before its reply is sent. settle() then
                // covers the rest of the path: the replies coming back and the Suspend that may
                // follow.
                ASSERT_TRUE(QTest::qWaitFor([&] { return logind_.propertyReads() == readsBefore + 2; }, waitMs));
                settle(system_);
                // One Suspend with the argument false where sleep is due, and no call otherwise,
                // as for a closed lid on a docked machine.
                EXPECT_EQ(logind_.suspends(), c.sleeps ? std::vector<bool>{false} : std::vector<bool>{});
            }
            EXPECT_FALSE(logind_.held(last));
        }
    }
}

TEST_F(KeepAwakeBuses, AtQuitAStuckLogindIsWaitedForBrieflyAndTheLidLeftToIt) {
    logind_.with([](auto& s) { s.lidClosed = true; });
    Rig rig;
    rig.settings.setKeepAwakeLidClosed(true);
    DesktopPowerBackend* backend = nullptr;
    auto awake = makeAwake(rig, backend);
    start(rig, *awake);
    ASSERT_TRUE(QTest::qWaitFor([&] { return awake->lidHeld(); }, waitMs));
    // The lid's inhibitor: an idle one asked for meanwhile may still be on its
    // way to us, its descriptor in the bus's queue, whatever we close.
    size_t last = logind_.inhibitorCount();
    // Walks back from the newest and stops on the match: with the lid's entry at 0 of two, `last`
    // goes 2, 1, 0. If none matches, the final decrement wraps to the largest size_t, which the
    // check below catches.
    while (last-- > 0 && logind_.inhibitor(last).what != QLatin1String("handle-lid-switch")) {}
    ASSERT_LT(last, logind_.inhibitorCount());
    // Property reads alone fall silent; Inhibit, Suspend and Ping are still answered, so settle()
    // works throughout.
    logind_.with([](auto& s) { s.silent = true; });
    // The wait is bounded by its limit, not by the bus's own 25 s.
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(backend->readLidWithin(200).has_value());
    // Far above the 200 ms limit to allow for a slow machine, yet well below the bus's own
    // timeout.
    EXPECT_LT(clock.elapsed(), 5000);
    // Failing to read the lid does not end the hold; only a release does.
    EXPECT_TRUE(logind_.held(last));
    // At quit the inhibitor is closed whatever logind says, and no sleep is asked for.
    awake->releaseAll();
    EXPECT_FALSE(logind_.held(last));
    // The clock was not restarted, so this covers the 200 ms read and the whole of releaseAll().
    EXPECT_LT(clock.elapsed(), 10000);
    logind_.with([](auto& s) { s.silent = false; });
    settle(system_);
    EXPECT_TRUE(logind_.suspends().empty());
}

TEST_F(KeepAwakeBuses, TheIdleHoldGoesToThePortalThenPowerManagementThenLogind) {
    struct Case {
        const char* name;
        Presence portal, pm;
        Route route;
    };
    const Case cases[] = {
        {"portal", Presence::grants, Presence::grants, Route::portal},
        {"portal refuses", Presence::refuses, Presence::grants, Route::powerManagement},
        {"no portal", Presence::absent, Presence::grants, Route::powerManagement},
        {"no portal, power management refuses", Presence::absent, Presence::refuses, Route::logind},
        {"both refuse", Presence::refuses, Presence::refuses, Route::logind},
        {"neither", Presence::absent, Presence::absent, Route::logind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes are shared by all cases, so what they recorded is cleared to let each case
        // count from zero.
        portal_.inhibitions.clear();
        portal_.asked = 0;
        pm_.cookies.clear();
        pm_.ended.clear();
        // logind's list is not cleared, so this case's share is the difference from here.
        const size_t logindBefore = logind_.count("idle");
        // Connections opened from this point on are the ones offer() makes for this case, and are
        // taken down at its end.
        const auto namesBefore = names_.size();
        offer(c.portal, c.pm);
        Rig rig;
        DesktopPowerBackend* backend = nullptr;
        auto awake = makeAwake(rig, backend);
        start(rig, *awake);
        ASSERT_TRUE(QTest::qWaitFor([&] { return awake->assertionHeld(); }, waitMs));
        EXPECT_EQ(backend->idleRoute(), c.route);
        // Each way is tried only when the ones before it are absent or refuse.
        EXPECT_EQ(portal_.asked, c.portal == Presence::absent ? 0 : 1);
        EXPECT_EQ(portal_.open(), c.route == Route::portal ? 1u : 0u);
        EXPECT_EQ(pm_.cookies.size(), c.route == Route::powerManagement ? 1u : 0u);
        EXPECT_EQ(logind_.count("idle") - logindBefore, c.route == Route::logind ? 1u : 0u);
        if (c.route == Route::portal) {
            const auto& i = portal_.inhibitions[0];
            EXPECT_EQ(i.flags, 4u);  // suspend only: the screen may still blank
            EXPECT_EQ(i.window, "");
            EXPECT_EQ(i.reason, "A coding agent is working");
        }
        if (c.route == Route::powerManagement) {
            EXPECT_EQ(pm_.cookies.begin()->second, "A coding agent is working");
        }

        // Released at the grace's end, the same way it was taken.
        const quint32 cookie = pm_.cookies.empty() ? 0 : pm_.cookies.begin()->first;
        graceEnds(rig, *awake);
        EXPECT_FALSE(awake->assertionHeld());
        switch (c.route) {
        // Ending a hold here, or at PowerManagement, is a message that has to reach the service,
        // so the test waits. The logind hold ends by closing a descriptor in this process and is
        // checked at once.
        case Route::portal: EXPECT_TRUE(QTest::qWaitFor([&] { return portal_.open() == 0; }, waitMs)); break;
        case Route::powerManagement:
            EXPECT_TRUE(QTest::qWaitFor([&] { return pm_.ended == std::vector<quint32>{cookie}; }, waitMs));
            break;
        default: EXPECT_FALSE(logind_.held(logind_.inhibitorCount() - 1)); break;
        }
        // Destroyed while its services are still on the bus; `backend` must not be used after
        // this.
        awake.reset();
        // Names released before the next case asks for them again.
        for (size_t i = namesBefore; i < names_.size(); ++i) {
            // Looks up the existing connection by name and is itself a reference to it, so
            // disconnecting alone need not close it. The service names are therefore given up
            // explicitly; asking for one this connection doesn't own simply fails.
            QDBusConnection conn(names_[i]);
            conn.unregisterService(PowerBus::portalService);
            conn.unregisterService(PowerBus::pmService);
            QDBusConnection::disconnectFromBus(names_[i]);
        }
    }
}

TEST_F(KeepAwakeBuses, WithNoRouteTheFailureShowsUntilARouteAppearsAndIsAskedAgain) {
    const KeepAwake::Status failed{false, QString::fromUtf8("Can’t keep awake: no power service answered"), true};
    const KeepAwake::Status awakeOne{true, QString::fromUtf8("Awake with the lid open · 1 agent working")};
    // Leaves all three routes absent at the start. Connection and object stay, so registering the
    // name again is enough to bring logind back.
    ASSERT_TRUE(logindConn_.unregisterService(PowerBus::logindService));
    for (Route appears : {Route::portal, Route::powerManagement, Route::logind}) {
        SCOPED_TRACE(int(appears));
        portal_.inhibitions.clear();
        portal_.asked = 0;
        pm_.cookies.clear();
        const size_t logindBefore = logind_.count("idle");
        const auto namesBefore = names_.size();
        Rig rig;
        DesktopPowerBackend* backend = nullptr;
        auto awake = makeAwake(rig, backend);
        start(rig, *awake);
        // No portal, no PowerManagement, no logind: nothing holds, and the status says so.
        ASSERT_TRUE(QTest::qWaitFor([&] { return awake->status().failed; }, waitMs));
        EXPECT_EQ(awake->status(), failed);
        EXPECT_EQ(backend->idleRoute(), Route::none);

        // The route appears; the next passes within 10 s of the refusal leave it unasked.
        QString service = PowerBus::logindService;
        if (appears == Route::portal) {
            offer(Presence::grants, Presence::absent);
            service = PowerBus::portalService;
        } else if (appears == Route::powerManagement) {
            offer(Presence::absent, Presence::grants);
            service = PowerBus::pmService;
        } else {
            ASSERT_TRUE(logindConn_.registerService(PowerBus::logindService));
        }
        // Nine passes, one second apart, stay inside the 10 s pause after the refusal. lastWorking
        // moves along so that the agent still counts as working and the hold stays wanted.
        for (int i = 0; i < 9; ++i) {
            rig.now += 1s;
            awake->lastWorking = rig.now;
            awake->reevaluate();
        }
        // A request made by one of those passes would have arrived before this Ping, so the zero
        // counts below mean that none was sent. logind is on the system bus, the other two on the
        // session bus.
        roundTrip(appears == Route::logind ? system_ : session_, service);
        EXPECT_EQ(portal_.asked, 0);
        EXPECT_TRUE(pm_.cookies.empty());
        EXPECT_EQ(logind_.count("idle"), logindBefore);
        EXPECT_EQ(awake->status(), failed);

        // The tenth second: the clock stood still while the failure was awaited, so exactly 10 s
        // have passed and the route is asked.
        rig.now += 1s;
        awake->lastWorking = rig.now;
        awake->reevaluate();
        ASSERT_TRUE(QTest::qWaitFor([&] { return awake->assertionHeld(); }, waitMs));
        EXPECT_EQ(backend->idleRoute(), appears);
        EXPECT_EQ(awake->status(), awakeOne);

        awake.reset();
        // Withdrawn again so that the next case starts without any route; the loop below does the
        // same for the session services.
        if (appears == Route::logind) ASSERT_TRUE(logindConn_.unregisterService(PowerBus::logindService));
        for (size_t i = namesBefore; i < names_.size(); ++i) {
            QDBusConnection conn(names_[i]);
            conn.unregisterService(PowerBus::portalService);
            conn.unregisterService(PowerBus::pmService);
            QDBusConnection::disconnectFromBus(names_[i]);
        }
    }
}

TEST_F(KeepAwakeBuses, AnIdleHoldGrantedAfterItWasReleasedIsEndedAtOnce) {
    offer(Presence::grants, Presence::absent);
    // The portal records the request at once but keeps its reply, so the inhibition is open while
    // the app has no handle to close it with.
    portal_.answerer.deferred = true;
    DesktopPowerBackend backend(system_, session_, "/nonexistent", "/nonexistent");
    std::optional<bool> answer;
    backend.acquire(PowerBackend::Hold::Idle, [&](bool ok) { answer = ok; });
    // Makes sure that the request has reached the portal before the release; otherwise the test
    // would not cover a grant already under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return portal_.answerer.held.size() == 1; }, waitMs));
    backend.release(PowerBackend::Hold::Idle);
    // The grant arrives for a hold that is no longer wanted. The backend has to take the handle
    // from this reply and close it, or the inhibition would stay open.
    portal_.answerer.releaseHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, waitMs));
    EXPECT_FALSE(*answer);
    EXPECT_TRUE(QTest::qWaitFor([&] { return portal_.open() == 0; }, waitMs));
    EXPECT_EQ(backend.idleRoute(), Route::none);
    EXPECT_EQ(logind_.count("idle"), 0u);  // no other way is tried for a hold no longer wanted
}

// The names the holds use, checked against the system's own descriptions where
// this machine has them.
TEST(KeepAwakeInterfaces, TheServicesNamesMatchTheSystemsOwnFiles) {
    // Each <method> of <interface> in an introspection file, with its argument types in order.
    auto methods = [](const QString& file, const QString& interface) {
        // Stays empty if the file can't be opened, so the comparisons made on it then fail.
        std::map<QString, QStringList> out;
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return out;
        QXmlStreamReader xml(&f);
        // `method` is the name of the <method> being read and is empty outside one, so that <arg>
        // elements of signals are not collected.
        QString current, method;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement()) {
                const auto a = xml.attributes();
                // For a matching method, the out[...] below creates its entry even if no <arg>
                // follows, so count() finds it. An argument is stored as direction and type, such
                // as "in:s".
                if (xml.name() == QLatin1String("interface")) current = a.value("name").toString();
                else if (xml.name() == QLatin1String("method") && current == interface) out[method = a.value("name").toString()];
                else if (xml.name() == QLatin1String("arg") && !method.isEmpty())
                    out[method] << a.value("direction").toString() + ":" + a.value("type").toString();
            } else if (xml.isEndElement() && xml.name() == QLatin1String("method")) {
                method.clear();
            }
        }
        return out;
    };
    const QString dir = QStringLiteral("/usr/share/dbus-1/interfaces/");
    // Counts the descriptions found, so that a machine with none skips the test instead of passing
    // with nothing compared.
    int checked = 0;
    if (QFile::exists(dir + PowerBus::portalInhibit + ".xml")) {
        ++checked;
        auto m = methods(dir + PowerBus::portalInhibit + ".xml", PowerBus::portalInhibit);
        // The three inputs joined give "sua{sv}", the signature FakePortal insists on, so the fake
        // is held to the real interface too. The output is the handle's object path.
        EXPECT_EQ(m["Inhibit"], QStringList({"in:s", "in:u", "in:a{sv}", "out:o"}));
        // Ties the flag value 4 expected in the route test to the meaning the portal's own
        // description gives it.
        EXPECT_NE(TestSupport::readFile((dir + PowerBus::portalInhibit + ".xml").toStdString()).find("4: Suspend"),
                  std::string::npos);
    }
    if (QFile::exists(dir + PowerBus::portalRequest + ".xml")) {
        ++checked;
        // Only the presence of Close is checked, not its arguments.
        EXPECT_EQ(methods(dir + PowerBus::portalRequest + ".xml", PowerBus::portalRequest).count("Close"), 1u);
    }
    if (QFile::exists(dir + PowerBus::pmInhibit + ".xml")) {
        ++checked;
        auto m = methods(dir + PowerBus::pmInhibit + ".xml", PowerBus::pmInhibit);
        // The same shapes as in FakePowerManagement: two strings in and an unsigned cookie out,
        // then that cookie back to end the hold.
        EXPECT_EQ(m["Inhibit"], QStringList({"in:s", "in:s", "out:u"}));
        EXPECT_EQ(m["UnInhibit"], QStringList({"in:u"}));
    }
    // logind's bus policy names every call a client may make.
    QFile policy(QStringLiteral("/usr/share/dbus-1/system.d/org.freedesktop.login1.conf"));
    if (policy.open(QIODevice::ReadOnly)) {
        ++checked;
        std::set<std::pair<QString, QString>> allowed;
        QXmlStreamReader xml(&policy);
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("allow")) {
                const auto a = xml.attributes();
                // Rules for other destinations are passed over. A rule without an interface or
                // member is entered with empty strings and so does not match the named calls
                // below.
                if (a.value("send_destination") == QLatin1String(PowerBus::logindService))
                    allowed.emplace(a.value("send_interface").toString(), a.value("send_member").toString());
            }
        }
        // The three logind calls the holds depend on: taking one, asking for sleep, and reading
        // the lid and dock properties.
        for (auto [interface, member] : {std::pair{PowerBus::logindManager, "Inhibit"},
                                         std::pair{PowerBus::logindManager, "Suspend"},
                                         std::pair{"org.freedesktop.DBus.Properties", "Get"}})
            EXPECT_TRUE(allowed.count({interface, member})) << interface << "." << member;
    }
    if (!checked) GTEST_SKIP() << "none of the system's descriptions is here";
}
