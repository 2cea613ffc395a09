#pragma once
// Where the pointer is, in global desktop coordinates. A source that cannot
// tell answers none, which the island reads as "not over the island".
#include <QPointF>

#include <memory>
#include <optional>

namespace Tollbeam {

class PointerSource {
public:
    virtual ~PointerSource() = default;
    virtual std::optional<QPointF> position() const = 0;

    static PointerSource& shared();
    static void setSharedForTesting(std::shared_ptr<PointerSource> source);
};

}  // namespace Tollbeam
