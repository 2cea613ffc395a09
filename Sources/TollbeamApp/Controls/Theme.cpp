#include "Controls/Theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QWidget>

// The font resource lives in the static app library; nothing else references
// it, so it is pulled in by name.
static void initFontResource() { Q_INIT_RESOURCE(fonts); }

namespace Tollbeam::Style {

namespace {
constexpr const char* snapshotProperty = "tollbeam.isSnapshot";
QString family = QStringLiteral("Inter");

// Sizes are given in logical pixels; Qt's point sizes depend on the screen's DPI.
qreal pointSizeFor(qreal pixels) {
    qreal dpi = 72;
    if (auto* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
    if (dpi <= 0) dpi = 72;
    return pixels * 72.0 / dpi;
}
}  // namespace

namespace {
// Fusion, except that a menu taller than the screen scrolls in one column
// instead of spilling into a second one that the screen's edge cuts.
class AppStyle final : public QProxyStyle {
public:
    AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* opt, const QWidget* w, QStyleHintReturn* ret) const override {
        if (hint == SH_Menu_Scrollable) return 1;
        return QProxyStyle::styleHint(hint, opt, w, ret);
    }
};
}  // namespace

void installAppLook() {
    initFontResource();
    for (const char* f : {"Inter-Light.otf", "Inter-Regular.otf", "Inter-Medium.otf", "Inter-SemiBold.otf", "Inter-Bold.otf"}) {
        int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/") + f);
        if (id >= 0) {
            const auto families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty()) family = families.first();
        }
    }
    QApplication::setStyle(new AppStyle);
    QFont base = font(13);
    QApplication::setFont(base);

    QPalette p;
    p.setColor(QPalette::Window, Win::canvas());
    p.setColor(QPalette::Base, Win::card());
    p.setColor(QPalette::AlternateBase, Win::cardHi());
    p.setColor(QPalette::Button, Win::cardHi());
    p.setColor(QPalette::WindowText, Ink::primary());
    p.setColor(QPalette::Text, Ink::primary());
    p.setColor(QPalette::ButtonText, Ink::primary());
    p.setColor(QPalette::ToolTipBase, Win::cardHi());
    p.setColor(QPalette::ToolTipText, Ink::primary());
    p.setColor(QPalette::PlaceholderText, Ink::tertiary());
    p.setColor(QPalette::Highlight, Ink::accent());
    p.setColor(QPalette::HighlightedText, Ink::primary());
    // Disabled rows (menu headings and information lines) read as dimmed text,
    // not as Fusion's etched labels with their offset light copy.
    const QColor text = Ink::primary();
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(text.red(), text.green(), text.blue(), 140));
    p.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
    QApplication::setPalette(p);
}

QFont font(qreal points, QFont::Weight weight) {
    QFont f(family);
    f.setPointSizeF(pointSizeFor(points));
    f.setWeight(weight);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QFont mono(qreal points, QFont::Weight weight) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(pointSizeFor(points));
    f.setWeight(weight);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

bool isSnapshot(const QWidget* w) {
    for (; w; w = w->parentWidget())
        if (w->property(snapshotProperty).toBool()) return true;
    return false;
}

void setSnapshot(QWidget* w, bool on) { w->setProperty(snapshotProperty, on); }

}  // namespace Tollbeam::Style
