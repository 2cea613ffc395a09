#include "Chat/PopMenu.hpp"

#include <algorithm>

#include <QAction>
#include <QCursor>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <QWidgetAction>

#include "Controls/Controls.hpp"
#include "Controls/Icons.hpp"
#include "Controls/KeyFocus.hpp"
#include "Controls/OneLine.hpp"

namespace Tollbeam {

namespace {

// The app's style, except that a menu item's check shows as a bare check mark
// and an unchecked item shows nothing, as menus do on the desktop the app was
// designed for.
class MenuStyle final : public QProxyStyle {
public:
    MenuStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p, const QWidget* w) const override {
        if ((pe == PE_IndicatorCheckBox || pe == PE_IndicatorMenuCheckMark) && qobject_cast<const QMenu*>(w)) {
            if (opt->state & State_On) {
                p->save();
                p->setRenderHint(QPainter::Antialiasing);
                Icons::paint(*p, QStringLiteral("checkmark"), QRectF(opt->rect), opt->palette.color(QPalette::Text),
                             std::min(opt->rect.width(), opt->rect.height()) * 0.8);
                p->restore();
            }
            return;
        }
        QProxyStyle::drawPrimitive(pe, opt, p, w);
    }
    int styleHint(StyleHint hint, const QStyleOption* opt, const QWidget* w, QStyleHintReturn* ret) const override {
        // Taller than the screen: one column that scrolls, never a second column cut at the edge.
        if (hint == SH_Menu_Scrollable) return 1;
        return QProxyStyle::styleHint(hint, opt, w, ret);
    }
};

// An entry's title as a menu shows it: one line (a tab would split the row into a
// shortcut column, a line break would make it two), and "&" as itself, not as the
// mark of a keyboard accelerator. Folder and session names come from anywhere.
QString itemText(const std::string& title) { return oneLine(title).replace(QLatin1Char('&'), QStringLiteral("&&")); }

constexpr const char* plainTitleKey = "tollbeam.plainTitle";

// Keeps `menu` as wide as `width` at most: the longest titles lose their middle
// (a folder or session name keeps its start and its end), so the menu opens
// inside the screen.
void fitWidth(QMenu& menu, int width) {
    const int over = menu.sizeHint().width() - width;
    if (over <= 0) return;
    const QFontMetrics metrics(menu.font());
    int widest = 0;
    for (const QAction* a : menu.actions())
        if (a->property(plainTitleKey).isValid()) widest = std::max(widest, metrics.horizontalAdvance(a->text()));
    const int room = std::max(metrics.averageCharWidth() * 8, widest - over);
    for (QAction* a : menu.actions()) {
        const QVariant plain = a->property(plainTitleKey);
        if (!plain.isValid() || metrics.horizontalAdvance(plain.toString()) <= room) continue;
        a->setToolTip(plain.toString());
        a->setText(itemText(metrics.elidedText(plain.toString(), Qt::ElideMiddle, room).toStdString()));
    }
    menu.adjustSize();
}

QStyle* menuStyle() {
    // Kept for the whole process, like the menus' target.
    static MenuStyle* style = new MenuStyle;
    return style;
}

}  // namespace

MenuTarget& MenuTarget::shared() {
    // Lives for the whole process, like the menus' items that point at it.
    static MenuTarget* target = new MenuTarget;
    return *target;
}

void MenuTarget::fire(QAction* item) {
    if (!item) return;
    for (QObject* child : item->children())
        if (auto* a = qobject_cast<MenuAction*>(child)) {
            if (a->run) a->run();
            return;
        }
}

PopMenuButton::PopMenuButton(Entries entries, QWidget* label, QWidget* parent)
    : QAbstractButton(parent), entries_(std::move(entries)), label_(label), press_(new PressStyle(this)) {
    setObjectName(QStringLiteral("popMenuButton"));
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    // The ring follows the chip's hover shape; Space and Return open the menu.
    KeyFocus::attach(this, {KeyFocus::rounded(8), [this] { showFromKeyboard(); }});
    if (label_) {
        // The label is a child that the button draws itself (so the press feedback
        // scales it); it never takes the mouse.
        label_->setParent(this);
        label_->setAttribute(Qt::WA_TransparentForMouseEvents);
        label_->installEventFilter(this);
        label_->setGeometry(QRect(QPoint(0, 0), label_->sizeHint()));
        if (!label_->toolTip().isEmpty()) setToolTip(label_->toolTip());
    }
    connect(press_->animation(), &QVariantAnimation::valueChanged, this, [this] { pressChanged(); });
    connect(this, &QAbstractButton::pressed, this, [this] { pressChanged(); });
    connect(this, &QAbstractButton::released, this, [this] { pressChanged(); });
    connect(this, &QAbstractButton::clicked, this, [this] { show(); });
}

QSize PopMenuButton::sizeHint() const { return label_ ? label_->sizeHint() : QSize(0, 0); }

bool PopMenuButton::eventFilter(QObject* watched, QEvent* event) {
    if (watched == label_) {
        switch (event->type()) {
            case QEvent::ToolTipChange: setToolTip(label_->toolTip()); break;
            default: break;
        }
    }
    return QAbstractButton::eventFilter(watched, event);
}

bool PopMenuButton::event(QEvent* e) {
    // The label's size changed with its content: take its new size.
    if (e->type() == QEvent::LayoutRequest) {
        updateGeometry();
        if (label_) label_->setGeometry(QRect(QPoint(0, 0), sizeHint()));
    }
    return QAbstractButton::event(e);
}

void PopMenuButton::enterEvent(QEnterEvent* e) {
    QAbstractButton::enterEvent(e);
    if (label_) {
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(label_, &enter);
    }
}

void PopMenuButton::leaveEvent(QEvent* e) {
    QAbstractButton::leaveEvent(e);
    if (label_) {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(label_, &leave);
    }
}

void PopMenuButton::paintEvent(QPaintEvent*) {
    // The label child paints itself.
}

void PopMenuButton::resizeEvent(QResizeEvent* e) {
    QAbstractButton::resizeEvent(e);
    if (label_) label_->setGeometry(rect());
}

void PopMenuButton::pressChanged() {
    // The press feedback dims the label; the effect exists only while pressed, so
    // a resting label is drawn directly.
    if (!label_) return;
    const qreal opacity = press_->opacity();
    if (opacity >= 0.999) {
        label_->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(label_->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect;
        label_->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

QMenu* PopMenuButton::buildMenu(const std::vector<MenuEntry>& entries, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("popMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyle(menuStyle());
    for (const MenuEntry& e : entries) {
        if (e.isDivider) {
            menu->addSeparator();
        } else if (e.isHeader) {
            // A caption line: neither selectable nor checkable.
            auto* caption = new QLabel(oneLine(e.title));
            caption->setObjectName(QStringLiteral("menuHeader"));
            caption->setTextFormat(Qt::PlainText);
            caption->setFont(Style::font(11, QFont::DemiBold));
            caption->setContentsMargins(10, 4, 10, 2);
            QPalette pal = caption->palette();
            pal.setColor(QPalette::WindowText, Ink::secondary());
            caption->setPalette(pal);
            auto* header = new QWidgetAction(menu);
            header->setDefaultWidget(caption);
            header->setText(itemText(e.title));
            header->setEnabled(false);
            header->setProperty("menuHeader", true);
            menu->addAction(header);
        } else {
            auto* item = new QAction(itemText(e.title), menu);
            item->setProperty(plainTitleKey, oneLine(e.title));
            item->setCheckable(true);
            item->setChecked(e.checked);
            item->setEnabled(true);
            new MenuAction(e.action, item);
            connect(item, &QAction::triggered, &MenuTarget::shared(), [item] { MenuTarget::shared().fire(item); });
            menu->addAction(item);
        }
    }
    return menu;
}

void PopMenuButton::show() { popUp(QCursor::pos() + QPoint(pointerOffsetX, pointerOffsetY)); }

void PopMenuButton::showFromKeyboard() {
    // The pointer may be anywhere: the menu opens where the keyboard is.
    QMenu* menu = popUp(mapToGlobal(QPoint(0, height() + 4)));
    if (!menu) return;
    QAction* current = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isEnabled()) continue;
        if (!current) current = a;
        if (a->isChecked()) {
            current = a;
            break;
        }
    }
    if (current) menu->setActiveAction(current);
}

QMenu* PopMenuButton::popUp(QPoint at) {
    const std::vector<MenuEntry> list = entries_ ? entries_() : std::vector<MenuEntry>{};
    if (menu_) menu_->close();
    QMenu* menu = buildMenu(list, this);
    menu_ = menu;
    const QScreen* screen = QGuiApplication::screenAt(at) ? QGuiApplication::screenAt(at) : this->screen();
    if (screen) fitWidth(*menu, screen->availableGeometry().width());
    menu->popup(at);
    if (screen) {
        // Whole on the screen, also where the placement leaves it a few points over an edge.
        const QRect area = screen->availableGeometry();
        const auto inside = [menu = QPointer<QMenu>(menu), area] {
            if (!menu) return;
            QRect g = menu->geometry();
            g.setSize(g.size().boundedTo(area.size()));
            g.moveLeft(std::clamp(g.left(), area.left(), area.right() - g.width() + 1));
            g.moveTop(std::clamp(g.top(), area.top(), area.bottom() - g.height() + 1));
            if (g != menu->geometry()) menu->setGeometry(g);
        };
        inside();
        QTimer::singleShot(0, menu, inside);  // after the platform has placed the shown menu
    }
    Q_EMIT menuShown(menu);
    // A slot of menuShown may have closed it already.
    return menu_;
}

}  // namespace Tollbeam
