#pragma once
// The application's colours and its look (font, style). The shared controls
// built on them live in Controls.hpp.
#include <QColor>
#include <QFont>

class QWidget;

namespace Tollbeam {

// Text colours of the island and the window.
namespace Ink {
inline QColor primary() { return QColor(255, 255, 255); }
inline QColor secondary() { return QColor(255, 255, 255, qRound(0.58 * 255)); }
inline QColor tertiary() { return QColor(255, 255, 255, qRound(0.34 * 255)); }
inline QColor hairline() { return QColor(255, 255, 255, qRound(0.09 * 255)); }
inline QColor thisChat() { return QColor(0x34, 0xD3, 0x99); }
inline QColor newChat() { return QColor(0xA7, 0x8B, 0xFA); }
inline QColor warn() { return QColor(0xFB, 0xBF, 0x24); }
inline QColor over() { return QColor(0xF8, 0x71, 0x71); }
inline QColor cold() { return QColor(0x7D, 0xD3, 0xFC); }
// Selection and keyboard focus (blue).
inline QColor accent() { return QColor(0x3B, 0x82, 0xF6); }
}  // namespace Ink

// Window surfaces.
namespace Win {
inline QColor canvas() { return QColor(14, 14, 16); }
inline QColor sidebar() { return QColor(7, 7, 8); }
inline QColor card() { return QColor(23, 23, 26); }
inline QColor cardHi() { return QColor(31, 31, 35); }
inline QColor stroke() { return QColor(255, 255, 255, qRound(0.07 * 255)); }
}  // namespace Win

// The agents' accent colours.
namespace Theme {
inline QColor claude() { return QColor(255, 159, 90); }
inline QColor codex() { return QColor(100, 210, 255); }
}  // namespace Theme

namespace Style {
// Loads the bundled font, sets it as the application font and picks the Fusion
// style with a dark palette. Called once at start (and by the tests' main).
void installAppLook();
// The app font at `points` (a point is one logical pixel, as on the desktop
// the app was designed for) and weight.
QFont font(qreal points, QFont::Weight weight = QFont::Normal);
// A monospaced font at `points`.
QFont mono(qreal points, QFont::Weight weight = QFont::Normal);

// True when `w` or one of its ancestors carries the offscreen-render flag.
bool isSnapshot(const QWidget* w);
void setSnapshot(QWidget* w, bool on);
}  // namespace Style

}  // namespace Tollbeam
