/*
 * Decides whether closing the window may go ahead, asking through a caller-supplied function only
 * when downloads are active. Closing needs a clear yes: the default and cancel buttons both keep
 * the downloads, and so does everything DecideClose does not recognise.
 */
#include "app/close_prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace moxel::app {
namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The labels compared are ASCII, so a byte-wise fold needs no locale.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  // Ranges of different length are unequal, so "Fechar " with a trailing space does not match.
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace

ClosePrompt MakeClosePrompt(int64_t active) {
  return ClosePrompt{
      .title = "Fechar o Moxel Downloader?",
      .message = fmt::format(
          "Há {} download(s) em andamento. Se fechar agora, eles param e continuam de onde "
          "pararam quando você abrir o Moxel Downloader de novo.\n\nFechar mesmo assim?",
          active),
      .buttons = {kCloseButton, kKeepButton},
      .default_button = kKeepButton,
      .cancel_button = kKeepButton,
  };
}

CloseDecision DecideClose(int64_t active, const AskFn& ask) {
  if (active <= 0) return CloseDecision::kAllow;
  Result<std::string> answer = ask(MakeClosePrompt(active));
  // Checked before the dereference below, since a failed result holds no label to compare.
  if (!answer) return CloseDecision::kPrevent;
  if (SameIgnoringCase(*answer, kCloseButton) || SameIgnoringCase(*answer, "Yes")) {
    return CloseDecision::kAllow;
  }
  return CloseDecision::kPrevent;
}

}  // namespace moxel::app
