/*
 * Paints the island's black outline and hosts the one content widget that suits the current state.
 * A new state goes through setState, which starts a morph if the target size differs and then
 * either rebuilds the content or updates it in place; model signals reach the content by
 * refreshLive or a direct refresh. The morph runs shown_ from from_ to target_, while the content
 * is laid out at target_ and masked to shown_. Whoever follows the shape listens to
 * outlineChanged.
 */
#include "Island/IslandFrame.hpp"

#include <QGraphicsOpacityEffect>
#include <QPaintEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

#include "Model/AppModel.hpp"
#include "Island/CompactIsland.hpp"
#include "Island/CompactPills.hpp"
#include "Controls/Controls.hpp"
#include "Island/ExpandedIsland.hpp"
#include "Island/IslandFades.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

namespace {

constexpr qreal kSpringResponse = 0.42;
// The mode being entered picks the damping; the lower value makes expanding springier than
// settling into compact. Hiding uses no spring.
constexpr qreal kExpandDamping = 0.78;
constexpr qreal kCompactDamping = 0.88;
constexpr int kHideMs = 180;
// The old content fades out about as fast as the new one fades in.
constexpr int kLeaveMs = 180;

// If t passes 1, lengths go beyond b: a width from 200 to 600 at t = 1.05 gives 620. Only negative
// lengths are cut, while opacity is held within 0 and 1.
IslandSize mix(const IslandSize& a, const IslandSize& b, qreal t) {
    auto at = [t](double x, double y) { return x + (y - x) * t; };
    IslandSize s;
    s.width = std::max(0.0, at(a.width, b.width));
    s.height = std::max(0.0, at(a.height, b.height));
    s.flare = std::max(0.0, at(a.flare, b.flare));
    s.bottom = std::max(0.0, at(a.bottom, b.bottom));
    s.opacity = std::clamp(at(a.opacity, b.opacity), 0.0, 1.0);
    return s;
}

}  // namespace

IslandFrame::IslandFrame(AppModel* model, State state, RequestActions actions, std::function<void(NotchTab)> selectTab,
                         NotchController* controller, QWidget* parent)
    : QWidget(parent),
      model_(model),
      state_(std::move(state)),
      actions_(std::move(actions)),
      selectTab_(selectTab ? std::move(selectTab) : [](NotchTab) {}),
      controller_(controller) {
    setObjectName("IslandFrame");
    setAttribute(Qt::WA_TranslucentBackground);
    // All three sizes start equal, so the first appearance has no morph. They must be set before
    // the content is built, because placing it reads them.
    target_ = IslandFrame::target();
    from_ = shown_ = target_;
    if (model_) {
        connect(model_, &AppModel::liveTurnsChanged, this, &IslandFrame::refreshLive);
        connect(model_, &AppModel::finishedTurnsChanged, this, &IslandFrame::refreshLive);
        for (auto signal : {&AppModel::estimatorChanged, &AppModel::sessionsChanged,
                            &AppModel::selectedSessionIdChanged, &AppModel::lastRefreshChanged,
                            &AppModel::detectedSessionIdChanged, &AppModel::followLatestChanged})
            connect(model_, signal, this, [this] {
                // These signals matter to the price band alone; with other content, or none, the
                // cast gives null and nothing happens.
                if (auto* band = qobject_cast<CompactIsland*>(content_.data())) band->refresh();
            });
    }
    rebuildContent();
}

// Only the first request counts, so turning pages inside the inbox does not change the island's
// height.
bool IslandFrame::isTall(const State& s) {
    return s.tab == NotchTab::inbox && !s.requests.empty() && needsRoom(s.requests.front());
}

// The compact mode falls back to the price band when its wish can't be met, such as requests with
// an empty list. Content::working is returned only while there is a live turn, and rebuildContent
// relies on that when it dereferences the turn.
IslandFrame::Content IslandFrame::contentFor(const State& s, const AppModel* model) {
    switch (s.mode) {
    case NotchMode::hidden:
        return Content::none;
    case NotchMode::expanded:
        return Content::expanded;
    case NotchMode::compact:
        break;
    }
    switch (s.compact) {
    case CompactContent::requests:
        return s.requests.empty() ? Content::priceBand : Content::alert;
    case CompactContent::working:
        return model && model->primaryLiveTurn() ? Content::working : Content::priceBand;
    case CompactContent::prices:
        break;
    }
    return Content::priceBand;
}

IslandSize IslandFrame::target() const { return IslandSize::forMode(state_.mode, state_.geometry.notch.size(), isTall(state_)); }

void IslandFrame::setState(State state, bool animate) {
    if (state == state_) return;
    const State old = std::exchange(state_, std::move(state));
    const IslandSize to = target();
    // Compared with the target, not with the size on screen: an update that leaves the target
    // alone, such as a changed tab of equal size, lets a running morph go on undisturbed.
    if (!(to.width == target_.width && to.height == target_.height && to.flare == target_.flare &&
          to.bottom == target_.bottom && to.opacity == target_.opacity))
        morphTo(to, animate);

    const Content kind = contentFor(state_, model_);
    // Contents receive the notch's measures only when constructed, so another notch size needs new
    // content even if its kind is the same.
    const bool sameFrame = old.geometry.notch.size() == state_.geometry.notch.size();
    if (kind != contentKind_ || !sameFrame) {
        rebuildContent();
    } else if (kind == Content::expanded) {
        // The kind has not changed, so content_ is still the ExpandedIsland made for it. Updating
        // it in place keeps the widget and avoids another fade.
        auto* island = static_cast<ExpandedIsland*>(content_.data());
        island->setTab(state_.tab);
        island->setRequests(state_.requests);
    } else if (kind == Content::alert && old.requests != state_.requests) {
        // The pill follows the list in place: no new fade, no restarted pulse.
        static_cast<CompactAlert*>(content_.data())->setRequests(state_.requests);
    }
    placeContent();
}

void IslandFrame::morphTo(const IslandSize& to, bool animate) {
    target_ = to;
    if (morph_) {
        morph_->stop();
        morph_->deleteLater();
        morph_ = nullptr;
    }
    // Without a transition the size jumps, but listeners still hear of the new outline.
    if (!animate || Style::reduceMotion() || Style::isSnapshot(this) || !isVisible()) {
        from_ = shown_ = target_;
        placeContent();
        update();
        emit outlineChanged();
        return;
    }
    // A morph interrupted midway continues from the size on screen: stopped at width 400 on the
    // way from 200 to 600, the next one starts at 400.
    from_ = shown_;
    // An ease-out never runs past its end, so the island shrinks away without a bounce.
    if (state_.mode == NotchMode::hidden) {
        auto* ease = new QVariantAnimation(this);
        ease->setDuration(kHideMs);
        ease->setEasingCurve(QEasingCurve::OutCubic);
        ease->setStartValue(0.0);
        ease->setEndValue(1.0);
        morph_ = ease;
    } else {
        auto* spring = new SpringAnimation(kSpringResponse,
                                           state_.mode == NotchMode::expanded ? kExpandDamping : kCompactDamping, this);
        spring->setStartValue(0.0);
        spring->setEndValue(1.0);
        morph_ = spring;
    }
    connect(morph_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = mix(from_, target_, v.toReal());
        placeContent();
        update();
        emit outlineChanged();
    });
    // Lands exactly on the target, whatever the last interpolated value was.
    connect(morph_, &QVariantAnimation::finished, this, [this] {
        shown_ = target_;
        placeContent();
        update();
        emit outlineChanged();
    });
    morph_->start();
}

// Covers the outline and the incoming content; the fade of the outgoing content is not counted.
bool IslandFrame::animating() const {
    return (morph_ && morph_->state() == QAbstractAnimation::Running) ||
           (fadeIn_ && fadeIn_->state() == QAbstractAnimation::Running);
}

// Jumps to the end of every transition: the outline takes its target size and the outgoing content
// disappears.
void IslandFrame::finishAnimation() {
    if (morph_) {
        morph_->stop();
        morph_->deleteLater();
        morph_ = nullptr;
    }
    from_ = shown_ = target_;
    if (leaving_) {
        leaving_->hide();
        leaving_->deleteLater();
    }
    if (fadeIn_) fadeIn_->stop();
    // Stopping the fade leaves its opacity wherever it was; removing the effect shows the content
    // in full.
    if (content_) content_->setGraphicsEffect(nullptr);
    placeContent();
    update();
    emit outlineChanged();
}

// A turn that starts or ends can change the kind of content with no new state: when the last live
// turn ends, working gives way to the price band. Otherwise the present widget is refreshed in
// place.
void IslandFrame::refreshLive() {
    const Content kind = contentFor(state_, model_);
    if (kind != contentKind_) {
        rebuildContent();
        placeContent();
        return;
    }
    if (kind == Content::working) {
        if (auto turn = model_->primaryLiveTurn()) static_cast<CompactWorking*>(content_.data())->setTurn(*turn);
    } else if (kind == Content::alert) {
        // Only a finished turn's cost reaches the pill; it is set in place.
        static_cast<CompactAlert*>(content_.data())->refresh();
    } else if (kind == Content::priceBand) {
        static_cast<CompactIsland*>(content_.data())->refresh();
    }
}

void IslandFrame::rebuildContent() {
    if (content_) {
        // The old content fades out inside the morphing outline as the new one fades in.
        if (leaving_) leaving_->deleteLater();
        // Remembered so that placeContent can keep cutting it to the moving outline while it
        // fades.
        leaving_ = content_.data();
        IslandFades::retire(content_, kLeaveMs);
    }
    // Cleared first, since Content::none creates nothing and the check below must then find it
    // empty.
    content_ = nullptr;
    contentKind_ = contentFor(state_, model_);
    const double band = state_.geometry.notch.height();
    switch (contentKind_) {
    case Content::none:
        break;
    case Content::alert:
        content_ = new CompactAlert(model_, state_.requests, band, this);
        break;
    case Content::priceBand:
        content_ = new CompactIsland(model_, band, this);
        break;
    case Content::working:
        content_ = new CompactWorking(*model_->primaryLiveTurn(), band, this);
        break;
    case Content::expanded:
        content_ = new ExpandedIsland(model_, state_.tab, state_.geometry.notch.width(), band, state_.requests,
                                      actions_, selectTab_, controller_, this);
        break;
    }
    if (!content_) return;
    // Given its geometry and mask before it is shown, so it doesn't first appear in the wrong
    // place.
    placeContent();
    content_->show();
    // The new content fades in while the outline morphs.
    if (isVisible() && !Style::reduceMotion() && !Style::isSnapshot(this)) {
        fade_ = new QGraphicsOpacityEffect(content_);
        fade_->setOpacity(0);
        content_->setGraphicsEffect(fade_);
        // One animation serves every content: its handlers read fade_ and content_ as they run, so
        // they act on the newest pair.
        if (!fadeIn_) {
            fadeIn_ = new QVariantAnimation(this);
            fadeIn_->setStartValue(0.0);
            fadeIn_->setEndValue(1.0);
            fadeIn_->setDuration(220);
            fadeIn_->setEasingCurve(QEasingCurve::OutCubic);
            connect(fadeIn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
                if (fade_) fade_->setOpacity(v.toReal());
            });
            connect(fadeIn_, &QVariantAnimation::finished, this, [this] {
                // Drawn plainly once it is in: an effect costs on every paint.
                if (content_ && content_->graphicsEffect() == fade_) content_->setGraphicsEffect(nullptr);
            });
        }
        // Calling start on a running animation does nothing, so it is stopped first to begin again
        // from 0.
        fadeIn_->stop();
        fadeIn_->start();
    }
}

void IslandFrame::placeContent() {
    if (leaving_) {
        // What leaves stays where it was, cut to the outline as it shrinks.
        const QRect was = leaving_->geometry();
        // Centred and flush with the top: in a frame 700 wide, a shown width of 300 spans x from
        // 200 to 500.
        const QRectF outline = QRectF((width() - shown_.width) / 2, 0, shown_.width, shown_.height);
        const QRectF visible = outline.intersected(was);
        if (visible.isEmpty()) leaving_->setMask(QRegion(-2, -2, 1, 1));
        else leaving_->setMask(visible.translated(-was.topLeft()).toAlignedRect());
    }
    if (!content_) return;
    const double w = target_.width, h = target_.height;
    // The content takes its final size at once, so a morph changes only the mask and the layout
    // inside isn't redone at every step.
    const QRect body = QRectF((width() - w) / 2, 0, w, h).toRect();
    content_->setGeometry(body);
    // While the outline is still smaller than its target, nothing shows outside it.
    const QRectF visible = QRectF((width() - shown_.width) / 2, 0, shown_.width, shown_.height).intersected(body);
    if (visible.toRect() == body)
        content_->clearMask();
    else if (visible.isEmpty())
        content_->setMask(QRegion(-2, -2, 1, 1));  // an empty region would mean "no mask"
    else
        content_->setMask(visible.translated(-body.topLeft()).toAlignedRect());
}

// Follows the size on screen, not the target, so callers get the shape as it is in mid-morph.
QPainterPath IslandFrame::outline() const {
    const QSizeF o = shown_.outline();
    return shown_.shape().path(QRectF((width() - o.width()) / 2, 0, o.width(), o.height()));
}

void IslandFrame::paintEvent(QPaintEvent* e) {
    if (shown_.opacity <= 0) return;
    QPainter p(this);
    p.setOpacity(shown_.opacity);
    const QPainterPath path = outline();
    // A small repaint well inside the shape (a clock's digits, a pulse) fills
    // just its own rectangle, as the shape would cover it: filling the whole
    // outline would walk all of its edges again for a few pixels.
    const QRect dirty = e->rect();
    // The margin of one pixel keeps the antialiased edge out of this shortcut, which would paint
    // its half-covered pixels solid.
    if (path.contains(QRectF(dirty).adjusted(-1, -1, 1, 1))) {
        p.fillRect(dirty, Qt::black);
        return;
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(path, Qt::black);
}

// Everything is centred on the frame's width, so a resize moves the content and the outline even
// when no size in the state changes.
void IslandFrame::resizeEvent(QResizeEvent*) {
    placeContent();
    emit outlineChanged();
}

}  // namespace Tollbeam
