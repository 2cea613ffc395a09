#include "Platform/RunningCopy.hpp"

#include <algorithm>
#include <utility>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include "Platform/Activation.hpp"

namespace Tollbeam::RunningCopy {

namespace {

// The object on the bus; its slots are the Reopen method, with the second
// start's activation token or (a start without one) without.
class ReopenTarget final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "dev.tollbeam.Tollbeam")
public:
    using QObject::QObject;

    void setHandler(std::function<void(std::optional<std::string>)> reopen) {
        handler_ = std::move(reopen);
        if (pending_ && handler_) {
            pending_ = false;
            QTimer::singleShot(0, this, [this, token = std::exchange(pendingToken_, std::nullopt)] { run(token); });
        }
    }

public Q_SLOTS:
    void Reopen() { request(std::nullopt); }
    void Reopen(const QString& activationToken) {
        // Any process of the user may call: only a well-formed token reaches the desktop.
        const std::string token = activationToken.toStdString();
        request(Activation::validToken(token) ? std::optional<std::string>(token) : std::nullopt);
    }

private:
    void request(std::optional<std::string> token) {
        // Answered at once; the window comes up once the answer is on its way,
        // or once this copy has finished starting.
        if (!handler_) {
            pending_ = true;
            pendingToken_ = std::move(token);
            return;
        }
        QTimer::singleShot(0, this, [this, token = std::move(token)] { run(token); });
    }

    void run(const std::optional<std::string>& token) {
        if (handler_) handler_(token);
    }

    std::function<void(std::optional<std::string>)> handler_;
    bool pending_ = false;
    std::optional<std::string> pendingToken_;
};

QPointer<ReopenTarget>& target() {
    static QPointer<ReopenTarget> t;
    return t;
}

}  // namespace

bool announce() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || target()) return false;
    target() = new ReopenTarget(QCoreApplication::instance());
    if (!bus.registerObject(QString::fromLatin1(objectPath), target(), QDBusConnection::ExportAllSlots)) return false;
    // A copy of another build holds the name until it has quit: this one is next.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        QString::fromLatin1(busName), QDBusConnectionInterface::QueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

void onReopen(std::function<void(std::optional<std::string>)> reopen) {
    if (target()) target()->setHandler(std::move(reopen));
}

std::optional<Holder> holder(int limitMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return std::nullopt;
    QElapsedTimer clock;
    clock.start();
    const QString name = QString::fromLatin1(busName);
    for (;;) {
        const QDBusReply<QString> owner = bus.interface()->serviceOwner(name);
        if (owner.isValid() && !owner.value().isEmpty()) {
            // Asked of the connection, not of the name, so the answer is about this very holder.
            if (owner.value() == bus.baseService()) return std::nullopt;
            const QDBusReply<uint> pid = bus.interface()->servicePid(owner.value());
            if (pid.isValid() && pid.value() > 0) return Holder{owner.value().toStdString(), pid_t(pid.value())};
        }
        // Between a holder that quits and the next in line the name has no owner for a moment.
        if (clock.elapsed() >= limitMs) return std::nullopt;
        QThread::msleep(50);
    }
}

bool askToReopen(const Holder& copy, const std::optional<std::string>& activationToken, int limitMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || copy.connection.empty()) return false;
    // Sent to the holder's own connection: if it has gone meanwhile, the call fails
    // rather than reaching whoever holds the name next.
    QDBusMessage reopen =
        QDBusMessage::createMethodCall(QString::fromStdString(copy.connection), QString::fromLatin1(objectPath),
                                       QString::fromLatin1(interfaceName), QStringLiteral("Reopen"));
    if (activationToken) reopen << QString::fromStdString(*activationToken);
    return bus.call(reopen, QDBus::Block, limitMs).type() == QDBusMessage::ReplyMessage;
}

}  // namespace Tollbeam::RunningCopy

#include "RunningCopy.moc"
