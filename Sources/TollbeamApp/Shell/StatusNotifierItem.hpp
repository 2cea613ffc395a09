#pragma once
// Our own StatusNotifierItem over QtDBus, with the label that hosts on
// Ubuntu-like desktops draw beside the icon (Qt's own tray item cannot carry
// one), and its menu exported as com.canonical.dbusmenu.
//
// The item lives at /StatusNotifierItem and the menu at /MenuBar of the
// connection it is given; the connection's unique name is what the watcher is
// told. QtDBus sends no PropertiesChanged by itself, so every change sends it
// together with the item's own New* signals.
#include <functional>
#include <vector>

#include <QByteArray>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "Shell/StatusNotifier.hpp"

namespace Tollbeam {

// An icon picture: ARGB32 pixels in network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using SniPixmaps = QList<SniPixmap>;

struct SniToolTip {
    QString iconName;
    SniPixmaps pixmaps;
    QString title;
    QString text;
};

// One menu item with its children, as GetLayout sends it: (ia{sv}av).
struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};

struct DBusMenuItem {
    int id = 0;
    QVariantMap properties;
};
using DBusMenuItemList = QList<DBusMenuItem>;

struct DBusMenuItemKeys {
    int id = 0;
    QStringList properties;
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;

using DBusMenuShortcut = QList<QStringList>;

// Registers the types above with QtDBus; safe to call more than once.
void registerStatusNotifierTypes();

QDBusArgument& operator<<(QDBusArgument& a, const SniPixmap& v);
const QDBusArgument& operator>>(const QDBusArgument& a, SniPixmap& v);
QDBusArgument& operator<<(QDBusArgument& a, const SniToolTip& v);
const QDBusArgument& operator>>(const QDBusArgument& a, SniToolTip& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusMenuLayoutItem& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusMenuLayoutItem& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusMenuItem& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusMenuItem& v);
QDBusArgument& operator<<(QDBusArgument& a, const DBusMenuItemKeys& v);
const QDBusArgument& operator>>(const QDBusArgument& a, DBusMenuItemKeys& v);

class StatusNotifierItemAdaptor;
class DBusMenuAdaptor;

class StatusNotifierItem final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* watcherPath = "/StatusNotifierWatcher";
    static constexpr const char* watcherInterface = "org.kde.StatusNotifierWatcher";
    static constexpr const char* itemPath = "/StatusNotifierItem";
    static constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
    static constexpr const char* menuPath = "/MenuBar";
    static constexpr const char* menuInterface = "com.canonical.dbusmenu";

    explicit StatusNotifierItem(QDBusConnection bus);
    ~StatusNotifierItem() override;

    // Both objects are on the bus.
    bool isExported() const { return exported_; }
    // The name the watcher is told: the connection's unique name.
    QString service() const;

    void setIcon(const QIcon& icon);
    void setLabel(const QString& label, const QString& toolTip);
    void setMenuBuilder(StatusNotifier::MenuBuilder builder) { builder_ = std::move(builder); }

    // Published values, as the adaptors read them.
    const QString& label() const { return label_; }
    // The widest the label reads at its length: every digit a "0", so a panel
    // can keep the label's room as the amount changes.
    QString labelGuide() const;
    const QString& toolTipText() const { return toolTip_; }
    SniPixmaps iconPixmaps() const { return pixmaps_; }
    SniToolTip toolTip() const;

    // The menu, as the host asks for it.
    uint revision() const { return revision_; }
    // A host may ask before it ever sends AboutToShow: the first question builds the menu.
    DBusMenuLayoutItem layout(int parentId, int depth, const QStringList& names);
    // What the menu shows may have changed: once a host has asked for the menu,
    // it is built again, and a layout that differs gets a new revision, which
    // the host is told of. An unchanged menu keeps its revision and says nothing.
    void menuChanged();
    DBusMenuItemList groupProperties(const QList<int>& ids, const QStringList& names);
    QVariant itemProperty(int id, const QString& name);
    // Builds the root menu anew; true (the host must fetch the layout) only when
    // it differs from the layout the host was last told of.
    bool aboutToShow(int id);
    // Runs the command of a clicked item on the next turn of the event loop.
    void event(int id, const QString& eventId);

    // The properties of one entry, without those at their default value.
    static QVariantMap entryProperties(const StatusMenuEntry& entry);
    // Icon pictures of each size a panel draws (16 to 64 pixels).
    static SniPixmaps pixmapsFor(const QIcon& icon);

Q_SIGNALS:
    void layoutUpdated(uint revision, int parent);

private:
    // Builds the menu; true when its layout changed (and the host was told).
    bool rebuildMenu();
    void sendPropertiesChanged(const QVariantMap& changed);

    QDBusConnection bus_;
    bool exported_ = false;
    QObject menuObject_;
    StatusNotifierItemAdaptor* itemAdaptor_ = nullptr;
    DBusMenuAdaptor* menuAdaptor_ = nullptr;
    QString label_, toolTip_;
    SniPixmaps pixmaps_;
    StatusNotifier::MenuBuilder builder_;
    std::vector<StatusMenuEntry> entries_;
    bool built_ = false;
    uint revision_ = 0;
};

// org.kde.StatusNotifierItem on the item object.
class StatusNotifierItemAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"org.kde.StatusNotifierItem\">\n"
                "    <property name=\"Category\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Id\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Title\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"WindowId\" type=\"i\" access=\"read\"/>\n"
                "    <property name=\"IconThemePath\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Menu\" type=\"o\" access=\"read\"/>\n"
                "    <property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>\n"
                "    <property name=\"IconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>\n"
                "    <property name=\"XAyatanaLabel\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"XAyatanaLabelGuide\" type=\"s\" access=\"read\"/>\n"
                "    <method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
                "    <method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
                "    <method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
                "    <method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>\n"
                "    <signal name=\"NewTitle\"/>\n"
                "    <signal name=\"NewIcon\"/>\n"
                "    <signal name=\"NewAttentionIcon\"/>\n"
                "    <signal name=\"NewOverlayIcon\"/>\n"
                "    <signal name=\"NewToolTip\"/>\n"
                "    <signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>\n"
                "    <signal name=\"XAyatanaNewLabel\"><arg name=\"label\" type=\"s\"/>"
                "<arg name=\"guide\" type=\"s\"/></signal>\n"
                "  </interface>\n")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ emptyText)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ emptyText)
    Q_PROPERTY(Tollbeam::SniPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ emptyText)
    Q_PROPERTY(Tollbeam::SniPixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ emptyText)
    Q_PROPERTY(Tollbeam::SniPixmaps AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ emptyText)
    Q_PROPERTY(Tollbeam::SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(QString XAyatanaLabel READ label)
    Q_PROPERTY(QString XAyatanaLabelGuide READ labelGuide)
public:
    StatusNotifierItemAdaptor(QObject* object, StatusNotifierItem* item);

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QStringLiteral("Tollbeam"); }
    QString title() const { return QStringLiteral("Tollbeam"); }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString emptyText() const { return {}; }
    QDBusObjectPath menu() const { return QDBusObjectPath(StatusNotifierItem::menuPath); }
    bool itemIsMenu() const { return true; }
    SniPixmaps iconPixmap() const { return item_->iconPixmaps(); }
    SniPixmaps noPixmaps() const { return {}; }
    SniToolTip toolTip() const { return item_->toolTip(); }
    QString label() const { return item_->label(); }
    QString labelGuide() const { return item_->labelGuide(); }

public Q_SLOTS:
    // The item is a menu: hosts open it themselves, so the clicks have nothing to do.
    void ContextMenu(int, int) {}
    void Activate(int, int) {}
    void SecondaryActivate(int, int) {}
    void Scroll(int, const QString&) {}

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);
    void XAyatanaNewLabel(const QString& label, const QString& guide);

private:
    StatusNotifierItem* item_;
};

// com.canonical.dbusmenu on the menu object.
class DBusMenuAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"com.canonical.dbusmenu\">\n"
                "    <property name=\"Version\" type=\"u\" access=\"read\"/>\n"
                "    <property name=\"TextDirection\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"IconThemePath\" type=\"as\" access=\"read\"/>\n"
                "    <method name=\"GetLayout\">\n"
                "      <arg name=\"parentId\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"recursionDepth\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"propertyNames\" type=\"as\" direction=\"in\"/>\n"
                "      <arg name=\"revision\" type=\"u\" direction=\"out\"/>\n"
                "      <arg name=\"layout\" type=\"(ia{sv}av)\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"GetGroupProperties\">\n"
                "      <arg name=\"ids\" type=\"ai\" direction=\"in\"/>\n"
                "      <arg name=\"propertyNames\" type=\"as\" direction=\"in\"/>\n"
                "      <arg name=\"properties\" type=\"a(ia{sv})\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"GetProperty\">\n"
                "      <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
                "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"Event\">\n"
                "      <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"eventId\" type=\"s\" direction=\"in\"/>\n"
                "      <arg name=\"data\" type=\"v\" direction=\"in\"/>\n"
                "      <arg name=\"timestamp\" type=\"u\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"AboutToShow\">\n"
                "      <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"needUpdate\" type=\"b\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <signal name=\"ItemsPropertiesUpdated\">\n"
                "      <arg name=\"updatedProps\" type=\"a(ia{sv})\"/>\n"
                "      <arg name=\"removedProps\" type=\"a(ias)\"/>\n"
                "    </signal>\n"
                "    <signal name=\"LayoutUpdated\">\n"
                "      <arg name=\"revision\" type=\"u\"/>\n"
                "      <arg name=\"parent\" type=\"i\"/>\n"
                "    </signal>\n"
                "    <signal name=\"ItemActivationRequested\">\n"
                "      <arg name=\"id\" type=\"i\"/>\n"
                "      <arg name=\"timestamp\" type=\"u\"/>\n"
                "    </signal>\n"
                "  </interface>\n")
    // Version 2: hosts switch to the group methods, without a fallback, from 3 on.
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    DBusMenuAdaptor(QObject* object, StatusNotifierItem* item);

    uint version() const { return 2; }
    QString textDirection() const;
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public Q_SLOTS:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   Tollbeam::DBusMenuLayoutItem& layout);
    Tollbeam::DBusMenuItemList GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    bool AboutToShow(int id);

Q_SIGNALS:
    void ItemsPropertiesUpdated(const Tollbeam::DBusMenuItemList& updated,
                                const Tollbeam::DBusMenuItemKeysList& removed);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    StatusNotifierItem* item_;
};

}  // namespace Tollbeam

Q_DECLARE_METATYPE(Tollbeam::SniPixmap)
Q_DECLARE_METATYPE(Tollbeam::SniToolTip)
Q_DECLARE_METATYPE(Tollbeam::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(Tollbeam::DBusMenuItem)
Q_DECLARE_METATYPE(Tollbeam::DBusMenuItemKeys)
