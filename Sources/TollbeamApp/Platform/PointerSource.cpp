/*
 * Answers where the pointer is through a replaceable shared source, by default Qt's cursor
 * position. It tells nothing without a GUI application or on the offscreen platform.
 */
#include "Platform/PointerSource.hpp"

#include <QCursor>
#include <QGuiApplication>

namespace Tollbeam {

namespace {

class QtPointerSource final : public PointerSource {
public:
    std::optional<QPointF> position() const override {
        if (!qGuiApp || QGuiApplication::platformName() == QLatin1String("offscreen")) return std::nullopt;
        return QPointF(QCursor::pos());
    }
};

std::shared_ptr<PointerSource>& slot() {
    static std::shared_ptr<PointerSource> source = std::make_shared<QtPointerSource>();
    return source;
}

}  // namespace

PointerSource& PointerSource::shared() { return *slot(); }

void PointerSource::setSharedForTesting(std::shared_ptr<PointerSource> source) {
    // Passing null puts a fresh Qt source back, so shared() can dereference the slot unchecked.
    slot() = source ? std::move(source) : std::make_shared<QtPointerSource>();
}

}  // namespace Tollbeam
