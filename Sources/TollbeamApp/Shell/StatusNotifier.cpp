/*
 * Shows the status item through one of two faces and switches between them while the program runs.
 * The desktop notifier stores the latest icon, label and menu builder and passes them to whichever
 * faces exist, so a tray icon created late starts with current values. The choice rests on an
 * asynchronous exchange with the watcher: read its properties, then register the item. Each
 * exchange carries a generation number, and an answer overtaken by a newer exchange is dropped.
 * The tray face fills an ordinary QMenu from the builder just before it shows.
 */
#include "Shell/StatusNotifier.hpp"

#include <QCursor>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QPalette>
#include <QSystemTrayIcon>

#include "Shell/StatusNotifierItem.hpp"

namespace Tollbeam {

StatusMenuEntry StatusMenuEntry::separator(int id) {
    StatusMenuEntry e;
    e.type = Type::separator;
    e.id = id;
    return e;
}

// A std::function cannot be compared, so `run` is left out. Two rows that look alike may still
// carry different commands, and a caller must keep the newer one.
bool StatusMenuEntry::looksLike(const StatusMenuEntry& o) const {
    return type == o.type && id == o.id && label == o.label && enabled == o.enabled && checked == o.checked &&
           key == o.key && toolTip == o.toolTip && icon == o.icon;
}

std::unique_ptr<StatusNotifier> StatusNotifier::create() {
    // Only a bus that is really there: asking for the session bus without one
    // may make the D-Bus library start a daemon of its own.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // With no address set, a bus counts as present when the runtime directory holds an entry named
    // "bus": /run/user/1000 leads to a check for /run/user/1000/bus.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const bool haveBus =
        !address.isEmpty() || (!runtime.isEmpty() && QFileInfo::exists(QDir(QString::fromLocal8Bit(runtime)).filePath("bus")));
    // The second branch names a connection that was not opened, so isConnected() is false and the
    // notifier's constructor goes straight to the tray icon.
    QDBusConnection bus = haveBus ? QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                  QStringLiteral("tollbeam.statusItem"))
                                  : QDBusConnection(QStringLiteral("tollbeam.noBus"));
    return std::make_unique<DesktopStatusNotifier>(bus);
}

// ---- Tray icon ---------------------------------------------------------------------

TrayStatusNotifier::TrayStatusNotifier() : tray_(std::make_unique<QSystemTrayIcon>()) {
    menu_.setObjectName(QStringLiteral("statusMenu"));
    menu_.setToolTipsVisible(true);
    tray_->setContextMenu(&menu_);
    tray_->setToolTip(QStringLiteral("Tollbeam"));
    // Both ways of opening the menu, the context click and the popup below, pass through
    // aboutToShow, so the rows are fresh in either case.
    connect(&menu_, &QMenu::aboutToShow, this, &TrayStatusNotifier::rebuildMenu);
    // The status item opens its menu on a plain click too.
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
    });
}

// The icon only borrows the menu, so it lets go of it while both still exist.
TrayStatusNotifier::~TrayStatusNotifier() { tray_->setContextMenu(nullptr); }

void TrayStatusNotifier::setIcon(const QIcon& icon) { tray_->setIcon(icon); }

// A label of " $0.31" with the tip "Today" gives "$0.31" on the first line and "Today" on the
// second. An empty label leaves the tip alone, without a blank first line.
QString TrayStatusNotifier::trayToolTip(const QString& label, const QString& toolTip) {
    const QString title = label.trimmed();
    return title.isEmpty() ? toolTip : title + QLatin1Char('\n') + toolTip;
}

void TrayStatusNotifier::setLabel(const QString& label, const QString& toolTip) {
    const QString text = trayToolTip(label, toolTip);
    if (tray_->toolTip() != text) tray_->setToolTip(text);
}

QString TrayStatusNotifier::toolTip() const { return tray_->toolTip(); }

void TrayStatusNotifier::setVisible(bool on) { tray_->setVisible(on); }

void TrayStatusNotifier::rebuildMenu() {
    // Clearing comes before the builder check, so a menu whose builder was taken away opens empty
    // instead of showing old rows.
    menu_.clear();
    if (!builder_) return;
    for (const auto& e : builder_()) {
        if (e.type == StatusMenuEntry::Type::separator) {
            menu_.addSeparator();
            continue;
        }
        QString text = e.label;
        // Qt reads a single ampersand as a mnemonic mark. "R&D" becomes "R&&D" and is drawn as
        // "R&D" again.
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* a = menu_.addAction(text);
        a->setObjectName(QStringLiteral("statusMenu.%1").arg(e.id));
        a->setEnabled(e.enabled);
        // Having a value makes the row checkable, and the value itself is the state: false gives
        // an unticked check item, unset a plain row.
        if (e.checked) {
            a->setCheckable(true);
            a->setChecked(*e.checked);
        }
        if (!e.key.isEmpty()) {
            a->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + e.key.toUpper()));
            a->setShortcutVisibleInContextMenu(true);
        }
        if (!e.toolTip.isEmpty()) a->setToolTip(e.toolTip);
        if (!e.icon.isNull()) a->setIcon(QIcon(QPixmap::fromImage(e.icon)));
        // The command is copied into the connection because the built rows are gone once the loop
        // ends, while the action lives until the next rebuild.
        if (e.run) connect(a, &QAction::triggered, this, [run = e.run] { run(); });
    }
}

// ---- Choosing the face ---------------------------------------------------------------

namespace {
// The watcher's properties as GetAll sent them: usable only when the protocol
// version is the integer 0 and no host is said to be missing.
bool watcherAccepts(const QDBusMessage& reply) {
    // An error or a timeout also arrives here as a message, of another type. The signature is
    // checked before the cast so that the map below is really a map.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("a{sv}") ||
        reply.arguments().size() != 1)
        return false;
    const QVariantMap props = qdbus_cast<QVariantMap>(reply.arguments().first());
    const QVariant version = props.value(QStringLiteral("ProtocolVersion"));
    // The type is tested before the number, since toLongLong() also turns a missing value or
    // unreadable text into 0, which would pass as version 0.
    switch (version.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        if (version.toLongLong() != 0) return false;
        break;
    default: return false;
    }
    // A missing or non-boolean host property does not count against the watcher; an explicit false
    // does.
    const QVariant host = props.value(QStringLiteral("IsStatusNotifierHostRegistered"));
    if (host.isValid() && host.metaType().id() == QMetaType::Bool && !host.toBool()) return false;
    return true;
}
}  // namespace

// Without a live connection, or when the export fails, the tray icon is final: no watcher is
// observed and no probe is sent.
DesktopStatusNotifier::DesktopStatusNotifier(QDBusConnection bus) : bus_(std::move(bus)) {
    if (bus_.isConnected()) item_ = std::make_unique<StatusNotifierItem>(bus_);
    if (!item_ || !item_->isExported()) {
        useTray();
        return;
    }
    watcher_ = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(StatusNotifierItem::watcherService), bus_,
                                                     QDBusServiceWatcher::WatchForOwnerChange);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                if (newOwner.isEmpty()) {
                    ++probeGeneration_;  // answers of the watcher that left count no more
                    useTray();
                } else {
                    probe();
                }
            });
    // These signals come from another process, so they are connected by name. hostsChanged() has
    // to stay a slot for that lookup to find it.
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        bus_.connect(QString::fromLatin1(StatusNotifierItem::watcherService),
                     QString::fromLatin1(StatusNotifierItem::watcherPath),
                     QString::fromLatin1(StatusNotifierItem::watcherInterface), QString::fromLatin1(signal), this,
                     SLOT(hostsChanged()));
    probe();
}

DesktopStatusNotifier::~DesktopStatusNotifier() = default;

void DesktopStatusNotifier::hostsChanged() { probe(); }

// Asks in two steps, properties and then registration, without blocking. The current face stays
// until an answer settles the matter, and each failure on the way ends in useTray().
void DesktopStatusNotifier::probe() {
    const unsigned generation = ++probeGeneration_;
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QString::fromLatin1(StatusNotifierItem::watcherService), QString::fromLatin1(StatusNotifierItem::watcherPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    ask << QString::fromLatin1(StatusNotifierItem::watcherInterface);
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(ask, callTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        // If probe 3 starts while probe 2 still waits, the answer to 2 finds 2 != 3 and stops
        // here, so it cannot undo the newer result.
        if (generation != probeGeneration_) return;
        if (!watcherAccepts(done->reply())) {
            useTray();
            return;
        }
        QDBusMessage reg = QDBusMessage::createMethodCall(QString::fromLatin1(StatusNotifierItem::watcherService),
                                                          QString::fromLatin1(StatusNotifierItem::watcherPath),
                                                          QString::fromLatin1(StatusNotifierItem::watcherInterface),
                                                          QStringLiteral("RegisterStatusNotifierItem"));
        reg << item_->service();
        auto* registering = new QDBusPendingCallWatcher(bus_.asyncCall(reg, callTimeoutMs), this);
        connect(registering, &QDBusPendingCallWatcher::finished, this,
                [this, generation](QDBusPendingCallWatcher* registered) {
                    registered->deleteLater();
                    // Checked again because the watcher may have left, or a new probe started,
                    // between the two calls.
                    if (generation != probeGeneration_) return;
                    if (registered->isError()) useTray();
                    else useNotifierItem();
                });
    });
}

// The tray icon is created on first need and given the stored values, since the setters ran before
// it existed. The state is complete before faceChanged goes out.
void DesktopStatusNotifier::useTray() {
    if (face_ == Face::trayIcon) return;
    if (!tray_) {
        tray_ = std::make_unique<TrayStatusNotifier>();
        tray_->setIcon(icon_);
        tray_->setLabel(label_, toolTip_);
        tray_->setMenuBuilder(builder_);
    }
    // A tray icon without a picture cannot be shown; setIcon shows it later.
    tray_->setVisible(!icon_.isNull());
    face_ = Face::trayIcon;
    Q_EMIT faceChanged(face_);
}

void DesktopStatusNotifier::useNotifierItem() {
    if (face_ == Face::notifierItem) return;
    // Hidden, not destroyed: the setters keep it current, so a later return to the tray only has
    // to show it.
    if (tray_) tray_->setVisible(false);
    face_ = Face::notifierItem;
    Q_EMIT faceChanged(face_);
}

void DesktopStatusNotifier::setIcon(const QIcon& icon) {
    icon_ = icon;
    if (item_) item_->setIcon(icon);
    if (tray_) {
        tray_->setIcon(icon);
        // Guarded by the face, so that a new picture does not bring up a second icon beside the
        // notifier item.
        if (face_ == Face::trayIcon) tray_->setVisible(!icon.isNull());
    }
}

void DesktopStatusNotifier::setLabel(const QString& label, const QString& toolTip) {
    label_ = label;
    toolTip_ = toolTip;
    if (item_) item_->setLabel(label, toolTip);
    if (tray_) tray_->setLabel(label, toolTip);
}

void DesktopStatusNotifier::menuChanged() {
    // The tray icon's menu is built as it opens.
    if (item_) item_->menuChanged();
}

// The stored copy serves a tray icon created later; the item and the tray each get their own.
void DesktopStatusNotifier::setMenuBuilder(MenuBuilder builder) {
    builder_ = builder;
    if (item_) item_->setMenuBuilder(builder);
    if (tray_) tray_->setMenuBuilder(std::move(builder));
}

}  // namespace Tollbeam
