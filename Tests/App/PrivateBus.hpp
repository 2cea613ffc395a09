/*
 * Writes a bus configuration into a temporary folder, runs dbus-daemon in the foreground on it and
 * learns the socket address from the line the daemon prints. start() has to return true before
 * address() holds anything or a Connection is built from it. Each Connection is a named client
 * that has to be destroyed while the daemon still runs.
 */
#pragma once
// A session bus of our own (dbus-daemon on a socket in a temporary folder) for
// tests that talk to desktop services, ended with the object.
#include <optional>

#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

class PrivateBus {
public:
    static constexpr int waitMs = 5000;

    bool start() {
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (exe.isEmpty() || !dir_.isValid()) return false;
        const QString config = dir_.filePath(QStringLiteral("bus.conf"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly)) return false;
        // With unix:dir the daemon picks the socket's name inside the folder, so the address is
        // not known until it is printed.
        f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                    .arg(dir_.path())
                    .toUtf8());
        f.close();
        // --nofork keeps the daemon our direct child, so the destructor can signal it and wait for
        // it.
        daemon_.start(exe, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                            QStringLiteral("--print-address")});
        if (!daemon_.waitForStarted(waitMs)) return false;
        // A read may bring half a line, so this waits for the newline; waitMs bounds each wait,
        // not the loop.
        while (!daemon_.canReadLine())
            if (!daemon_.waitForReadyRead(waitMs)) return false;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        return !address_.isEmpty();
    }
    ~PrivateBus() {
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            if (!daemon_.waitForFinished(waitMs)) daemon_.kill();
            daemon_.waitForFinished(waitMs);
        }
    }
    const QString& address() const { return address_; }

    // A named connection to the bus, closed when this goes: before the bus
    // does, or libdbus aborts on the dropped private connection.
    class Connection {
    public:
        Connection(const PrivateBus& bus, const QString& name)
            : name_(name), connection_(QDBusConnection::connectToBus(bus.address(), name)) {}
        ~Connection() {
            // Our own reference goes first: Qt closes a named connection once no QDBusConnection
            // object refers to it, copies from get() included.
            connection_.reset();
            QDBusConnection::disconnectFromBus(name_);
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        QDBusConnection get() const { return *connection_; }

    private:
        QString name_;
        std::optional<QDBusConnection> connection_;
    };

private:
    // Declared before daemon_, so the folder is destroyed after the process that has its socket
    // there.
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};
