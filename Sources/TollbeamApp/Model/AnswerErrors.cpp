/*
 * Keeps the latest failure text per request id and emits changed only when that id's entry really
 * differs, so a listener reads the new state back through reason() or line().
 */
#include "Model/AnswerErrors.hpp"

namespace Tollbeam {

AnswerErrors& AnswerErrors::shared() {
    // Lives for the whole process, like the cards' other channels.
    static AnswerErrors* errors = new AnswerErrors;
    return *errors;
}

void AnswerErrors::report(const std::string& id, const std::string& given) {
    // The stored text is never empty, so line() has something to put after its colon.
    const std::string why = given.empty() ? std::string("the answer file was not written") : given;
    const auto it = reasons_.find(id);
    if (it != reasons_.end() && it->second == why) return;
    // Stored before the signal, so a directly connected slot already reads the new reason.
    reasons_[id] = why;
    Q_EMIT changed(QString::fromStdString(id));
}

void AnswerErrors::clear(const std::string& id) {
    // erase() returns 0 for an id without an entry, so a second clear emits nothing.
    if (!reasons_.erase(id)) return;
    Q_EMIT changed(QString::fromStdString(id));
}

std::optional<std::string> AnswerErrors::reason(const std::string& id) const {
    const auto it = reasons_.find(id);
    if (it == reasons_.end()) return std::nullopt;
    return it->second;
}

QString AnswerErrors::line(const std::string& id) const {
    const auto why = reason(id);
    if (!why) return {};
    return tr("The answer could not be sent: %1").arg(QString::fromStdString(*why));
}

}  // namespace Tollbeam
