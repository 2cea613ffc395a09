#include "Brands.hpp"

#include <map>

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include "Platform/DesktopApps.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "Theme.hpp"

namespace Tollbeam {

using RozuVadi::Agent;

namespace {

// Logos are looked up once per product: id -> image, a null image meaning none.
std::map<std::string, QImage>& logoCache() {
    static std::map<std::string, QImage> cache;
    return cache;
}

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
    reader.setAllocationLimit(64);  // MB: a file that claims more is not a logo
    const QSize size = reader.size();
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
    auto& cache = logoCache();
    if (auto it = cache.find(id); it != cache.end()) return it->second;
    QImage result;
    const auto folder = RozuVadi::AppPaths::support() / "logos";
    for (const char* ext : {"png", "pdf", "svg", "icns"}) {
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
    bitmap.setDevicePixelRatio(2);
    return bitmap;
}

void Brand::clearLogoCacheForTesting() { logoCache().clear(); }

// ---- BrandMark -----------------------------------------------------------------

BrandMark::BrandMark(Brand brand, qreal size, bool dimmed, QWidget* parent)
    : QWidget(parent), brand_(std::move(brand)), size_(size), dimmed_(dimmed) {
    setAttribute(Qt::WA_TranslucentBackground);
    setToolTip(QString::fromStdString(brand_.name));
    setFixedSize(sizeHint());
}

void BrandMark::setBrand(Brand brand) {
    if (brand == brand_) return;
    brand_ = std::move(brand);
    setToolTip(QString::fromStdString(brand_.name));
    update();
}

void BrandMark::setDimmed(bool dimmed) {
    if (dimmed == dimmed_) return;
    dimmed_ = dimmed;
    update();
}

QSize BrandMark::sizeHint() const {
    const int side = qCeil(size_);
    return {side, side};
}

namespace {

void paintPlain(QPainter& p, const QRectF& square, const Brand& brand) {
    const qreal s = square.width();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage logo = brand.logo();
    if (!logo.isNull()) {
        // Scaled to fit, aspect kept, centred (the bitmap is square, so it fills).
        const QSizeF img = logo.deviceIndependentSize();
        const qreal k = std::min(s / img.width(), s / img.height());
        QRectF target(0, 0, img.width() * k, img.height() * k);
        target.moveCenter(square.center());
        p.drawImage(target, logo);
        return;
    }
    const qreal pad = 0.08 * s;
    const QRectF tile = square.adjusted(pad, pad, -pad, -pad);
    const qreal radius = 0.24 * s;
    QPainterPath path;
    path.addRoundedRect(tile, radius, radius);
    p.fillPath(path, QColor::fromRgbF(0.16f, 0.16f, 0.16f, 1.0f));
    // A 0.5 pt border drawn inside the edge.
    QPainterPath border;
    const QRectF inner = tile.adjusted(0.25, 0.25, -0.25, -0.25);
    border.addRoundedRect(inner, radius - 0.25, radius - 0.25);
    p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.1f), 0.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(border);
    p.setFont(Style::font(0.4 * s, QFont::DemiBold));
    p.setPen(QColor::fromRgbF(1, 1, 1, 0.85f));
    p.drawText(tile, Qt::AlignCenter, QString::fromStdString(brand.monogram));
}

}  // namespace

QImage BrandMark::image(const Brand& brand, qreal size, bool dimmed, qreal dpr) {
    const int px = qCeil(size * dpr);
    QImage out(px, px, QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        paintPlain(p, QRectF(0, 0, size, size), brand);
    }
    if (dimmed) {
        // Fully desaturated, then at 0.45 opacity.
        for (int y = 0; y < out.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x) {
                const QRgb c = line[x];
                const int a = qAlpha(c);
                const int g = (qRed(c) * 2126 + qGreen(c) * 7152 + qBlue(c) * 722) / 10000;
                const int na = qRound(a * 0.45);
                const int ng = a ? qRound(g * 0.45) : 0;
                line[x] = qRgba(ng, ng, ng, na);
            }
        }
    }
    return out;
}

void BrandMark::paint(QPainter& painter, const QRectF& square, const Brand& brand, bool dimmed) {
    if (!dimmed) {
        painter.save();
        painter.translate(square.topLeft());
        paintPlain(painter, QRectF(0, 0, square.width(), square.height()), brand);
        painter.restore();
        return;
    }
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 2;
    painter.drawImage(square, image(brand, square.width(), true, dpr));
}

void BrandMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QRectF square(0, 0, size_, size_);
    square.moveCenter(QRectF(rect()).center());
    paint(p, square, brand_, dimmed_);
}

}  // namespace Tollbeam
