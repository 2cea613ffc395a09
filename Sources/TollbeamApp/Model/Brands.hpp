#pragma once
// The AI coding products Tollbeam knows by name: the three agents it reads and
// prices, and seven more it only recognises when they are installed, and
// their logos.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "RozuVadi/Models.hpp"

namespace Tollbeam {

struct Brand {
    std::string id;                     // lower case; also the user logo's file name
    std::string name;                   // display name and the mark's tool tip
    std::vector<std::string> bundleIDs;  // desktop application ids, tried in order
    std::vector<std::string> markers;    // paths that exist once it is installed; "~" = home
    std::optional<RozuVadi::Agent> tracked;
    std::string monogram;

    bool operator==(const Brand&) const = default;

    // The ten products, in their fixed order.
    static const std::vector<Brand>& all();
    static const Brand& forAgent(RozuVadi::Agent agent);

    // The first installed desktop application among bundleIDs (its desktop file).
    std::optional<std::filesystem::path> appURL() const;
    // An application found, or one of the markers exists. Never cached.
    bool isInstalled() const;
    // The product's logo, 128 × 128 pixels at device pixel ratio 2; null when
    // there is none or built-in marks are asked for. Looked up once per product
    // per process (main thread only).
    QImage logo() const;

    // `image` stretched into a new 128 × 128 bitmap (64 × 64 points at 2×);
    // none only when the bitmap cannot be made.
    static std::optional<QImage> rasterize(const QImage& image);

    // Forgets every looked-up logo (tests only).
    static void clearLogoCacheForTesting();

    // While one lives, every product shows its built-in mark: no logo is read
    // from the logos folder or an installed application, so a picture drawn
    // meanwhile is the same on every machine. Main thread only.
    class BuiltInLogosOnly {
    public:
        BuiltInLogosOnly();
        ~BuiltInLogosOnly();
        BuiltInLogosOnly(const BuiltInLogosOnly&) = delete;
        BuiltInLogosOnly& operator=(const BuiltInLogosOnly&) = delete;
    };
};

}  // namespace Tollbeam
