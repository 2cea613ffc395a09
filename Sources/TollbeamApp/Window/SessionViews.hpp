#pragma once
// The pieces of the Sessions screen: the filter chip, the painted session row,
// the relative time of a last activity, and the detail panel of one session
// with its key/value lines and actions.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QDate>
#include <QDateTime>
#include <QScrollArea>
#include <QWidget>

#include "RozuVadi/Models.hpp"
#include "Window/SessionsScreen.hpp"

class QLabel;
class QPainter;

namespace Tollbeam {

class AppModel;
class OneLineLabel;
class MainWindow;
class WideButton;

// Dates and ages written the way the user's locale writes them (LC_ALL, then
// LC_TIME, then LANG, as the platform reads them), or the locale the
// application made its default.
namespace LocalDates {
// The locale's name ("de_DE", "en_US_POSIX" for the C locale).
QString localeName();
// The direction the locale writes in. A date or an age in Hebrew or Arabic is
// a right-to-left line: laid out left to right its parts change places.
Qt::LayoutDirection direction();
enum class Unit { minute, hour, day, week, month, year };
// `count` units ago, with short units and named days where the locale has
// them: "5 min. ago", "yesterday", "last wk.", "vor 3 Tagen".
QString ago(qint64 count, Unit unit);
// An abbreviated date with a shortened time: "Dec 17, 2026, 12:47 AM", "17. Dez. 2026, 00:47".
QString dateTime(const QDateTime& at);
// The abbreviated month and the day: "Dec 11", "11. Dez.".
QString monthDay(QDate date);
// The abbreviated month and the year: "Dec 2026", "Dez. 2026".
QString monthYear(QDate date);
}  // namespace LocalDates

// "—" without a date, "just now" under a minute (and for a date ahead of `now`),
// else the locale's relative time with short units, counted on the calendar
// from days on: "5 min. ago", "3 hr. ago", "yesterday", "4 days ago", "2 wk. ago",
// "5 mo. ago", "2 yr. ago" in English.
QString friendlyAgo(const std::optional<RozuVadi::Time>& date, RozuVadi::Time now,
                    const SessionRules::Calendar& calendar = {});
QString friendlyAgo(const std::optional<RozuVadi::Time>& date);

// A capsule toggle of the filter bar: black on white when on.
class FilterChip : public QAbstractButton {
    Q_OBJECT
public:
    FilterChip(const QString& text, bool on, std::function<void()> action, QWidget* parent = nullptr);
    bool on() const { return on_; }
    void setOn(bool on);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool on_;
};

// One session of the list, drawn by the list itself.
namespace SessionRow {
inline constexpr int horizontalPadding = 10;
inline constexpr int verticalPadding = 8;
inline constexpr qreal radius = 10;

// "Working · $0.42" for a working session with a live turn, else the status label.
QString statusText(const AppModel& model, const RozuVadi::SessionData& session, SessionStatus status);
// Today's spend ("$0.40 today") when part of the total fell earlier, else the age.
struct CostOrAge {
    QString text;
    bool money = false;
};
CostOrAge costOrAge(const AppModel& model, const RozuVadi::SessionData& session, RozuVadi::Time now);
QString totalText(const AppModel& model, const RozuVadi::SessionData& session);
// The title as the row draws it: one line, and no longer than the widest row can show.
QString titleText(const RozuVadi::SessionData& session);

int height();
// The centre of the status dot of a row drawn into `rect`: all that its pulse repaints lies around it.
QPointF dotCentre(const QRectF& rect);
// Draws the row into `rect` (the padded, rounded rectangle).
void paint(QPainter& p, const QRectF& rect, const AppModel& model, const RozuVadi::SessionData& session,
           SessionStatus status, bool selected, bool hover, qreal pulsePhase, RozuVadi::Time now);
}  // namespace SessionRow

// A key on the left, its value on the right on one line.
class DetailLine : public QWidget {
    Q_OBJECT
public:
    DetailLine(const QString& k, const QString& v, bool mono, QWidget* parent = nullptr);
    // A value the app wrote in the user's language (a date, an age): shown as
    // it comes, laid out in `direction`.
    DetailLine(const QString& k, const QString& v, Qt::LayoutDirection direction, QWidget* parent = nullptr);
    QString key() const;
    QString value() const;
    OneLineLabel* valueLabel() const { return v_; }

private:
    QLabel* k_;
    OneLineLabel* v_;
};

// The panel beside the list: the session's cost, tokens and actions.
class SessionDetail : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int panelWidth = 320;

    SessionDetail(AppModel& model, MainWindow& nav, QWidget* parent = nullptr);
    void setSession(std::shared_ptr<const RozuVadi::SessionData> session, SessionStatus status,
                    RozuVadi::Time now);
    const std::shared_ptr<const RozuVadi::SessionData>& session() const { return session_; }
    std::vector<DetailLine*> lines() const;
    std::vector<WideButton*> actions() const;
    QAbstractButton* closeButton() const { return close_; }

    // Where the start and the last activity stand among the lines.
    static constexpr std::size_t startedLine = 6;
    static constexpr std::size_t lastActiveLine = 7;
    // The values of the nine lines, in order.
    static std::vector<std::pair<QString, QString>> detailLines(const RozuVadi::SessionData& session,
                                                                RozuVadi::Time now);

Q_SIGNALS:
    void closeRequested();

private:
    void rebuild(RozuVadi::Time now);

    AppModel& model_;
    MainWindow& nav_;
    std::shared_ptr<const RozuVadi::SessionData> session_;
    SessionStatus status_ = SessionStatus::idle;
    QWidget* body_ = nullptr;
    QAbstractButton* close_ = nullptr;
};

}  // namespace Tollbeam
