#pragma once
// The status item as the Linux desktop shows it: an icon, a short label beside
// it, a tool tip, and a menu that is current whenever it opens (built as it
// opens, and for hosts that hold it beforehand, again as what it shows changes).
//
// Two faces. Where a StatusNotifierWatcher runs on the session bus, our own
// StatusNotifierItem with a D-Bus menu (StatusNotifierItem.hpp): hosts on
// Ubuntu-like desktops draw its label beside the icon, and a click opens the
// menu. Everywhere else, and whenever the watcher goes away or answers
// nonsense, the plain tray icon, with the label in its tool tip.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDBusConnection>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QString>

class QSystemTrayIcon;
class QDBusServiceWatcher;

namespace Tollbeam {

class StatusNotifierItem;

// One row of the status item's menu.
struct StatusMenuEntry {
    enum class Type { item, separator };
    Type type = Type::item;
    int id = 0;                   // stable per command; unique within one menu; never 0
    QString label;                // plain text, no mnemonics
    bool enabled = true;
    std::optional<bool> checked;  // set: a check-mark item
    QString key;                  // one character shown with Ctrl ("o" -> Ctrl+O); empty for none
    QString toolTip;
    QImage icon;                  // shown at 16 × 16; null for none
    std::function<void()> run;    // the command; empty for information rows

    static StatusMenuEntry separator(int id);
    // Whether a host would draw the two rows alike (the commands are not compared).
    bool looksLike(const StatusMenuEntry& other) const;
};

class StatusNotifier : public QObject {
    Q_OBJECT
public:
    using MenuBuilder = std::function<std::vector<StatusMenuEntry>()>;
    enum class Face { undecided, notifierItem, trayIcon };

    virtual void setIcon(const QIcon& icon) = 0;
    // `label` goes beside the icon where the desktop draws it; `toolTip` on hover.
    virtual void setLabel(const QString& label, const QString& toolTip) = 0;
    virtual void setMenuBuilder(MenuBuilder builder) = 0;
    // What the menu shows may have changed. A face whose host holds the menu
    // before it opens builds it now and tells the host when it really changed;
    // one that builds the menu as it opens has nothing to do.
    virtual void menuChanged() {}
    virtual Face face() const = 0;

    // The desktop's status item on a private connection to the session bus.
    static std::unique_ptr<StatusNotifier> create();

Q_SIGNALS:
    void faceChanged(Tollbeam::StatusNotifier::Face face);
};

// The plain tray icon: the label and tool tip share its tool tip; a click or
// the context click opens the menu.
class TrayStatusNotifier final : public StatusNotifier {
    Q_OBJECT
public:
    TrayStatusNotifier();
    ~TrayStatusNotifier() override;

    void setIcon(const QIcon& icon) override;
    void setLabel(const QString& label, const QString& toolTip) override;
    void setMenuBuilder(MenuBuilder builder) override { builder_ = std::move(builder); }
    Face face() const override { return Face::trayIcon; }

    void setVisible(bool on);
    QString toolTip() const;
    // Rebuilds the menu as opening it does (tests and the renders call it).
    QMenu& menu() { return menu_; }
    void rebuildMenu();

    static QString trayToolTip(const QString& label, const QString& toolTip);

private:
    MenuBuilder builder_;
    QMenu menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

// Picks the face: the StatusNotifierItem while a watcher on `bus` accepts it
// and a host shows its items, the tray icon otherwise. Asks again whenever a
// watcher appears or a host comes or goes; falls back to the tray icon when the
// watcher vanishes, does not answer within a few seconds, answers with the
// wrong types, or refuses.
class DesktopStatusNotifier final : public StatusNotifier {
    Q_OBJECT
public:
    explicit DesktopStatusNotifier(QDBusConnection bus);
    ~DesktopStatusNotifier() override;

    void setIcon(const QIcon& icon) override;
    void setLabel(const QString& label, const QString& toolTip) override;
    void setMenuBuilder(MenuBuilder builder) override;
    void menuChanged() override;
    Face face() const override { return face_; }

    StatusNotifierItem* notifierItem() const { return item_.get(); }
    TrayStatusNotifier* trayIcon() const { return tray_.get(); }

    // How long a watcher may take to answer.
    static constexpr int callTimeoutMs = 3000;

private Q_SLOTS:
    // A host came or went: ask the watcher again whether anyone shows the item.
    void hostsChanged();

private:
    void probe();
    void useTray();
    void useNotifierItem();

    QDBusConnection bus_;
    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<TrayStatusNotifier> tray_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    Face face_ = Face::undecided;
    unsigned probeGeneration_ = 0;
    QIcon icon_;
    QString label_, toolTip_;
    MenuBuilder builder_;
};

}  // namespace Tollbeam
