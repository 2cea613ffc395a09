#include "Controls/KeyFocus.hpp"

#include <algorithm>
#include <unordered_map>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextEdit>

#include "Controls/Controls.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

void Style::paintFocusRing(QPainter& p, const QPainterPath& shape) {
    if (shape.isEmpty()) return;
    QPainterPathStroker stroker;
    stroker.setWidth(2 * focusRingWidth);
    stroker.setJoinStyle(Qt::RoundJoin);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(stroker.createStroke(shape).intersected(shape), Ink::accent());
    p.restore();
}

// Drawn over the control as a child of it, so the control's own painting is
// left alone and the ring lies on top of whatever the control holds.
class KeyFocus::Ring final : public QWidget {
public:
    explicit Ring(KeyFocus* owner) : QWidget(owner->host()), owner_(owner) {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!owner_ || !owner_->options_.shape) return;
        QPainter p(this);
        Style::paintFocusRing(p, owner_->options_.shape(*owner_->host()));
    }

private:
    QPointer<KeyFocus> owner_;
};

namespace {

bool isStop(const QWidget* w) {
    if (!w->isVisible() || !w->isEnabled() || w->focusProxy()) return false;
    if (!(w->focusPolicy() & Qt::TabFocus)) return false;
    // Scrolling containers and pictures (charts) hold stops or none; text and
    // item views are stops of their own.
    if (qobject_cast<const QAbstractScrollArea*>(w) && !KeyFocus::of(w))
        return qobject_cast<const QTextEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
               qobject_cast<const QAbstractItemView*>(w);
    return true;
}

// The child widgets of `parent` in the order a reader meets them.
std::vector<QWidget*> childrenInOrder(QWidget* parent) {
    std::vector<QWidget*> kids;
    for (QObject* o : parent->children())
        if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow() && !w->isHidden()) kids.push_back(w);
    if (kids.size() < 2) return kids;
    std::unordered_map<const QWidget*, int> rank;
    int next = 0;
    auto walk = [&](auto&& self, QLayout* layout) -> void {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (QWidget* w = item->widget()) rank.emplace(w, next++);
            else if (QLayout* sub = item->layout()) self(self, sub);
        }
    };
    if (QLayout* layout = parent->layout()) walk(walk, layout);
    auto key = [&](const QWidget* w) {
        auto it = rank.find(w);
        // Laid-out children first, in layout order; the rest by place.
        return it != rank.end() ? std::tuple(0, it->second, 0, 0) : std::tuple(1, 0, w->y(), w->x());
    };
    std::stable_sort(kids.begin(), kids.end(), [&](const QWidget* a, const QWidget* b) { return key(a) < key(b); });
    return kids;
}

// The stops under `root` in reading order; `marker`, when met, records how many
// stops came before it.
void collect(QWidget* root, std::vector<QWidget*>& out, const QWidget* marker, std::ptrdiff_t* markerAt) {
    for (QWidget* w : childrenInOrder(root)) {
        if (w == marker && markerAt) *markerAt = std::ptrdiff_t(out.size());
        if (isStop(w)) out.push_back(w);
        collect(w, out, marker, markerAt);
    }
}

// Scrolls every area that holds `w` so that it is in view.
void bringIntoView(QWidget* w) {
    for (QWidget* a = w->parentWidget(); a; a = a->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(a); area && area->widget() && area->widget()->isAncestorOf(w))
            area->ensureWidgetVisible(w, 0, 16);
}

// Widgets that use Tab themselves keep it.
bool keepsTab(const QWidget* w) {
    if (auto* e = qobject_cast<const QTextEdit*>(w)) return !e->tabChangesFocus();
    if (auto* e = qobject_cast<const QPlainTextEdit*>(w)) return !e->tabChangesFocus();
    return qobject_cast<const QAbstractItemView*>(w) != nullptr;
}

}  // namespace

// Tab and Shift+Tab in every window that holds stops of ours: the focus moves
// in reading order instead of the order the widgets were made in.
class KeyFocus::Navigator final : public QObject {
public:
    static void install() {
        static Navigator* navigator = nullptr;
        if (navigator || !qApp) return;
        navigator = new Navigator(qApp);
        qApp->installEventFilter(navigator);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() != QEvent::KeyPress) return false;
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() != Qt::Key_Tab && k->key() != Qt::Key_Backtab) return false;
        if (k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
        auto* w = qobject_cast<QWidget*>(watched);
        if (!w) return false;
        // The focus widget gets the key first; its ancestors see it again when it is passed on.
        QWidget* focus = QApplication::focusWidget();
        if (focus ? w != focus : !w->isWindow()) return false;
        if (keepsTab(w) || !w->window()->findChild<KeyFocus*>()) return false;
        const bool forward = k->key() == Qt::Key_Tab && !(k->modifiers() & Qt::ShiftModifier);
        if (auto* own = KeyFocus::of(w); own && own->options_.step && own->options_.step(forward)) return true;
        return moveFocus(w, forward);
    }

private:
    using QObject::QObject;
};

KeyFocus::KeyFocus(QWidget* control, Options options)
    : QObject(control), control_(control), options_(std::move(options)) {
    setObjectName(QStringLiteral("keyFocus"));
}

KeyFocus* KeyFocus::attach(QWidget* control, Options options) {
    if (KeyFocus* existing = of(control)) {
        existing->options_ = std::move(options);
        existing->sync();
        return existing;
    }
    auto* kf = new KeyFocus(control, std::move(options));
    // Reached by Tab, never by a click: clicking a button leaves the focus where it
    // was. A field takes it on a click too, to be typed in.
    control->setFocusPolicy(kf->options_.frame ? Qt::StrongFocus : Qt::TabFocus);
    control->installEventFilter(kf);
    if (kf->options_.frame) kf->options_.frame->installEventFilter(kf);
    // A scrolling control takes its clicks in its viewport.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(control)) area->viewport()->installEventFilter(kf);
    Navigator::install();
    return kf;
}

KeyFocus* KeyFocus::of(const QWidget* control) {
    if (!control) return nullptr;
    for (QObject* child : control->children())
        if (auto* kf = qobject_cast<KeyFocus*>(child)) return kf;
    return nullptr;
}

KeyFocus::Shape KeyFocus::capsule(QMarginsF inset) {
    return [inset](const QWidget& w) { return Style::capsule(QRectF(w.rect()).marginsRemoved(inset)); };
}

KeyFocus::Shape KeyFocus::rounded(qreal radius, QMarginsF inset) {
    return [radius, inset](const QWidget& w) {
        return Style::continuousRect(QRectF(w.rect()).marginsRemoved(inset), radius);
    };
}

bool KeyFocus::ringShown() const { return keyboard_ && control_->hasFocus(); }

QWidget* KeyFocus::host() const { return options_.frame ? options_.frame : control_; }

QWidget* KeyFocus::ring() const { return ring_ && ring_->isVisible() ? ring_.data() : nullptr; }

void KeyFocus::updateRing() {
    sync();
    if (ring_) ring_->update();
}

void KeyFocus::sync() {
    const bool shown = ringShown() && options_.shape;
    if (!shown) {
        if (ring_) ring_->hide();
        return;
    }
    if (!ring_) ring_ = new Ring(this);
    ring_->setGeometry(host()->rect());
    ring_->raise();
    ring_->show();
    ring_->update();
}

bool KeyFocus::activate() {
    if (options_.activate) {
        options_.activate();
        return true;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(control_)) {
        button->click();
        return true;
    }
    return false;
}

bool KeyFocus::eventFilter(QObject* watched, QEvent* e) {
    switch (e->type()) {
    case QEvent::FocusIn: {
        if (watched != control_) break;
        switch (static_cast<QFocusEvent*>(e)->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
            keyboard_ = true;
            break;
        case Qt::ActiveWindowFocusReason:
        case Qt::PopupFocusReason:
            break;  // the focus comes back to where it was, as it was
        default:
            keyboard_ = false;
            break;
        }
        sync();
        break;
    }
    case QEvent::FocusOut:
        if (watched == control_) sync();
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (keyboard_) {
            keyboard_ = false;
            sync();
        }
        break;
    case QEvent::Resize:
        if (watched == host() && ring_) ring_->setGeometry(host()->rect());
        break;
    case QEvent::KeyPress: {
        if (watched != control_) break;
        auto* k = static_cast<QKeyEvent*>(e);
        const auto mods = k->modifiers() & ~Qt::KeypadModifier;
        if (mods != Qt::NoModifier) break;
        const bool space = k->key() == Qt::Key_Space;
        const bool enter = k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter;
        if (!space && !enter) break;
        // A button presses and clicks on Space by itself, with its press feedback.
        if (space && !options_.activate) break;
        if (k->isAutoRepeat()) return true;
        if (activate()) return true;
        break;
    }
    default:
        break;
    }
    return false;
}

std::vector<QWidget*> KeyFocus::readingOrder(QWidget* root) {
    std::vector<QWidget*> out;
    if (root) collect(root, out, nullptr, nullptr);
    return out;
}

bool KeyFocus::moveFocus(QWidget* from, bool forward) {
    if (!from) return false;
    QWidget* window = from->window();
    std::vector<QWidget*> stops;
    std::ptrdiff_t before = 0;  // stops met before `from` (the window itself: none)
    collect(window, stops, from, &before);
    if (stops.empty()) return false;
    const auto n = std::ptrdiff_t(stops.size());
    const auto at = std::find(stops.begin(), stops.end(), from);
    std::ptrdiff_t index;
    if (at != stops.end()) index = (at - stops.begin() + (forward ? 1 : -1) + n) % n;
    else index = forward ? before % n : (before - 1 + n) % n;
    QWidget* target = stops[size_t(index)];
    bringIntoView(target);
    target->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

}  // namespace Tollbeam
