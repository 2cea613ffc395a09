#pragma once
// The four request cards: permission (allow or deny a tool call, approve a
// plan), question (pick answers and send them), finished (a turn that ended, a
// budget or another notice) and connect (the offer to turn replies on, and its
// confirmation). Each is built from a plain request and answers only through
// the RequestActions it is handed, so the island and the Actions screen can
// show the same cards and route their answers.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QColor>
#include <QString>
#include <QWidget>

#include "Model/NotchGeometry.hpp"
#include "Model/RequestActions.hpp"
#include "RozuVadi/Bridge.hpp"

class QLabel;
class QScrollArea;

namespace Tollbeam {

class EdgeFade;
class FlowChips;
class QuestionList;
class PillButton;
class TabularText;

namespace Cards {
// The ids of the two local setup cards.
inline constexpr const char* connectId = "tollbeam.connect";
inline constexpr const char* connectedId = "tollbeam.connected";

// The island's own rules, under the names the cards use.
using Tollbeam::isFinished;
using Tollbeam::isPlanApproval;
// A finished card's detail line: "**" and "`" removed, line feeds made spaces,
// horizontal space trimmed.
QString cleanDetail(const std::string& detail);
// Cuts a request's detail to what any card reads of it, so that every card
// shows the same and the copies of the request stay small.
void trimForCards(RozuVadi::Bridge::Request& r);

using Picks = std::map<std::string, std::set<std::string>>;
// The answers of a question request: per question text, its picked options in
// the question's own order joined by ", ". A question text that repeats keeps
// the answer of its first question.
std::map<std::string, std::string> answers(const RozuVadi::Bridge::Request& r, const Picks& picks);
// Whether a command asks to run outside the sandbox: its card says so above it.
bool runsOutsideSandbox(const RozuVadi::Bridge::Request& r);
// The response a button sends: this id and decision, no message.
RozuVadi::Bridge::Response response(const RozuVadi::Bridge::Request& r, RozuVadi::Bridge::Response::Decision d);
}  // namespace Cards

class PermissionCard final : public QWidget {
    Q_OBJECT
public:
    PermissionCard(RozuVadi::Bridge::Request r, RequestActions actions, QWidget* parent = nullptr);
    const RozuVadi::Bridge::Request& request() const { return r_; }

private:
    RozuVadi::Bridge::Request r_;
    RequestActions actions_;
};

class QuestionCard final : public QWidget {
    Q_OBJECT
public:
    static constexpr int fade = 14;
    QuestionCard(RozuVadi::Bridge::Request r, RequestActions actions, QWidget* parent = nullptr);
    const RozuVadi::Bridge::Request& request() const { return r_; }

    // Every question has a pick (a request without questions is complete).
    bool complete() const;
    // Questions with at least one pick.
    int answered() const;
    const Cards::Picks& picks() const { return picks_; }
    // What a tap on option `o` of question `q` does.
    void toggle(const RozuVadi::Bridge::Question& q, const std::string& o);
    QScrollArea* scrollArea() const { return scroll_; }
    // The solid colour the card lies on, into which the list's last rows fade:
    // the island's black unless the host says otherwise.
    void setBackdrop(const QColor& colour);
    QColor backdrop() const;
    // The question entries made so far, one slot per question (null until it
    // first comes into view).
    const std::vector<QWidget*>& entries() const { return entries_; }

private:
    QWidget* makeEntry(std::size_t i, QWidget* parent);
    int measureEntry(std::size_t i, int width) const;
    const std::set<std::string>& picksOf(const RozuVadi::Bridge::Question& q) const;
    void refresh();
    RozuVadi::Bridge::Request r_;
    RequestActions actions_;
    Cards::Picks picks_;
    std::vector<QString> texts_;     // each question's text, cut to what it shows
    std::vector<QWidget*> entries_;  // one per question, in order
    std::vector<FlowChips*> chips_;  // one per question, in order
    QuestionList* list_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    EdgeFade* fade_ = nullptr;
    TabularText* progress_ = nullptr;
    PillButton* send_ = nullptr;
};

class FinishedCard final : public QWidget {
    Q_OBJECT
public:
    FinishedCard(RozuVadi::Bridge::Request r, RequestActions actions, QWidget* parent = nullptr);
    const RozuVadi::Bridge::Request& request() const { return r_; }
    QString symbol() const { return symbol_; }

private:
    RozuVadi::Bridge::Request r_;
    RequestActions actions_;
    QString symbol_;
};

class ConnectCard final : public QWidget {
    Q_OBJECT
public:
    ConnectCard(RozuVadi::Bridge::Request r, RequestActions actions, QWidget* parent = nullptr);
    const RozuVadi::Bridge::Request& request() const { return r_; }
    bool confirmation() const { return r_.id == Cards::connectedId; }

private:
    RozuVadi::Bridge::Request r_;
    RequestActions actions_;
};

// The card that shows `r`.
QWidget* makeRequestCard(const RozuVadi::Bridge::Request& r, const RequestActions& actions, QWidget* parent = nullptr);

}  // namespace Tollbeam
