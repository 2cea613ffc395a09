#pragma once
// The island's title row and the menu behind it: follow the active session, or
// pin one of the ten most recent ones.
#include <memory>

#include <QAbstractButton>
#include <QObject>
#include <QPointer>

#include "RozuVadi/Models.hpp"

class QMenu;

namespace Tollbeam {

class AppModel;
class PressStyle;

// The clickable title row: the caller's content, an up-and-down chevron and a
// hover highlight; a click opens the session menu (never in an offscreen render).
class SessionHeader final : public QAbstractButton {
    Q_OBJECT
public:
    SessionHeader(AppModel& model, std::shared_ptr<const RozuVadi::SessionData> session, QWidget* content,
                  QWidget* parent = nullptr);

    const std::shared_ptr<const RozuVadi::SessionData>& session() const { return session_; }
    // The session shown now; the content, whose size may have changed with it, is placed again.
    void setSession(std::shared_ptr<const RozuVadi::SessionData> session);
    QWidget* content() const { return content_; }
    bool hover() const { return hover_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void setHover(bool on);
    QPointer<AppModel> model_;
    std::shared_ptr<const RozuVadi::SessionData> session_;
    QWidget* content_;
    PressStyle* press_;
    bool hover_ = false;
};

class SessionMenu final : public QObject {
    Q_OBJECT
public:
    static constexpr int maxSessions = 10;
    static constexpr int titleCharacters = 46;

    static SessionMenu& shared();

    // Builds the menu for `model` and pops it up at the pointer; returns when it closes.
    void show(AppModel& model, const QWidget* from = nullptr);
    // The menu as show() would pop it up at `now`.
    std::unique_ptr<QMenu> build(AppModel& model, RozuVadi::Time now);

    // The actions of the items.
    void followLatest();
    void pick(const QAction* item);

    // The subtitle of a session's item: project · age.
    static QString subtitle(const RozuVadi::SessionData& session, RozuVadi::Time now);

private:
    SessionMenu() = default;
    QPointer<AppModel> model_;
};

}  // namespace Tollbeam
