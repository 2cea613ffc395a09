// Keep-awake against a fake logind on a private bus: the inhibitor's file
// descriptor is taken while a hold is wanted and closed when it ends, a refusal
// or a missing logind leaves nothing held, and releasing the lid hold with the
// lid closed and no dock suspends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "KeepAwakeFakes.hpp"
#include "Platform/PowerBackend.hpp"

using namespace Tollbeam;
using namespace KeepAwakeTest;

namespace {

constexpr int waitMs = 5000;

// A bus daemon of our own, ended with the object.
class PrivateBus {
public:
    // Returns false instead of failing the test when dbus-daemon is not installed or does not come
    // up; SetUp turns that into a skip.
    bool start() {
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (exe.isEmpty() || !dir_.isValid()) return false;
        const QString config = dir_.filePath(QStringLiteral("bus.conf"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly)) return false;
        // %1 becomes the temporary directory, in which the daemon makes its socket. The policy
        // lets anyone own any name, which the fixture needs to claim org.freedesktop.login1 as an
        // ordinary user.
        f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                    .arg(dir_.path())
                    .toUtf8());
        f.close();
        // --nofork keeps the daemon as our direct child, so the destructor's terminate() reaches
        // it. The address has to be read from its output because the daemon picks the socket's
        // file name itself.
        daemon_.start(exe, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                            QStringLiteral("--print-address")});
        if (!daemon_.waitForStarted(waitMs)) return false;
        // Output may arrive in pieces, so this waits for a whole line; reading earlier could give
        // a cut-off address.
        while (!daemon_.canReadLine())
            if (!daemon_.waitForReadyRead(waitMs)) return false;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        return !address_.isEmpty();
    }
    // Asks the daemon to end and kills it if it is still there after waitMs. The last wait
    // collects a killed process before daemon_ is destroyed.
    ~PrivateBus() {
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            if (!daemon_.waitForFinished(waitMs)) daemon_.kill();
            daemon_.waitForFinished(waitMs);
        }
    }
    const QString& address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

// org.freedesktop.login1's manager, as far as keep-awake uses it. Each granted
// inhibitor is a pipe: the caller gets the write end, we keep the read end and
// see the hold end when the caller's end is closed.
class FakeLogind final : public QDBusVirtualObject {
public:
    // The strings are Inhibit's four arguments in call order. readEnd belongs to FakeLogind, which
    // closes it in its destructor and not when the client lets go, so held() can still be asked
    // about an ended hold.
    struct Inhibitor {
        QString what, who, why, mode;
        int readEnd = -1;
    };
    bool refuse = false;
    bool lidClosed = false;
    bool docked = false;
    // In the order granted. Entries are not removed on release, so an index stays valid for the
    // whole test.
    std::vector<Inhibitor> inhibitors;
    std::vector<bool> suspends;

    ~FakeLogind() override {
        for (auto& i : inhibitors)
            if (i.readEnd >= 0) ::close(i.readEnd);
    }

    // Returns false for calls it does not know, which leaves the error reply to QtDBus. The fields
    // are read when a call arrives, so a test sets them beforehand. Client and service share this
    // process, and the tests wait in QTest::qWaitFor so that events are still processed meanwhile.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (m.interface() == QLatin1String("org.freedesktop.login1.Manager") && m.member() == QLatin1String("Inhibit")) {
            if (refuse) return bus.send(m.createErrorReply(QDBusError::AccessDenied, "Permission denied"));
            const auto a = m.arguments();
            int fds[2];
            // The argument count is tested first, so no pipe is opened for a malformed call.
            // O_CLOEXEC keeps both ends out of programs started later; an inherited write end
            // would make a released hold look held.
            if (a.size() != 4 || ::pipe2(fds, O_CLOEXEC) != 0)
                return bus.send(m.createErrorReply(QDBusError::InvalidArgs, "bad call"));
            inhibitors.push_back({a[0].toString(), a[1].toString(), a[2].toString(), a[3].toString(), fds[0]});
            const bool sent = bus.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]))));
            ::close(fds[1]);  // the message holds its own copy
            return sent;
        }
        if (m.interface() == QLatin1String("org.freedesktop.login1.Manager") && m.member() == QLatin1String("Suspend")) {
            suspends.push_back(m.arguments().value(0).toBool());
            return bus.send(m.createReply());
        }
        if (m.member() == QLatin1String("Ping")) return bus.send(m.createReply());
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") && m.member() == QLatin1String("Get")) {
            // Properties.Get passes the interface first and the property name second, and its
            // reply must be wrapped in a variant, hence QDBusVariant around the bool.
            const QString name = m.arguments().value(1).toString();
            if (name == QLatin1String("LidClosed"))
                return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(lidClosed))));
            if (name == QLatin1String("Docked"))
                return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(docked))));
            return bus.send(m.createErrorReply(QDBusError::UnknownProperty, name));
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }

    // True while someone still holds the write end of inhibitor `i`.
    bool held(size_t i) const {
        // Nothing is written to the pipe. While a write end is open, poll with a zero timeout has
        // nothing to report and returns 0; once the last one is closed it reports a hang-up and
        // returns 1.
        pollfd p{inhibitors.at(i).readEnd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
};

// Puts both sides on one private bus: serviceBus_ carries the fake logind and clientBus_ the
// backend under test. bus_ is declared before the connections and so outlives them.
class KeepAwakeLogind : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus_.start()) GTEST_SKIP() << "no dbus-daemon";
        // Qt keeps connections by name for the whole process, and connecting again under a known
        // name returns the old connection. A fresh number per test avoids getting one to an
        // earlier daemon.
        const QString tag = QString::number(++counter_);
        serviceName_ = "keepawake.logind" + tag;
        clientName_ = "keepawake.client" + tag;
        serviceBus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_.address(), serviceName_));
        clientBus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_.address(), clientName_));
        ASSERT_TRUE(serviceBus_->isConnected());
        ASSERT_TRUE(clientBus_->isConnected());
        if (!(clientBus_->connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
            GTEST_SKIP() << "the bus passes no file descriptors";
        ASSERT_TRUE(serviceBus_->registerVirtualObject("/org/freedesktop/login1", &logind_));
        ASSERT_TRUE(serviceBus_->registerService("org.freedesktop.login1"));
    }
    // Runs after a skip in SetUp too, when the names may be empty and the pointers null. The
    // handles are dropped first because Qt closes a connection only when its last reference is
    // gone.
    void TearDown() override {
        serviceBus_.reset();
        clientBus_.reset();
        for (const auto& n : {serviceName_, clientName_})
            if (!n.isEmpty()) QDBusConnection::disconnectFromBus(n);
    }
    const QDBusConnection& client() const { return *clientBus_; }

    // Keep-awake over the real logind layer on our bus, and fake admin runs.
    std::unique_ptr<KeepAwake> makeAwake(Rig& rig, LogindPowerBackend*& backend) {
        // The caller's pointer is borrowed: KeepAwake owns the backend, so it is valid only while
        // the returned object lives. The clock function refers to the rig, so the rig must outlive
        // that object too.
        backend = new LogindPowerBackend(client(), "/nonexistent", "/nonexistent");
        auto awake = std::make_unique<KeepAwake>(std::unique_ptr<PowerBackend>(backend),
                                                 std::unique_ptr<AdminRunner>(rig.admin), rig.settings, rig.defaults,
                                                 [&rig] { return rig.now; });
        // The admin runner now belongs to KeepAwake, so the rig must forget it. The rig's own fake
        // power was handed to nobody here and is deleted.
        rig.admin = nullptr;
        delete rig.power;
        rig.power = nullptr;
        return awake;
    }

    static inline int counter_ = 0;
    PrivateBus bus_;
    FakeLogind logind_;
    QString serviceName_, clientName_;
    std::unique_ptr<QDBusConnection> serviceBus_, clientBus_;
};

}  // namespace

TEST_F(KeepAwakeLogind, InhibitorsAreTakenWhileWantedAndTheirDescriptorsClosedOnRelease) {
    Rig rig;
    rig.settings.setKeepAwake(true);
    rig.settings.setKeepAwakeLidClosed(true);
    LogindPowerBackend* backend = nullptr;
    auto awake = makeAwake(rig, backend);

    awake->working = 1;
    awake->lastWorking = rig.now;
    awake->reevaluate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return awake->assertionHeld() && awake->lidHeld(); }, waitMs));
    ASSERT_EQ(logind_.inhibitors.size(), 2u);
    // The test does not rely on which of the two requests arrives first, so the inhibitors are
    // looked up by what they block.
    std::map<QString, size_t> byWhat;
    for (size_t i = 0; i < logind_.inhibitors.size(); ++i) {
        const auto& inh = logind_.inhibitors[i];
        byWhat[inh.what] = i;
        EXPECT_EQ(inh.who, "Tollbeam");
        EXPECT_EQ(inh.mode, "block");
        EXPECT_TRUE(logind_.held(i)) << inh.what.toStdString();
    }
    ASSERT_TRUE(byWhat.count("idle") && byWhat.count("handle-lid-switch"));
    EXPECT_EQ(awake->status().text, QString::fromUtf8("Awake, even with the lid closed · 1 agent working"));
    EXPECT_TRUE(rig.defaults.contains(DefaultsKeys::lidHeldSince));

    // A turn ends: both holds stay through the grace, then both descriptors close.
    awake->working = 0;
    // lastWorking is still the start time: 119 s is inside the grace, and one second more makes
    // 120 s, when it is over.
    rig.now += 119s;
    awake->reevaluate();
    EXPECT_TRUE(logind_.held(byWhat["idle"]));
    rig.now += 1s;
    awake->reevaluate();
    EXPECT_FALSE(logind_.held(byWhat["idle"]));
    EXPECT_FALSE(logind_.held(byWhat["handle-lid-switch"]));
    EXPECT_FALSE(rig.defaults.contains(DefaultsKeys::lidHeldSince));

    // Taken again, then ended by termination.
    awake->working = 1;
    awake->lastWorking = rig.now;
    awake->reevaluate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return awake->assertionHeld() && awake->lidHeld(); }, waitMs));
    // The fake keeps the two ended entries, so the new holds have indexes 2 and 3.
    ASSERT_EQ(logind_.inhibitors.size(), 4u);
    EXPECT_TRUE(logind_.held(2) && logind_.held(3));
    awake->releaseAll();
    EXPECT_FALSE(logind_.held(2));
    EXPECT_FALSE(logind_.held(3));
    EXPECT_TRUE(logind_.suspends.empty());  // the lid is open
}

TEST_F(KeepAwakeLogind, ARefusalOrAMissingLogindLeavesNothingHeld) {
    logind_.refuse = true;
    LogindPowerBackend refused(client(), "/nonexistent", "/nonexistent");
    // Empty until the callback runs, so a refusal can be told from no answer yet.
    std::optional<bool> answer;
    refused.acquire(PowerBackend::Hold::LidSwitch, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, waitMs));
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(refused.isHeld(PowerBackend::Hold::LidSwitch));

    // No logind on the bus, and no bus at all: answered (later), never held.
    QDBusConnection::disconnectFromBus(serviceName_);
    LogindPowerBackend noService(client(), "/nonexistent", "/nonexistent");
    answer.reset();
    noService.acquire(PowerBackend::Hold::Idle, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, waitMs));
    EXPECT_FALSE(*answer);

    auto none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nobus"));
    ASSERT_FALSE(none.isConnected());
    LogindPowerBackend noBus(none, "/nonexistent", "/nonexistent");
    answer.reset();
    noBus.acquire(PowerBackend::Hold::Idle, [&](bool ok) { answer = ok; });
    EXPECT_FALSE(answer.has_value());  // never answered inside the call
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, waitMs));
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(noBus.lidClosed());
    QDBusConnection::disconnectFromBus(QStringLiteral("nobus"));
}

// Both passes share one fake logind, so its suspends are cleared by hand while the inhibitors keep
// adding up; the rig and the backend are new each time.
TEST_F(KeepAwakeLogind, ReleasingTheLidHoldWithTheLidClosedSuspendsUnlessDocked) {
    for (bool docked : {false, true}) {
        SCOPED_TRACE(docked);
        logind_.lidClosed = true;
        logind_.docked = docked;
        logind_.suspends.clear();
        Rig rig;
        rig.settings.setKeepAwake(true);
        rig.settings.setKeepAwakeLidClosed(true);
        LogindPowerBackend* backend = nullptr;
        auto awake = makeAwake(rig, backend);
        awake->working = 1;
        awake->lastWorking = rig.now;
        awake->reevaluate();
        ASSERT_TRUE(QTest::qWaitFor([&] { return awake->lidHeld(); }, waitMs));
        // The lid and dock state arrive in the background.
        ASSERT_TRUE(QTest::qWaitFor([&] { return backend->lidClosed() && backend->docked() == docked; }, waitMs));
        const size_t last = logind_.inhibitors.size() - 1;
        EXPECT_TRUE(logind_.held(last));
        awake->releaseAll();
        EXPECT_FALSE(logind_.held(last));
        // A later call on the same connection has been answered, so an earlier Suspend has arrived too.
        QDBusPendingCall marker = client().asyncCall(QDBusMessage::createMethodCall(
            "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Ping"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return marker.isFinished(); }, waitMs));
        // Undocked, one Suspend is expected, with false for its interactive flag, so logind does
        // not ask for a password. Docked, there must be none.
        EXPECT_EQ(logind_.suspends, docked ? std::vector<bool>{} : std::vector<bool>{false});
    }
}
