/*
 * Shows paths in the desktop's file manager, by handing a folder URL to Qt's desktop services or
 * by asking over the session bus for a file to be selected. Both entry points drop an empty,
 * relative or missing path before anything is launched. Revealing falls back to the parent folder
 * when the bus is not connected or the call fails.
 */
#include "Platform/Workspace.hpp"

#include <system_error>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QUrl>

namespace Tollbeam {

namespace {

// Allocated once and never deleted, so shared() still works while other statics are being
// destroyed.
std::shared_ptr<Workspace>& sharedSlot() {
    static auto* slot = new std::shared_ptr<Workspace>(std::make_shared<Workspace>());
    return *slot;
}

bool isFolder(const std::filesystem::path& p) {
    std::error_code ec;
    return !p.empty() && p.is_absolute() && std::filesystem::is_directory(p, ec);
}

QUrl fileUrl(const std::filesystem::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())); }

}  // namespace

void Workspace::openFolder(const std::filesystem::path& folder) {
    // Only a real folder: a path out of a log could name a file that the
    // desktop would open (or run) with its default application.
    if (!isFolder(folder)) return;
    QDesktopServices::openUrl(fileUrl(folder));
}

void Workspace::revealFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (file.empty() || !file.is_absolute() || !std::filesystem::exists(file, ec)) return;
    const auto parent = file.parent_path();
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(parent);
        return;
    }
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("/org/freedesktop/FileManager1"),
                                               QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("ShowItems"));
    call << QStringList{fileUrl(file).toString()} << QString();
    // Asynchronous: a file manager that is slow to start never holds up the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // Runs later from the event loop, so the parent path is captured by value and checked again:
    // the folder may have gone during the wait. The watcher has no owner and must delete itself.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [parent](QDBusPendingCallWatcher* w) {
        if (w->isError() && isFolder(parent)) QDesktopServices::openUrl(fileUrl(parent));
        w->deleteLater();
    });
}

Workspace& Workspace::shared() { return *sharedSlot(); }

void Workspace::setSharedForTesting(std::shared_ptr<Workspace> workspace) {
    // Null puts a fresh default in place, so the slot is never empty. The old object dies here
    // unless another owner holds it, so references taken earlier from shared() may end with it.
    sharedSlot() = workspace ? std::move(workspace) : std::make_shared<Workspace>();
}

}  // namespace Tollbeam
