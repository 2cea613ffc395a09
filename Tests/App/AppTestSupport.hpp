#pragma once
// Helpers for the app's view tests: renders offscreen at a fixed scale.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QLocale>
#include <QRegion>
#include <QString>
#include <QWidget>

#include <initializer_list>
#include <optional>
#include <string>

#include "Platform/ScreenInfo.hpp"

namespace AppTestSupport {

// Makes `locale` the application's default for one test and puts the previous one back.
class ScopedLocale {
public:
    explicit ScopedLocale(const QLocale& locale) : old_(QLocale()) { QLocale::setDefault(locale); }
    ~ScopedLocale() { QLocale::setDefault(old_); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
    QLocale old_;
};

// One 1920 × 1080 screen under a 32-pixel top panel: where the island usually lives.
class OneScreen final : public Tollbeam::ScreenInfo {
public:
    std::vector<Tollbeam::ScreenDescription> screens() const override {
        Tollbeam::ScreenDescription d;
        d.frame = QRectF(0, 0, 1920, 1080);
        d.visible = QRectF(0, 32, 1920, 1048);
        return {d};
    }
    int mainScreen() const override { return 0; }
};

// The app's font and style, as the app itself sets them at start.
void installAppLook();

// Lays out `w` at `size` logical pixels (its size hint when empty) and draws it
// into an image of size × scale device pixels.
QImage render(QWidget* w, QSize size = {}, qreal scale = 2.0);

// Writes `image` to `$TOLLBEAM_RENDER_DIR/<name>.png` when that variable is set
// (for looking at renders by hand); returns the path written, or empty.
QString save(const QImage& image, const QString& name);

// The colour at a logical point of an image rendered at `scale`.
QColor pixelAt(const QImage& image, QPointF logical, qreal scale = 2.0);

// What a text shows when nothing in it reorders it: `text` in a box of `size`
// placed by `align`, laid out left to right and wrapped at words, in `font` and
// `color` over `backdrop`, at `scale`.
QImage textInLogicalOrder(QSize size, const QString& text, const QFont& font, const QColor& color,
                          const QColor& backdrop, Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop,
                          qreal scale = 2.0);

// All the texts of the labels and buttons under `w`, joined by newlines.
QString visibleTexts(const QWidget* w);

// The texts of the shown labels under `w` that cannot be read whole: a wrapped
// label lower than its lines, a one-line label narrower than its text, or a
// label that a widget around it cuts off (scrolling aside).
QStringList cutTexts(const QWidget* w);

// The first of xvfb-run, openbox, xdotool and `extra` that is not installed.
std::optional<std::string> missingVirtualDisplayTool(std::initializer_list<const char*> extra = {});

// What the inner run printed, its exit status, and whether it ended in time.
struct VirtualDisplayRun {
    bool finished = false;
    std::string rc;
    std::string out;
    std::string err;
};

// Runs this test binary again with only `filter`, on a virtual X display of its
// own under openbox (started first; the inner run quits it when done), so tests
// of the pointer, the window manager or X11 never touch the user's display.
VirtualDisplayRun runUnderVirtualDisplay(const std::string& filter, int timeoutMs,
                                         const QStringList& serverArgs = {});

// Records where the widgets of one window paint, in the window's coordinates:
// what an update really costs, whatever region it asked for.
class PaintProbe final : public QObject {
public:
    explicit PaintProbe(QWidget* window);
    ~PaintProbe() override;
    // Paints whatever is pending, then forgets all painted so far.
    void settle();
    // Runs the event loop until something of the window is painted (false when
    // nothing is within `timeoutMs`), then delivers what else is pending.
    bool waitForPaint(int timeoutMs = 5000);
    const QRegion& painted() const { return painted_; }
    // What was painted outside `allowed`.
    QRegion outside(const QRegion& allowed) const { return painted_ - allowed; }

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    QWidget* window_;
    QRegion painted_;
};

}  // namespace AppTestSupport
