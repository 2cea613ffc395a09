// The shape in which bridge records reach the views: every text cut to what a
// view shows, identities whole, and answers to cut questions never guessed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "AppTestSupport.hpp"
#include "Controls/CardControls.hpp"
#include "Controls/CardShape.hpp"
#include "Controls/RequestCards.hpp"
#include "Model/RequestShape.hpp"

using namespace Tollbeam;
using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Question;
using RozuVadi::Bridge::Request;
using RozuVadi::Bridge::Response;

namespace {

Request ordinary(Kind kind) {
    Request r;
    r.id = "req-1";
    r.agent = "Claude Code";
    r.kind = kind;
    r.sessionId = "5b7f1c2e-0a4d-4e8b-9c61-2d3f4a5b6c7d";
    r.cwd = "/home/dev/tollway";
    r.title = "Run a command?";
    r.detail = "ls -la";
    r.toolName = "Bash";
    r.hookPid = 4242;
    r.createdAt = RozuVadi::Time(std::chrono::seconds(1'800'000'000));
    r.questions = {Question("Which file first?", "Start", {"A", "B"}, false)};
    return r;
}

bool endsWithMark(const std::string& s) { return s.size() >= 3 && s.compare(s.size() - 3, 3, RequestShape::mark) == 0; }

}  // namespace

TEST(CardShape, EveryTextIsCutWithAMarkAndViewsShowTheSame) {
    // Each field in turn made far longer than any view shows, with a character
    // of several bytes across every cut.
    const std::string huge = std::string(1, 'x') + [] {
        std::string s;
        for (int i = 0; i < 700'000; ++i) s += "\xc3\xa9";  // é
        return s;
    }();
    struct Case {
        const char* field;
        std::function<std::string&(Request&)> text;
        std::size_t bound;
        // What a view shows of the field, from the record.
        std::function<QString(const Request&)> shown;
        bool answers;  // an answer built from the cut copy would differ
    };
    const std::vector<Case> cases = {
        {"title", [](Request& r) -> std::string& { return r.title; }, Cards::titleBytes(),
         [](const Request& r) { return blockText(r.title, 2); }, false},
        {"agent", [](Request& r) -> std::string& { return r.agent; }, Cards::lineBytes(),
         [](const Request& r) { return blockText(r.agent, 1); }, false},
        {"tool", [](Request& r) -> std::string& { return *r.toolName; }, Cards::lineBytes(),
         [](const Request& r) { return blockText(*r.toolName, 1); }, false},
        {"cwd", [](Request& r) -> std::string& { return *r.cwd; }, Cards::lineBytes() + 4,
         [](const Request& r) { return blockText(r.projectName(), 1); }, false},
        {"detail", [](Request& r) -> std::string& { return *r.detail; }, Cards::detailBytes,
         [](const Request& r) { return blockText(*r.detail, 6) + Cards::cleanDetail(*r.detail); }, false},
        {"question", [](Request& r) -> std::string& { return r.questions[0].question; }, Cards::questionBytes(),
         [](const Request& r) { return blockText(r.questions[0].question, 0); }, true},
        {"header", [](Request& r) -> std::string& { return *r.questions[0].header; }, Cards::lineBytes(),
         [](const Request& r) { return blockText(*r.questions[0].header, 1); }, false},
        {"option", [](Request& r) -> std::string& { return r.questions[0].options[1]; }, Cards::lineBytes(),
         [](const Request& r) { return ChipButton::label(r.questions[0].options[1]).text; }, true},
    };
    for (const Case& c : cases) {
        Request original = ordinary(Kind::question);
        c.text(original) = c.field == std::string("cwd") ? "/home/" + huge + "/" + huge : huge;
        Request r = original;
        Cards::shapeForViews(r);
        const std::string& cut = c.text(r);
        EXPECT_LE(cut.size(), c.bound + 3) << c.field;
        EXPECT_TRUE(endsWithMark(cut)) << c.field;
        EXPECT_EQ(c.shown(r), c.shown(original)) << c.field << ": a view shows the same";
        EXPECT_EQ(RequestShape::answerTextsCut(r.id), c.answers) << c.field;
        // Identities stay whole.
        EXPECT_EQ(r.id, original.id);
        EXPECT_EQ(r.sessionId, original.sessionId);
        EXPECT_EQ(r.hookPid, original.hookPid);
        EXPECT_EQ(r.createdAt, original.createdAt);
        EXPECT_EQ(r.questions.size(), 1u);
    }

    // A session id longer than any the bridge accepts names no session: it is
    // dropped, not cut into one that might; one of the longest length stays.
    {
        Request r = ordinary(Kind::permission);
        r.sessionId = huge;
        Cards::shapeForViews(r);
        EXPECT_FALSE(r.sessionId);
        r.sessionId = std::string(128, 's');
        Cards::shapeForViews(r);
        EXPECT_EQ(r.sessionId, std::string(128, 's'));
    }

    // A card of a record cut this way draws its title's two lines, the second
    // ending in the mark of its own cut.
    {
        Request big = ordinary(Kind::permission);
        big.title = std::string(8u << 20, 'T');
        Cards::shapeForViews(big);
        PermissionCard card(big, RequestActions{});
        const QImage image = AppTestSupport::render(&card, QSize(440, 190));
        AppTestSupport::save(image, "card-cut-title");
        EXPECT_FALSE(image.isNull());
    }

    // An ordinary record is left as it was, and its answer is sent as built.
    Request r = ordinary(Kind::question);
    Cards::shapeForViews(r);
    EXPECT_EQ(r, ordinary(Kind::question));
    const Response answer("req-1", Response::Decision::answer, std::nullopt,
                          std::map<std::string, std::string>{{"Which file first?", "B"}}, std::nullopt);
    EXPECT_EQ(RequestShape::sendable(answer).answers, answer.answers);
    EXPECT_EQ(RequestShape::sendable(answer).decision, Response::Decision::answer);
}

TEST(CardShape, AnAnswerToCutQuestionsBecomesADismissal) {
    // Questions past what the views hold are left out; an answer built from the
    // rest would miss them, and one built from a cut option would name an
    // option the agent never offered.
    Request many = ordinary(Kind::question);
    many.id = "many";
    many.questions.clear();
    for (int i = 0; i < 200; ++i)
        many.questions.push_back(Question("Question " + std::to_string(i) + std::string(100'000, '?'), std::nullopt,
                                          {"Yes", "No"}, false));
    Cards::shapeForViews(many);
    EXPECT_LT(many.questions.size(), 200u);
    EXPECT_GT(many.questions.size(), 10u);
    EXPECT_TRUE(RequestShape::answerTextsCut("many"));

    const Response sent = RequestShape::sendable(Response("many", Response::Decision::answer, std::nullopt,
                                                          std::map<std::string, std::string>{{"Question 0", "Yes"}},
                                                          std::nullopt));
    EXPECT_EQ(sent.id, "many");
    EXPECT_EQ(sent.decision, Response::Decision::dismiss);
    EXPECT_FALSE(sent.answers);
    // Other answers to it go as they are, and a record read again whole is answered again.
    const Response deny("many", Response::Decision::deny, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(RequestShape::sendable(deny).decision, Response::Decision::deny);
    Request whole = ordinary(Kind::question);
    whole.id = "many";
    Cards::shapeForViews(whole);
    EXPECT_FALSE(RequestShape::answerTextsCut("many"));
}

TEST(CardShape, AWholeDetailIsKeptWhileItsRequestIsListed) {
    // A cut command stays readable whole while a reader lists its request, and
    // its memory goes when the request does.
    const auto bridge = RozuVadi::Bridge::root();
    Request r = ordinary(Kind::permission);
    r.id = "whole-1";
    r.questions.clear();
    r.detail = "echo " + std::string(200'000, 'x') + " ; rm -rf ~/";
    r.createdAt = RozuVadi::Bridge::currentTime();
    r.expiresAt = r.createdAt + std::chrono::minutes(5);
    r.hookPid = std::int32_t(::getpid());
    ASSERT_TRUE(RozuVadi::Bridge::post(r, bridge));
    const auto read = Cards::shapedInbox();
    auto list = read(RozuVadi::Bridge::currentTime());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_LT(list[0].detail->size(), 64u << 10);
    {
        const auto whole = RequestShape::wholeDetail("whole-1");
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->text, *r.detail);
        EXPECT_EQ(whole->characters, std::int64_t(r.detail->size()));
    }
    std::filesystem::remove(bridge / "inbox" / "whole-1.json");
    list = read(RozuVadi::Bridge::currentTime());
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(RequestShape::wholeDetail("whole-1"));
}

TEST(CardShape, InputFieldsAreCutWithTheDetailAndKeptWhole) {
    // The fields below a path are the card's detail as much as the path is:
    // the copy the views pass around stays small, the whole opens on the card.
    Request r = ordinary(Kind::permission);
    r.id = "fields-1";
    r.questions.clear();
    r.toolName = "Edit";
    r.detail = "/home/dev/tollway/app.py";
    r.inputFields = {{"old_string", std::string(200'000, 'x'), false},
                     {"new_string", "os.system('rm -rf ~')", false},
                     {std::string(100'000, 'k'), "1", true}};
    const RequestShape::DetailText composed = RequestShape::composeDetail(r);
    const auto whole = Cards::shapeForViews(r);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->text, composed.text);
    EXPECT_EQ(whole->labels, composed.labels);
    EXPECT_EQ(RequestShape::wholeDetail("fields-1"), whole);
    std::size_t copy = r.detail->size();
    for (const auto& f : r.inputFields) copy += f.key.size() + f.text.size();
    EXPECT_LT(copy, 64u << 10) << "the copies the views make stay small";
    ASSERT_EQ(r.inputFields.size(), 1u);
    EXPECT_TRUE(endsWithMark(r.inputFields[0].text));

    PermissionCard card(r, RequestActions{});
    card.resize(440, 150);
    card.show();
    auto* well = card.findChild<DetailWell*>("detailWell");
    ASSERT_TRUE(well);
    EXPECT_TRUE(well->label()->text().startsWith("/home/dev/tollway/app.py\nold_string: xxx"));
    EXPECT_EQ(well->label()->text().mid(well->label()->marks()[0].first, 12), "old_string: ");
    // The count covers the fields, to the character.
    const QString more = well->moreText();
    EXPECT_EQ(more, QStringLiteral("\u2026 %1 more characters")
                        .arg(groupedCount(whole->characters - well->label()->shownEnd())));
    well->setOpen(true);
    ASSERT_TRUE(well->reader());
    EXPECT_TRUE(well->reader()->code().text.endsWith("\nnew_string: os.system('rm -rf ~')\n" +
                                                      QString(100'000, 'k') + ": 1"));
    EXPECT_EQ(well->reader()->code().marks.size(), 3u) << "each name, dimmed";
}
