#include "Controls/CardShape.hpp"

#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "Controls/CardControls.hpp"
#include "Controls/RequestCards.hpp"
#include "RozuVadi/BridgeCache.hpp"
#include "Model/RequestShape.hpp"
#include "RozuVadi/Models.hpp"

namespace Tollbeam::Cards {

namespace {
// A few bytes past what a view reads, so a block still sees that text was left out.
constexpr std::size_t kSlack = 8;
// The longest id the bridge accepts as a file name; session ids are such names.
constexpr std::size_t kLongestId = 128;

// Leaves `text` alone when it is at most `bytes` bytes; otherwise keeps its
// first `bytes` bytes (less, to end on a whole character) followed by the mark,
// in a new string, so the long one's memory goes. True when it cut.
bool cut(std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return false;
    text = utf8Prefix(text, bytes) + RequestShape::mark;
    return true;
}
// Cuts the detail and then the fields, in the order the card shows them, to
// `bytes` together, with the mark where the cut falls; fields past it go.
void cutInOrder(RozuVadi::Bridge::Request& r, std::size_t bytes) {
    std::size_t room = bytes;
    bool cutShort = false;
    if (r.detail) {
        cutShort = cut(*r.detail, room);
        room -= std::min(room, r.detail->size());
    }
    std::size_t kept = 0;
    for (; kept < r.inputFields.size() && !cutShort; ++kept) {
        auto& f = r.inputFields[kept];
        cutShort = cut(f.key, room);
        room -= std::min(room, f.key.size());
        cutShort = cut(f.text, room) || cutShort;
        room -= std::min(room, f.text.size());
    }
    r.inputFields.resize(kept);
}
}  // namespace

std::size_t titleBytes() { return blockTextReach(2) + kSlack; }
std::size_t lineBytes() { return blockTextReach(1) + kSlack; }
std::size_t questionBytes() { return blockTextReach(0) + kSlack; }

std::shared_ptr<const RequestShape::WholeDetail> shapeForViews(RozuVadi::Bridge::Request& r) {
    const std::size_t line = lineBytes();
    cut(r.agent, line);
    if (r.sessionId && r.sessionId->size() > kLongestId) r.sessionId.reset();
    cut(r.title, titleBytes());
    if (r.toolName) cut(*r.toolName, line);
    if (r.cwd && r.cwd->size() > line) {
        // Views show only the folder's name; a path this long is no process's
        // working folder, so it matches none either way.
        std::string_view path = *r.cwd;
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        const auto slash = path.rfind('/');
        std::string name(slash == std::string_view::npos ? path.substr(0, line + 1) : path.substr(slash + 1, line + 1));
        cut(name, line);
        r.cwd = std::string(RequestShape::mark) + "/" + name;
    }
    const std::size_t detailSize = r.detail ? r.detail->size() : 0;
    std::shared_ptr<RequestShape::WholeDetail> whole;
    if (!r.inputFields.empty()) {
        // The detail and the fields below it as the card shows them; kept
        // whole when the card's copy has to be cut.
        RequestShape::DetailText composed = RequestShape::composeDetail(r);
        const std::size_t keep = blockTextReach(6) + kSlack;
        if (composed.text.size() > keep) {
            whole = std::make_shared<RequestShape::WholeDetail>();
            whole->characters = RozuVadi::Text::characterCount(composed.text);
            whole->text = std::move(composed.text);
            whole->labels = std::move(composed.labels);
            cutInOrder(r, keep);
        }
    } else if (r.detail && detailSize > 0) {
        // Kept whole for a card to show before it is answered; the copy the
        // views pass around stays small.
        std::string original = *r.detail;
        trimForCards(r);
        if (r.detail->size() < detailSize) {
            whole = std::make_shared<RequestShape::WholeDetail>();
            whole->characters = RozuVadi::Text::characterCount(original);
            whole->text = std::move(original);
            *r.detail += RequestShape::mark;
        }
    }
    // Only a detail made mostly of marks the finished line drops is still long here.
    if (r.detail) cut(*r.detail, detailBytes);

    bool answersCut = false;
    std::size_t total = 0;
    for (std::size_t i = 0; i < r.questions.size(); ++i) {
        if (total > questionsBytes) {
            r.questions.resize(i);
            answersCut = true;
            break;
        }
        RozuVadi::Bridge::Question& q = r.questions[i];
        answersCut = cut(q.question, questionBytes()) || answersCut;
        if (q.header) cut(*q.header, line);
        total += q.question.size();
        for (std::size_t k = 0; k < q.options.size(); ++k) {
            if (total > questionsBytes) {
                q.options.resize(k);
                answersCut = true;
                break;
            }
            answersCut = cut(q.options[k], line) || answersCut;
            total += q.options[k].size();
        }
    }
    RequestShape::noteAnswerTexts(r.id, answersCut);
    RequestShape::noteWholeDetail(r.id, whole);
    return whole;
}

InboxReader shapedInbox() {
    // The whole details of the records this reader lists, held while it lists them.
    using Held = std::map<std::string, std::shared_ptr<const RequestShape::WholeDetail>>;
    auto held = std::make_shared<Held>();
    auto cache = std::make_shared<RozuVadi::Bridge::RecordCache>([held](RozuVadi::Bridge::Request& r) {
        if (auto whole = shapeForViews(r)) (*held)[r.id] = std::move(whole);
        else held->erase(r.id);
    });
    return [cache, held](RozuVadi::Time now) {
        auto list = RozuVadi::Bridge::pending(now, RozuVadi::Bridge::root(), cache.get());
        std::set<std::string_view> listed;
        for (const auto& r : list) listed.insert(r.id);
        for (auto it = held->begin(); it != held->end();) it = listed.count(it->first) ? std::next(it) : held->erase(it);
        return list;
    };
}

}  // namespace Tollbeam::Cards
