// Approvals, permission grants, tool questions and MCP elicitation forms.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "harness/codex/elicitation.h"
#include "harness/codex/server_requests.h"
#include "util/json_write.h"

namespace rovedizi::harness::codex {
namespace {

namespace json = boost::json;

// A request with missing or odd parts still yields a whole sentence. Unusable elements are
// dropped, and when nothing usable remains a general phrase takes their place.
TEST(Approvals, QuestionTexts) {
  auto cmd = "item/commandExecution/requestApproval";
  EXPECT_EQ(approval_question_text(cmd, json::parse(R"({"command":["npm","test"]})")),
            "Codex wants to run `npm test`. Allow it?");
  // The number 3 is no string, so it is skipped and the two remaining words are joined by one
  // space.
  EXPECT_EQ(approval_question_text(cmd, json::parse(R"({"command":["ls",3,"-la"]})")),
            "Codex wants to run `ls -la`. Allow it?");
  EXPECT_EQ(approval_question_text(cmd, json::parse("{}")),
            "Codex wants to run a command. Allow it?");
  auto file = "item/fileChange/requestApproval";
  // The middle change has no path; it must leave no gap between the commas.
  EXPECT_EQ(approval_question_text(
                file, json::parse(R"({"changes":[{"path":"a.txt"},{"x":1},{"path":"b.txt"}]})")),
            "Codex wants to modify a.txt, b.txt. Allow it?");
  EXPECT_EQ(approval_question_text(file, json::parse("{}")),
            "Codex wants to modify files. Allow it?");
  auto perm = "item/permissions/requestApproval";
  EXPECT_EQ(
      approval_question_text(
          perm, json::parse(R"({"permissions":{"network":{"enabled":true}},"reason":"fetch"})")),
      "Codex wants network access (fetch). Allow it?");
  // The string "true" is not the boolean true, so no network access is named, and an entry that
  // only denies is nothing to ask for. With nothing left to name, the general phrase is used.
  EXPECT_EQ(
      approval_question_text(
          perm,
          json::parse(
              R"({"permissions":{"network":{"enabled":"true"},"fileSystem":{"entries":[{"access":"deny","path":{"path":"/x"}}]}}})")),
      "Codex wants additional permissions. Allow it?");
}

// Regression: a grant gave every requested entry, also those the user was never shown; and then
// it left out the request's denials, so write access to /a came without the carve-out of
// /a/secret the request itself asked for.
TEST(Approvals, GrantsWhatWasShownAndEveryDenial) {
  // The request mixes the cases to tell apart: a disabled network, a write path that is no string,
  // a usable read entry, a write entry without a path, and two denials around them.
  auto requested = json::parse(
      R"({"network":{"enabled":false},"fileSystem":{"write":["/a",7],"entries":[)"
      R"({"access":"deny","path":{"path":"/a/secret"}},{"access":"read","path":{"path":"/b"}},)"
      R"({"access":"write"},{"access":"deny","path":{"path":"/c"}}]}})");
  // Only /a and /b survive: the false network flag, the 7, the entry without a path and both
  // denials are left out.
  EXPECT_EQ(
      util::json_compact(shown_permissions(requested)),
      R"({"fileSystem":{"write":["/a"],"entries":[{"access":"read","path":{"path":"/b"}}]}})");
  // The grant is the shown set followed by the denials in the order of the request. Compact text
  // is compared, so the order of entries counts as well.
  EXPECT_EQ(util::json_compact(granted_permissions(requested)),
            R"({"fileSystem":{"write":["/a"],"entries":[{"access":"read","path":{"path":"/b"}},)"
            R"({"access":"deny","path":{"path":"/a/secret"}},)"
            R"({"access":"deny","path":{"path":"/c"}}]}})");
  // Denials alone grant nothing, and still carry over.
  EXPECT_EQ(util::json_compact(granted_permissions(json::parse(
                R"({"fileSystem":{"entries":[{"access":"deny","path":{"path":"/x"}}]}})"))),
            R"({"fileSystem":{"entries":[{"access":"deny","path":{"path":"/x"}}]}})");
}

// The whole label must match, in either letter case. Spaces are not trimmed here, unlike in the
// elicitation forms below, and a missing answer or one to another question counts as a refusal.
TEST(Approvals, OnlyAThreeLetterYesApproves) {
  auto answer = [](std::string label) {
    return std::optional(std::vector<UserInputAnswer>{{"q", {std::move(label)}}});
  };
  EXPECT_TRUE(approves(answer("YES"), "q"));
  EXPECT_TRUE(approves(answer("yes"), "q"));
  EXPECT_FALSE(approves(answer(" yes"), "q"));
  EXPECT_FALSE(approves(answer("y"), "q"));
  EXPECT_FALSE(approves(answer("yes"), "other"));
  EXPECT_FALSE(approves(std::nullopt, "q"));
}

TEST(Questions, ReadTolerantlyAndAnswerByCodexId) {
  auto params = json::parse(
      R"({"questions":[{"questionId":"color","prompt":"Pick","options":["red",{"label":"green"},{"value":"blue"},7,{"label":5,"value":"five"}],)"
      R"("multiSelect":"true","multi_select":true},{"id":"","questionId":"abc"}]})");
  auto questions = read_questions(params);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].codex_id, "color");
  EXPECT_EQ(questions[0].question.header, "Codex question");
  // The list keeps one place per option, so unreadable ones become empty strings. In the last
  // option the label is a number, and the string under "value" does not stand in for it.
  EXPECT_EQ(questions[0].question.options,
            (std::vector<std::string>{"red", "green", "blue", "", ""}));
  // The camel-case member holds a string and the snake-case one a real boolean; the question must
  // still come out as multi-select.
  EXPECT_TRUE(questions[0].question.multi_select);
  // An empty id is replaced by one made from the position, here index 1, even though "questionId"
  // holds a value.
  EXPECT_EQ(questions[1].codex_id, "q1");
  // Answers are found by the question's own id but written under the codex id. The second question
  // has no answer and still gets an empty list.
  std::vector<UserInputAnswer> answers{{questions[0].question.id, {"green"}}};
  EXPECT_EQ(util::json_compact(question_answers(questions, answers)),
            R"({"answers":{"color":{"answers":["green"]},"q1":{"answers":[]}}})");
}

TEST(Elicitation, DeclinesWhatCannotBeAsked) {
  EXPECT_FALSE(read_elicitation(json::parse(R"({"mode":"url","requestedSchema":{}})")));
  EXPECT_FALSE(read_elicitation(
      json::parse(R"({"requestedSchema":{"properties":{"o":{"type":"object"}}}})")));
  // A choice without any values could not be answered, so the whole form is refused.
  EXPECT_FALSE(read_elicitation(
      json::parse(R"({"requestedSchema":{"properties":{"s":{"type":"string","enum":[]}}}})")));
}

TEST(Elicitation, ConfirmationAndTypedFields) {
  // A schema without properties is not refused: it becomes one question that asks for consent
  // alone.
  auto confirm = read_elicitation(json::parse(R"({"requestedSchema":{}})"));
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->questions[0].question, "MCP server asks to continue. Accept?");
  EXPECT_EQ(confirm->questions[0].header, "MCP server asks");
  std::vector<UserInputAnswer> accept{{confirm->questions[0].id, {"ACCEPT"}}};
  EXPECT_EQ(util::json_compact(elicitation_result(*confirm, accept)),
            R"({"action":"accept","content":{}})");

  auto form = read_elicitation(json::parse(
      R"({"serverName":"srv","requestedSchema":{"required":["size"],"properties":{)"
      R"("age":{"type":"integer","default":30},)"
      R"("size":{"type":"string","enum":["s","m"],"enumNames":["Small","Medium"]},)"
      R"("tags":{"type":"array","items":{"anyOf":[{"const":"a","title":"A"},{"const":"b"}]}},)"
      R"("flag":{"type":"boolean"}}}})"));
  ASSERT_TRUE(form);
  ASSERT_EQ(form->questions.size(), 4u);
  EXPECT_EQ(form->questions[0].prefill, "30");
  EXPECT_EQ(form->questions[1].options, (std::vector<std::string>{"Small", "Medium"}));
  EXPECT_TRUE(form->questions[2].multi_select);
  auto ids = [&](int i) { return form->questions[i].id; };
  // The blank age falls back to its default 30, " Medium " is trimmed and mapped to its value "m",
  // "A" is mapped to "a", and "b" has no title, so its value serves as its label.
  std::vector<UserInputAnswer> answers{
      {ids(0), {" "}}, {ids(1), {" Medium "}}, {ids(2), {"A", "b"}}, {ids(3), {"YES"}}};
  EXPECT_EQ(util::json_compact(elicitation_result(*form, answers)),
            R"({"action":"accept","content":{"age":30,"size":"m","tags":["a","b"],"flag":true}})");
  // Choice labels are compared with their letter case, so "medium" matches nothing, and one bad
  // field declines the whole form.
  answers[1].labels = {"medium"};
  EXPECT_EQ(util::json_compact(elicitation_result(*form, answers)), R"({"action":"decline"})");
  answers[1].labels = {"Small"};
  // The size is made valid again first, so the decline can come only from 3.5 not being an
  // integer.
  answers[0].labels = {"3.5"};
  EXPECT_EQ(util::json_compact(elicitation_result(*form, answers)), R"({"action":"decline"})");
  answers[0].labels = {"-7"};
  EXPECT_EQ(elicitation_result(*form, answers).at("content").at("age"), -7);
  answers[0].labels = {"+7"};
  EXPECT_EQ(elicitation_result(*form, answers).at("content").at("age"), 7);
  // One sign at most, and nothing but digits after it.
  for (const char* label : {"+-7", "-+7", "--7", "+", "7a"}) {
    answers[0].labels = {label};
    EXPECT_EQ(util::json_compact(elicitation_result(*form, answers)), R"({"action":"decline"})")
        << label;
  }
}

}  // namespace
}  // namespace rovedizi::harness::codex
