/*
 * Keeps the fixed table of products and answers whether one is installed and what its logo looks
 * like. Installation is checked against the file system on each call, while a logo comes from a
 * process-wide cache, else the user's logos folder, else the installed application's icon. Either
 * source is redrawn by the same routine, so callers get one pixel size. The cache and the scope
 * counter are unlocked globals, hence the main-thread rule for logos.
 */
#include "Model/Brands.hpp"

#include <map>

#include <QImageReader>
#include <QPainter>

#include "Platform/DesktopApps.hpp"
#include "RozuVadi/AppPaths.hpp"

namespace Tollbeam {

using RozuVadi::Agent;

namespace {

// Logos are looked up once per product: id -> image, a null image meaning none.
std::map<std::string, QImage>& logoCache() {
    static std::map<std::string, QImage> cache;
    return cache;
}

// How many BuiltInLogosOnly scopes are open.
int builtInOnly = 0;

// Only "~" and a leading "~/" are expanded: "~/.kiro" becomes home / ".kiro", while "~x/y" and
// absolute paths come back unchanged. The slash is cut off too, because joining with a path that
// starts with "/" would discard the home folder.
std::filesystem::path expandHome(const std::string& path) {
    if (path == "~") return RozuVadi::AppPaths::home();
    if (path.rfind("~/", 0) == 0) return RozuVadi::AppPaths::home() / path.substr(2);
    return path;
}

// A user's logo file read as an image, or a null image. Large files are decoded
// straight at the size they are drawn at.
QImage readLogo(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return {};
    QImageReader reader(QString::fromStdString(file.string()));
    // The limit is static in Qt, so it also holds for the process's other image readers.
    reader.setAllocationLimit(64);  // MB: a file that claims more is not a logo
    const QSize size = reader.size();
    // A 3000 × 1000 picture is decoded as 128 × 128; losing its proportions here changes nothing,
    // since rasterize() stretches to that square anyway.
    if (size.isValid() && (size.width() > 1024 || size.height() > 1024 || reader.format() == "svg"))
        reader.setScaledSize(QSize(128, 128));
    else if (reader.format() == "svg")
        reader.setScaledSize(QSize(128, 128));
    return reader.read();
}

}  // namespace

const std::vector<Brand>& Brand::all() {
    static const std::vector<Brand> brands{
        {"claude", "Claude Code", {"com.anthropic.claudefordesktop"}, {"~/.claude/projects", "~/.local/bin/claude"},
         Agent::claudeCode, "C"},
        {"codex", "Codex", {"com.openai.codex", "com.openai.chat"}, {"~/.codex/sessions"}, Agent::codex, "Cx"},
        {"opencode", "OpenCode", {"ai.opencode.desktop"},
         {"~/.local/share/opencode/opencode.db", "~/.opencode/bin/opencode"}, Agent::opencode, "oc"},
        {"cursor", "Cursor", {"com.todesktop.230313mzl4w4u92"}, {"~/.cursor"}, std::nullopt, "Cu"},
        {"grok", "Grok", {"ai.x.grok"}, {"~/.grok/bin/grok"}, std::nullopt, "G"},
        {"antigravity", "Antigravity", {"com.google.antigravity"},
         {"~/Library/Application Support/Antigravity", "~/.antigravity"}, std::nullopt, "A"},
        {"gemini", "Gemini CLI", {}, {"~/.gemini/tmp", "/opt/homebrew/bin/gemini"}, std::nullopt, "Ge"},
        {"windsurf", "Windsurf", {"com.exafunction.windsurf"}, {"~/.codeium/windsurf"}, std::nullopt, "W"},
        {"kiro", "Kiro", {"dev.kiro.desktop"}, {"~/.kiro"}, std::nullopt, "K"},
        {"amp", "Amp", {}, {"~/.amp", "~/.local/share/amp"}, std::nullopt, "Am"},
    };
    return brands;
}

const Brand& Brand::forAgent(Agent agent) {
    // Rows without an agent hold nullopt, which never equals an agent, so they are passed over.
    for (const auto& b : all())
        if (b.tracked == agent) return b;
    return all().front();  // unreachable: every agent has its row
}

std::optional<std::filesystem::path> Brand::appURL() const {
    for (const auto& id : bundleIDs)
        if (auto file = DesktopApps::applicationFile(id)) return file;
    return std::nullopt;
}

bool Brand::isInstalled() const {
    if (appURL()) return true;
    for (const auto& m : markers) {
        std::error_code ec;
        if (std::filesystem::exists(expandHome(m), ec)) return true;
    }
    return false;
}

QImage Brand::logo() const {
    // Tested before the cache, so an open scope neither hands out a logo found earlier nor stores
    // an empty one that would outlast it.
    if (builtInOnly > 0) return {};
    auto& cache = logoCache();
    if (auto it = cache.find(id); it != cache.end()) return it->second;
    QImage result;
    // The user's logos count only from a support folder of the user's own.
    const auto support = RozuVadi::AppPaths::ownFolder(RozuVadi::AppPaths::support(), false);
    const auto folder = support.path / "logos";
    for (const char* ext : {"png", "pdf", "svg", "icns"}) {
        if (!support.usable()) break;
        QImage image = readLogo(folder / (id + "." + ext));
        if (image.isNull()) continue;
        if (auto r = rasterize(image)) result = *r;
        break;
    }
    if (result.isNull()) {
        if (auto app = appURL()) {
            QImage icon = DesktopApps::applicationIcon(*app);
            if (!icon.isNull())
                if (auto r = rasterize(icon)) result = *r;
        }
    }
    // A null result is stored as well, so a product without a logo is not searched for again on
    // every draw.
    cache.emplace(id, result);
    return result;
}

std::optional<QImage> Brand::rasterize(const QImage& image) {
    QImage bitmap(128, 128, QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull()) return std::nullopt;
    bitmap.fill(Qt::transparent);
    {
        QPainter p(&bitmap);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        if (!image.isNull()) p.drawImage(QRectF(0, 0, 128, 128), image);
    }
    // Set only after painting: with ratio 2 already in place the painter would count in points,
    // and the 128-wide target would cover 256 pixels.
    bitmap.setDevicePixelRatio(2);
    return bitmap;
}

void Brand::clearLogoCacheForTesting() { logoCache().clear(); }

// A count rather than a flag, so that closing an inner scope leaves an outer one in force.
Brand::BuiltInLogosOnly::BuiltInLogosOnly() { ++builtInOnly; }

Brand::BuiltInLogosOnly::~BuiltInLogosOnly() { --builtInOnly; }

}  // namespace Tollbeam
