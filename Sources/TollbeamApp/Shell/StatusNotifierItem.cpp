/*
 * Exports the status item and its menu as two D-Bus objects on one connection, and answers hosts
 * from stored state. The menu is a flat list of rows taken from the builder, built at the first
 * request and again when it is about to show or is said to have changed. A rebuild raises the
 * revision only when the rows look different, which is how hosts learn to fetch the layout again.
 * Setters store their values first and announce them only if the export succeeded. The stream
 * operators at the top define how the structures travel.
 */
#include "Shell/StatusNotifierItem.hpp"

#include <algorithm>
#include <mutex>

#include <QBuffer>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

namespace Tollbeam {

// Registration holds for the whole process, so once is enough. It has to come before the first of
// these types is sent or read, which is why the item's constructor starts with it.
void registerStatusNotifierTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmaps>();
        qDBusRegisterMetaType<SniToolTip>();
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<DBusMenuItemList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuShortcut>();
    });
}

// ---- Marshalling ------------------------------------------------------------

QDBusArgument& operator<<(QDBusArgument& a, const SniPixmap& v) {
    // In each of these pairs the writer and the reader name the fields in the same order. That
    // order is the wire format, so a change on one side needs the same change on the other.
    a.beginStructure();
    a << v.width << v.height << v.bytes;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, SniPixmap& v) {
    a.beginStructure();
    a >> v.width >> v.height >> v.bytes;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const SniToolTip& v) {
    a.beginStructure();
    a << v.iconName << v.pixmaps << v.title << v.text;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, SniToolTip& v) {
    a.beginStructure();
    a >> v.iconName >> v.pixmaps >> v.title >> v.text;
    a.endStructure();
    return a;
}

// A D-Bus signature cannot contain itself, so a row cannot directly hold an array of rows.
// Wrapping each child in a variant lets the nesting go to whatever depth is needed.
QDBusArgument& operator<<(QDBusArgument& a, const DBusMenuLayoutItem& v) {
    a.beginStructure();
    a << v.id << v.properties;
    // Children travel as variants, each holding a whole (ia{sv}av).
    a.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const auto& child : v.children) a << QDBusVariant(QVariant::fromValue(child));
    a.endArray();
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusMenuLayoutItem& v) {
    a.beginStructure();
    a >> v.id >> v.properties;
    // Emptied first, so that reading into a value used before does not add to its old children.
    v.children.clear();
    a.beginArray();
    while (!a.atEnd()) {
        QDBusVariant child;
        a >> child;
        DBusMenuLayoutItem item;
        const QVariant inner = child.variant();
        // A structure inside a variant arrives still packed as a QDBusArgument. Unpacking it calls
        // this operator again, which reads the deeper levels. Content of another kind leaves a
        // default row in its place.
        if (inner.canConvert<QDBusArgument>()) inner.value<QDBusArgument>() >> item;
        v.children.append(item);
    }
    a.endArray();
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusMenuItem& v) {
    a.beginStructure();
    a << v.id << v.properties;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusMenuItem& v) {
    a.beginStructure();
    a >> v.id >> v.properties;
    a.endStructure();
    return a;
}

QDBusArgument& operator<<(QDBusArgument& a, const DBusMenuItemKeys& v) {
    a.beginStructure();
    a << v.id << v.properties;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, DBusMenuItemKeys& v) {
    a.beginStructure();
    a >> v.id >> v.properties;
    a.endStructure();
    return a;
}

// ---- The item -----------------------------------------------------------------

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus) : bus_(std::move(bus)) {
    registerStatusNotifierTypes();
    // Both adaptors exist before registerObject(), since ExportAdaptors publishes those attached
    // to the object. Each belongs to the object it is attached to, so the pointers kept here are
    // not deleted by hand.
    itemAdaptor_ = new StatusNotifierItemAdaptor(this, this);
    menuAdaptor_ = new DBusMenuAdaptor(&menuObject_, this);
    if (bus_.isConnected()) {
        // True only when both paths are registered; if the item's path fails, the menu's is not
        // tried. The setters rely on this flag before they signal anything.
        exported_ = bus_.registerObject(itemPath, this, QDBusConnection::ExportAdaptors) &&
                    bus_.registerObject(menuPath, &menuObject_, QDBusConnection::ExportAdaptors);
    }
}

StatusNotifierItem::~StatusNotifierItem() {
    // The connection is a shared handle that can outlive the item, so both paths are withdrawn
    // here.
    if (bus_.isConnected()) {
        bus_.unregisterObject(itemPath);
        bus_.unregisterObject(menuPath);
    }
}

// The bus's own unique name for this connection, of the form ":1.42", so no well-known name has to
// be claimed.
QString StatusNotifierItem::service() const { return bus_.baseService(); }

// The tip goes out as the title and the label as the text below it. This is why a new label also
// counts as a new tool tip in setLabel().
SniToolTip StatusNotifierItem::toolTip() const {
    SniToolTip t;
    t.title = toolTip_;
    t.text = label_;
    return t;
}

SniPixmaps StatusNotifierItem::pixmapsFor(const QIcon& icon) {
    SniPixmaps out;
    if (icon.isNull()) return out;
    // Each size a panel draws, so no host has to scale the mark's thin edge away.
    for (int side : {16, 22, 24, 32, 48, 64}) {
        // The ratio 1.0 asks for real pixels, so 22 means 22 on a scaled screen too. ARGB32 holds
        // colours not multiplied by alpha, and the loop below reads its pixels as QRgb.
        QImage image = icon.pixmap(QSize(side, side), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        // Hosts scale a square picture without distorting it.
        if (image.width() != image.height()) {
            QImage square(side, side, QImage::Format_ARGB32);
            square.fill(Qt::transparent);
            QPainter p(&square);
            // Centres the picture on a transparent square. A 64 by 32 image at side 64 is drawn at
            // x 0 and y 16.
            p.drawImage(QPoint((side - image.width()) / 2, (side - image.height()) / 2), image);
            p.end();
            image = square;
        }
        SniPixmap px;
        px.width = image.width();
        px.height = image.height();
        px.bytes.reserve(px.width * px.height * 4);
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = row[x];
                // Written byte by byte as alpha, red, green, blue, so the order does not depend on
                // the machine; copying the row would give blue first on a little-endian one.
                // Opaque red becomes FF FF 00 00.
                px.bytes.append(char(qAlpha(c)));
                px.bytes.append(char(qRed(c)));
                px.bytes.append(char(qGreen(c)));
                px.bytes.append(char(qBlue(c)));
            }
        }
        out.append(px);
    }
    return out;
}

void StatusNotifierItem::setIcon(const QIcon& icon) {
    // Stored even when nothing is exported. The change is then announced twice, by the item's own
    // signal and by the standard PropertiesChanged, for hosts that follow either.
    pixmaps_ = pixmapsFor(icon);
    if (!exported_) return;
    Q_EMIT itemAdaptor_->NewIcon();
    sendPropertiesChanged({{QStringLiteral("IconPixmap"), QVariant::fromValue(pixmaps_)}});
}

void StatusNotifierItem::setLabel(const QString& label, const QString& toolTip) {
    // Both comparisons need the old values, so they come before the assignments.
    const bool labelChanged = label != label_;
    const bool tipChanged = labelChanged || toolTip != toolTip_;
    label_ = label;
    toolTip_ = toolTip;
    if (!exported_) return;
    QVariantMap changed;
    if (labelChanged) {
        Q_EMIT itemAdaptor_->XAyatanaNewLabel(label_, labelGuide());
        changed.insert(QStringLiteral("XAyatanaLabel"), label_);
        changed.insert(QStringLiteral("XAyatanaLabelGuide"), labelGuide());
    }
    if (tipChanged) {
        Q_EMIT itemAdaptor_->NewToolTip();
        changed.insert(QStringLiteral("ToolTip"), QVariant::fromValue(this->toolTip()));
    }
    if (!changed.isEmpty()) sendPropertiesChanged(changed);
}

// The guide gives hosts a text of typical width to reserve room for. " $12.47" becomes " $00.00",
// the same guide as for " $98.10", so the room changes only with the label's form.
QString StatusNotifierItem::labelGuide() const {
    QString guide = label_;
    for (QChar& c : guide)
        if (c.isDigit()) c = QLatin1Char('0');
    return guide;
}

void StatusNotifierItem::sendPropertiesChanged(const QVariantMap& changed) {
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(itemPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The arguments are the interface, the changed values and the names of properties changed
    // without a value. The last list is empty because the new values are sent along.
    signal << QString::fromLatin1(itemInterface) << changed << QStringList();
    bus_.send(signal);
}

// Returns whether the rows differ from those held before; the first build counts as different.
bool StatusNotifierItem::rebuildMenu() {
    std::vector<StatusMenuEntry> entries = builder_ ? builder_() : std::vector<StatusMenuEntry>{};
    const bool held = built_;  // a host may hold the layout built before
    // With both ends given, std::equal also compares the lengths, so a row added or removed at the
    // end is noticed.
    const bool same = held && std::equal(entries.begin(), entries.end(), entries_.begin(), entries_.end(),
                                         [](const auto& a, const auto& b) { return a.looksLike(b); });
    // The new rows carry the current commands, even where they look the same.
    entries_ = std::move(entries);
    // The rows, this flag and the revision are all set before the signals, so a receiver that asks
    // for the layout at once gets the new one and does not start another build.
    built_ = true;
    if (same) return false;
    ++revision_;
    // The first build raises the revision silently, as no host holds a layout that could be out of
    // date. The 0 in the signals names the root, meaning the whole menu.
    if (held) {
        if (exported_) Q_EMIT menuAdaptor_->LayoutUpdated(revision_, 0);
        Q_EMIT layoutUpdated(revision_, 0);
    }
    return true;
}

void StatusNotifierItem::menuChanged() {
    // No host has asked yet: the first one to ask gets the menu built then.
    if (built_) rebuildMenu();
}

// Properties at their protocol default are left out, so an enabled row carries no "enabled" and a
// plain row no toggle.
QVariantMap StatusNotifierItem::entryProperties(const StatusMenuEntry& e) {
    QVariantMap p;
    if (e.type == StatusMenuEntry::Type::separator) {
        p.insert(QStringLiteral("type"), QStringLiteral("separator"));
        return p;
    }
    // An underscore marks a mnemonic in a menu label; ours have none.
    QString label = e.label;
    // "my_app" is sent as "my__app" and drawn as "my_app".
    label.replace(QLatin1Char('_'), QStringLiteral("__"));
    p.insert(QStringLiteral("label"), label);
    if (!e.enabled) p.insert(QStringLiteral("enabled"), false);
    // A set value of false still sends the check mark type, with state 0, so the host can draw an
    // unticked item.
    if (e.checked) {
        p.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
        p.insert(QStringLiteral("toggle-state"), *e.checked ? 1 : 0);
    }
    if (!e.key.isEmpty())
        p.insert(QStringLiteral("shortcut"), QVariant::fromValue(DBusMenuShortcut{{QStringLiteral("Control"), e.key}}));
    if (!e.icon.isNull()) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        // If the picture cannot be encoded, the row goes out without an icon.
        if (e.icon.save(&buffer, "PNG")) p.insert(QStringLiteral("icon-data"), png);
    }
    return p;
}

namespace {
// An empty list of names asks for all properties. The map is taken by value, so erasing from it
// leaves the caller's copy whole.
QVariantMap filtered(QVariantMap props, const QStringList& names) {
    if (names.isEmpty()) return props;
    for (auto it = props.begin(); it != props.end();) {
        if (names.contains(it.key())) ++it;
        else it = props.erase(it);
    }
    return props;
}

QVariantMap rootProperties() { return {{QStringLiteral("children-display"), QStringLiteral("submenu")}}; }
}  // namespace

// Id 0 is the root and the rows are its direct children, with none of their own. Any depth but 0,
// negative ones included, therefore gives the same answer for the root. An unknown id comes back
// with no properties.
DBusMenuLayoutItem StatusNotifierItem::layout(int parentId, int depth, const QStringList& names) {
    if (!built_) rebuildMenu();
    DBusMenuLayoutItem out;
    out.id = parentId;
    if (parentId == 0) {
        out.properties = filtered(rootProperties(), names);
        if (depth == 0) return out;
        for (const auto& e : entries_) {
            DBusMenuLayoutItem child;
            child.id = e.id;
            child.properties = filtered(entryProperties(e), names);
            out.children.append(child);
        }
        return out;
    }
    for (const auto& e : entries_)
        if (e.id == parentId) out.properties = filtered(entryProperties(e), names);
    return out;
}

// An empty id list means the root and every row. Ids that match nothing are left out of the
// answer.
DBusMenuItemList StatusNotifierItem::groupProperties(const QList<int>& ids, const QStringList& names) {
    if (!built_) rebuildMenu();
    DBusMenuItemList out;
    auto wanted = [&](int id) { return ids.isEmpty() || ids.contains(id); };
    if (wanted(0)) out.append({0, filtered(rootProperties(), names)});
    for (const auto& e : entries_)
        if (wanted(e.id)) out.append({e.id, filtered(entryProperties(e), names)});
    return out;
}

// Gives an invalid QVariant for an unknown id or name, which GetProperty() replaces before it goes
// on the bus.
QVariant StatusNotifierItem::itemProperty(int id, const QString& name) {
    if (!built_) rebuildMenu();
    if (id == 0) return rootProperties().value(name);
    for (const auto& e : entries_)
        if (e.id == id) return entryProperties(e).value(name);
    return {};
}

// Only the root opens as a menu. The result tells the host whether to fetch the layout again
// before drawing.
bool StatusNotifierItem::aboutToShow(int id) {
    if (id != 0) return false;
    return rebuildMenu();
}

// Looks the id up in the rows last built, without building new ones. The command is copied into
// the timer's function, since a rebuild may replace the rows before it runs.
void StatusNotifierItem::event(int id, const QString& eventId) {
    if (eventId != QLatin1String("clicked")) return;
    for (const auto& e : entries_) {
        // Checked here as well as in the host, because a click may arrive for a row that is
        // disabled, has no command or is a separator.
        if (e.id != id || !e.enabled || !e.run || e.type != StatusMenuEntry::Type::item) continue;
        // Some hosts wait for the Event reply before they close the menu: run afterwards.
        QTimer::singleShot(0, this, [run = e.run] { run(); });
        return;
    }
}

// ---- Adaptors -------------------------------------------------------------------

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(QObject* object, StatusNotifierItem* item)
    : QDBusAbstractAdaptor(object), item_(item) {}

DBusMenuAdaptor::DBusMenuAdaptor(QObject* object, StatusNotifierItem* item)
    : QDBusAbstractAdaptor(object), item_(item) {}

QString DBusMenuAdaptor::textDirection() const {
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
}

uint DBusMenuAdaptor::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                DBusMenuLayoutItem& layout) {
    // The layout comes first: it may trigger the first build, which raises the revision. Read the
    // other way round, the number would belong to the state before that build.
    layout = item_->layout(parentId, recursionDepth, propertyNames);
    return item_->revision();
}

DBusMenuItemList DBusMenuAdaptor::GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames) {
    return item_->groupProperties(ids, propertyNames);
}

QDBusVariant DBusMenuAdaptor::GetProperty(int id, const QString& name) {
    const QVariant v = item_->itemProperty(id, name);
    // An unknown item or name answers an empty text rather than a value D-Bus cannot carry.
    return QDBusVariant(v.isValid() ? v : QVariant(QString()));
}

void DBusMenuAdaptor::Event(int id, const QString& eventId, const QDBusVariant&, uint) { item_->event(id, eventId); }

bool DBusMenuAdaptor::AboutToShow(int id) { return item_->aboutToShow(id); }

}  // namespace Tollbeam
