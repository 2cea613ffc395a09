#pragma once
// Where the island sits and what it can show: its modes, tabs, compact
// contents, the panel's fixed sizes, and the few request rules that decide its
// shape. Widget-free, so the model and every surface can use it.
#include <QRectF>

#include <optional>

#include "RozuVadi/Bridge.hpp"

namespace Tollbeam {

class ScreenInfo;

enum class NotchMode { hidden, compact, expanded };

// `next` is shown as "Now"; inbox and settings are reached by their own buttons.
enum class NotchTab { next, agents, usage, inbox, settings };

// What the compact band shows.
enum class CompactContent { requests, prices, working };

// Where the island is drawn, in global desktop coordinates (y downwards): the
// notch area, or the fallback band under the top panel; its top edge is the
// screen's top edge.
struct NotchGeometry {
    QRectF notch;
    double screenTop = 0;
    bool hasNotch = false;

    bool operator==(const NotchGeometry&) const = default;

    // The island's screen is the first one with a notch, else the main one,
    // else the first; none when the system reports no screen at all.
    static std::optional<NotchGeometry> current(const ScreenInfo& screens);
    static std::optional<NotchGeometry> current();

    // The island panel's frame: 520 wide, hanging from the screen's top edge,
    // centred on the notch; 290 high under a band of 24, and taller by as much
    // as the band is taller, so the island's body below it keeps its height.
    QRectF panelFrame() const;
    // The expanded island's height: its body's under a 24-point band, plus the band.
    double expandedHeight(bool tall) const;
};

inline constexpr double kPanelWidth = 520;
inline constexpr double kPanelHeight = 290;
inline constexpr double kBandWidth = 180;
inline constexpr double kMinBandHeight = 24;
inline constexpr double kCompactExtra = 34;
inline constexpr double kExpandedWidth = 480;
inline constexpr double kExpandedHeight = 238;
inline constexpr double kExpandedTallHeight = 268;

// What a band taller than the smallest adds to the expanded island and its panel.
inline double bandExtra(double band) { return band > kMinBandHeight ? band - kMinBandHeight : 0; }
inline double expandedHeight(bool tall, double band) {
    return (tall ? kExpandedTallHeight : kExpandedHeight) + bandExtra(band);
}

// A plan to approve is a permission request for the tool "ExitPlanMode".
bool isPlanApproval(const RozuVadi::Bridge::Request& request);
// A question, or a plan to approve, needs the tall expanded island.
bool needsRoom(const RozuVadi::Bridge::Request& request);
// A waiting or finished turn (hidden while the user turned finished turns off).
bool isFinished(const RozuVadi::Bridge::Request& request);

}  // namespace Tollbeam
