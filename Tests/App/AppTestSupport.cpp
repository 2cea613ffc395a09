/*
 * Gives the app tests ways to look at widgets: as images, as texts, and as the regions they
 * repaint. An image from `render` goes to `pixelAt` with the same scale, or to `save` for viewing.
 * `cutTexts` works from geometry alone and needs no image. `runUnderVirtualDisplay` starts this
 * same test program again inside a virtual X server, for tests the offscreen platform cannot
 * serve, and hands back its output and exit code. PaintProbe watches the whole application's
 * events for as long as it lives.
 */
#include "AppTestSupport.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFontMetricsF>
#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QTest>

#include "TestSupport.hpp"
#include "Controls/Theme.hpp"

namespace AppTestSupport {

void installAppLook() { Tollbeam::Style::installAppLook(); }

QImage render(QWidget* w, QSize size, qreal scale) {
    if (size.isEmpty()) size = w->sizeHint();
    w->resize(size);
    // A widget that was never shown has not been polished or laid out; without these two steps its
    // children could be drawn at stale positions.
    w->ensurePolished();
    if (auto* l = w->layout()) l->activate();
    // A 100×40 widget at scale 2 gives 200×80 pixels; the device pixel ratio lets painting go on
    // in logical units.
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter p(&image);
    w->render(&p, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    p.end();
    return image;
}

QString save(const QImage& image, const QString& name) {
    const QByteArray dir = qgetenv("TOLLBEAM_RENDER_DIR");
    // Nothing is written unless the variable names a folder. An empty result means either that or
    // a failed save.
    if (dir.isEmpty()) return {};
    QDir().mkpath(QString::fromUtf8(dir));
    const QString path = QString::fromUtf8(dir) + "/" + name + ".png";
    return image.save(path) ? path : QString();
}

QColor pixelAt(const QImage& image, QPointF logical, qreal scale) {
    // pixelColor counts device pixels, so (10, 4) at scale 2 reads pixel (20, 8).
    return image.pixelColor((logical * scale).toPoint());
}

QImage textInLogicalOrder(QSize size, const QString& text, const QFont& font, const QColor& color,
                          const QColor& backdrop, Qt::Alignment align, qreal scale) {
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(backdrop);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Fixes the base direction, which the painter would otherwise take from the text itself.
    p.setLayoutDirection(Qt::LeftToRight);
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRectF(QPointF(0, 0), QSizeF(size)), int(align) | Qt::TextWordWrap, text);
    return image;
}

// Goes by text alone, whether or not the widget is shown: labels first, then buttons, one per
// line.
QString visibleTexts(const QWidget* w) {
    QStringList out;
    for (auto* l : w->findChildren<QLabel*>())
        if (!l->text().isEmpty()) out << l->text();
    for (auto* b : w->findChildren<QAbstractButton*>())
        if (!b->text().isEmpty()) out << b->text();
    return out.join('\n');
}

QStringList cutTexts(const QWidget* w) {
    QStringList out;
    for (auto* l : w->findChildren<QLabel*>()) {
        // isVisibleTo ignores whether `w` itself is on screen, so this works on a window never
        // shown.
        if (l->text().isEmpty() || !l->isVisibleTo(w)) continue;
        const QRect inner = l->contentsRect();
        const QFontMetricsF metrics(l->font());
        bool cut = false;
        if (l->wordWrap()) {
            cut = l->height() < l->heightForWidth(l->width());
        } else {
            // The huge rectangle keeps the text from being limited, giving its natural size. Half
            // a pixel is forgiven: 80.4 fits in 80, 80.6 is cut.
            const QRectF need = metrics.boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::TextExpandTabs, l->text());
            cut = need.width() > inner.width() + 0.5 || need.height() > inner.height() + 0.5;
        }
        // Cut off by a widget around it; a scroll area's viewport only scrolls.
        QRect shown = l->rect();
        // Climbs towards `w`, clipping the label's rectangle to each parent. A label 100 wide at x
        // = 60 in a parent 120 wide keeps 60, so it counts as cut.
        for (const QWidget* child = l; !cut && child != w;) {
            const QWidget* parent = child->parentWidget();
            if (!parent || qobject_cast<const QAbstractScrollArea*>(parent->parentWidget())) break;
            shown = shown.translated(child->pos()) & parent->rect();
            cut = shown.size() != l->size();
            child = parent;
        }
        if (cut) out << l->text();
    }
    return out;
}

std::optional<std::string> missingVirtualDisplayTool(std::initializer_list<const char*> extra) {
    for (const char* tool : {"xvfb-run", "openbox", "xdotool"})
        if (QStandardPaths::findExecutable(tool).isEmpty()) return tool;
    for (const char* tool : extra)
        if (QStandardPaths::findExecutable(tool).isEmpty()) return tool;
    return std::nullopt;
}

VirtualDisplayRun runUnderVirtualDisplay(const std::string& filter, int timeoutMs, const QStringList& serverArgs) {
    namespace fs = std::filesystem;
    TestSupport::TempDir dir;
    const auto script = dir.path() / "inner.sh";
    {
        std::ofstream out(script);
        // The script records the exit code before it closes openbox, whose end lets xvfb-run
        // finish. "$1" is the temporary folder, passed with the startup command.
        out << "#!/bin/sh\n\"" << QCoreApplication::applicationFilePath().toStdString() << "\" --gtest_filter=" << filter
            << " >\"$1/out\" 2>&1\necho $? >\"$1/rc\"\n"
            << "openbox --exit\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The inherited environment may say offscreen, which would leave the virtual display unused.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DISPLAY");
    // On X11 the platform layer brings in libdbus, whose own allocations outlive
    // the process; leaks of ours are still reported.
    std::ofstream(dir.path() / "lsan.supp") << "leak:libdbus-1.so\n";
    env.insert("LSAN_OPTIONS", QString::fromStdString("suppressions=" + (dir.path() / "lsan.supp").string()));
    QProcess inner;
    inner.setProcessEnvironment(env);
    // Picks a free display number, so runs side by side do not collide.
    QStringList args{"-a"};
    if (!serverArgs.isEmpty()) args << "-s" << serverArgs.join(' ');
    args << "openbox" << "--sm-disable" << "--startup"
         << QString::fromStdString(script.string() + " " + dir.path().string());
    inner.start("xvfb-run", args);
    VirtualDisplayRun run;
    // After a timeout `finished` is false, and `rc` stays empty if the script had not got that
    // far.
    run.finished = inner.waitForFinished(timeoutMs);
    std::getline(std::ifstream(dir.path() / "rc"), run.rc);
    std::ifstream in(dir.path() / "out");
    run.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    run.err = inner.readAllStandardError().toStdString();
    return run;
}

// Filters on the application because each child widget receives paint events of its own.
PaintProbe::PaintProbe(QWidget* window) : window_(window) { qApp->installEventFilter(this); }

PaintProbe::~PaintProbe() { qApp->removeEventFilter(this); }

// Flushes paints already due and then forgets them, so a later wait sees only new ones.
void PaintProbe::settle() {
    window_->repaint();
    QCoreApplication::processEvents();
    painted_ = QRegion();
}

bool PaintProbe::waitForPaint(int timeoutMs) {
    const bool any = QTest::qWaitFor([this] { return !painted_.isEmpty(); }, timeoutMs);
    // Lets paints still queued behind the first one join the region.
    QCoreApplication::processEvents();
    return any;
}

bool PaintProbe::eventFilter(QObject* o, QEvent* e) {
    if (e->type() == QEvent::Paint && o->isWidgetType()) {
        auto* w = static_cast<QWidget*>(o);
        // isAncestorOf is false for the window itself, hence the separate test. Regions are
        // gathered in window coordinates.
        if (w == window_ || window_->isAncestorOf(w))
            painted_ += static_cast<QPaintEvent*>(e)->region().translated(w->mapTo(window_, QPoint(0, 0)));
    }
    // The event is only observed; returning true would keep the widget from painting.
    return false;
}

}  // namespace AppTestSupport
