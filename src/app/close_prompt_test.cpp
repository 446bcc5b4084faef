/*
 * Tests the close decision with a fake dialog in place of a real one. FakeDialog returns a preset
 * answer and keeps the prompts it receives, so a test can check both the decision and whether, and
 * with what, the user was asked.
 */
#include "app/close_prompt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace moxel::app {
namespace {

// Answers with a fixed result and records every prompt it was shown.
struct FakeDialog {
  Result<std::string> answer;
  std::vector<ClosePrompt> shown = {};

  AskFn Fn() {
    // Captures the fake by pointer, so the FakeDialog must outlive the function returned here.
    return [this](const ClosePrompt& prompt) {
      shown.push_back(prompt);
      return answer;
    };
  }
};

TEST(ClosePromptTest, NoActiveDownloadClosesWithoutAsking) {
  // This answer would keep the window open, so kAllow below can only come from the path that skips
  // the dialog.
  FakeDialog dialog{.answer = std::string(kKeepButton)};
  EXPECT_EQ(DecideClose(0, dialog.Fn()), CloseDecision::kAllow);
  EXPECT_TRUE(dialog.shown.empty());
}

TEST(ClosePromptTest, ShowsTheQuestionWithTheCount) {
  FakeDialog dialog{.answer = std::string(kKeepButton)};
  DecideClose(2, dialog.Fn());

  // Ends the test when nothing was recorded, because shown[0] would then be out of range.
  ASSERT_EQ(dialog.shown.size(), 1u);
  const ClosePrompt& p = dialog.shown[0];
  EXPECT_EQ(p.title, "Fechar o Moxel Downloader?");
  EXPECT_EQ(p.message,
            "Há 2 download(s) em andamento. Se fechar agora, eles param e continuam de onde "
            "pararam quando você abrir o Moxel Downloader de novo.\n\nFechar mesmo assim?");
  EXPECT_EQ(p.buttons, (std::vector<std::string>{"Fechar", "Continuar baixando"}));
  EXPECT_EQ(p.default_button, "Continuar baixando");
  EXPECT_EQ(p.cancel_button, "Continuar baixando");
}

TEST(ClosePromptTest, AnswerDecides) {
  struct Case {
    const char* label;
    Result<std::string> answer;
    CloseDecision want;
  } cases[] = {
      {"Fechar", std::string("Fechar"), CloseDecision::kAllow},
      {"fechar", std::string("fechar"), CloseDecision::kAllow},
      {"yes", std::string("yes"), CloseDecision::kAllow},
      {"YES", std::string("YES"), CloseDecision::kAllow},
      {"Continuar baixando", std::string("Continuar baixando"), CloseDecision::kPrevent},
      {"empty", std::string(""), CloseDecision::kPrevent},
      {"Fechar with a trailing space", std::string("Fechar "), CloseDecision::kPrevent},
      {"No", std::string("No"), CloseDecision::kPrevent},
      {"dialog error", Fail("no display"), CloseDecision::kPrevent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDialog dialog{.answer = c.answer};
    // One active download is the smallest count that brings up the question.
    EXPECT_EQ(DecideClose(1, dialog.Fn()), c.want);
    // Every row asks exactly once; an unrecognised answer or an error does not lead to a second
    // dialog.
    EXPECT_EQ(dialog.shown.size(), 1u);
  }
}

}  // namespace
}  // namespace moxel::app
