#include "AppTestSupport.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>

#include "Theme.hpp"

namespace AppTestSupport {

void installAppLook() { Tollbeam::Style::installAppLook(); }

QImage render(QWidget* w, QSize size, qreal scale) {
    if (size.isEmpty()) size = w->sizeHint();
    w->resize(size);
    w->ensurePolished();
    if (auto* l = w->layout()) l->activate();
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
    if (dir.isEmpty()) return {};
    QDir().mkpath(QString::fromUtf8(dir));
    const QString path = QString::fromUtf8(dir) + "/" + name + ".png";
    return image.save(path) ? path : QString();
}

QColor pixelAt(const QImage& image, QPointF logical, qreal scale) {
    return image.pixelColor((logical * scale).toPoint());
}

QString visibleTexts(const QWidget* w) {
    QStringList out;
    for (auto* l : w->findChildren<QLabel*>())
        if (!l->text().isEmpty()) out << l->text();
    for (auto* b : w->findChildren<QAbstractButton*>())
        if (!b->text().isEmpty()) out << b->text();
    return out.join('\n');
}

}  // namespace AppTestSupport
