#pragma once
// Answers that could not be written, by request id, so that every card of
// the request (the island's and the Actions screen's, and a card made later)
// says why and stays answerable until an answer goes through.
#include <map>
#include <optional>
#include <string>

#include <QObject>

namespace Tollbeam {

class AnswerErrors final : public QObject {
    Q_OBJECT
public:
    static AnswerErrors& shared();

    // The last answer to `id` was not written, for `why` (empty: reason unknown).
    void report(const std::string& id, const std::string& why);
    // An answer to `id` was written (or the request is gone): nothing to say.
    void clear(const std::string& id);
    std::optional<std::string> reason(const std::string& id) const;
    // The line a card shows for `id`, or empty.
    QString line(const std::string& id) const;

Q_SIGNALS:
    void changed(const QString& id);

private:
    std::map<std::string, std::string> reasons_;
};

}  // namespace Tollbeam
