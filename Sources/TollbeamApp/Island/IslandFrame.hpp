#pragma once
// The island's black outline hanging from the top edge, sized by its mode,
// with what it shows inside: nothing, a compact pill or band, or the expanded
// island. Mode changes morph the outline and cross-fade the content.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "Island/NotchController.hpp"
#include "Island/NotchViews.hpp"
#include "Model/RequestActions.hpp"

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace Tollbeam {

class AppModel;

class IslandFrame final : public QWidget {
    Q_OBJECT
public:
    struct State {
        NotchMode mode = NotchMode::hidden;
        NotchTab tab = NotchTab::next;
        NotchGeometry geometry;
        std::vector<RozuVadi::Bridge::Request> requests;
        CompactContent compact = CompactContent::prices;
        bool operator==(const State&) const = default;
    };

    // What the island shows inside its outline.
    enum class Content { none, alert, priceBand, working, expanded };

    IslandFrame(AppModel* model, State state, RequestActions actions = {},
                std::function<void(NotchTab)> selectTab = {}, NotchController* controller = nullptr,
                QWidget* parent = nullptr);

    // A new state; the outline morphs to its size when `animate`, else jumps.
    void setState(State state, bool animate);
    const State& state() const { return state_; }

    // The tall rule: the inbox tab with a question or a plan approval first.
    static bool isTall(const State& state);
    static Content contentFor(const State& state, const AppModel* model);
    IslandSize target() const;
    // The size drawn at this moment of a morph.
    IslandSize shown() const { return shown_; }
    // The outline as drawn now, in this widget's coordinates.
    QPainterPath outline() const;
    QWidget* content() const { return content_; }
    Content contentKind() const { return contentKind_; }
    // Ends a running morph at its target.
    void finishAnimation();
    bool animating() const;

    QSize sizeHint() const override { return QSize(int(kPanelWidth), int(kPanelHeight)); }

signals:
    // The outline moved or changed size (the panel's mask follows it).
    void outlineChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void rebuildContent();
    void refreshLive();
    void placeContent();
    void morphTo(const IslandSize& to, bool animate);

    AppModel* model_;
    State state_;
    RequestActions actions_;
    std::function<void(NotchTab)> selectTab_;
    NotchController* controller_;
    IslandSize from_;
    IslandSize shown_;
    IslandSize target_;
    QVariantAnimation* morph_ = nullptr;
    QPointer<QWidget> content_;
    QPointer<QWidget> leaving_;  // the previous content while it fades out
    Content contentKind_ = Content::none;
    QPointer<QGraphicsOpacityEffect> fade_;
    QVariantAnimation* fadeIn_ = nullptr;
};

}  // namespace Tollbeam
