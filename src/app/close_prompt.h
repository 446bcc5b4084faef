// The question asked when the window is closed while downloads run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace moxel::app {

inline constexpr char kCloseButton[] = "Fechar";
inline constexpr char kKeepButton[] = "Continuar baixando";

// What the question dialog shows. Every label in default_button and cancel_button is one of
// `buttons`.
struct ClosePrompt {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // in the order shown
  std::string default_button;
  std::string cancel_button;
};

// The dialog for `active` running downloads.
ClosePrompt MakeClosePrompt(int64_t active);

// Shows the dialog and returns the label of the chosen button; a dismissal answers the cancel
// button's label. An error when the dialog could not be shown.
using AskFn = std::function<Result<std::string>(const ClosePrompt&)>;

enum class CloseDecision { kAllow, kPrevent };

// With no active download the window closes without asking. Otherwise it closes only when the
// answer is "Fechar" or "Yes" (the affirmative label some toolkits return), in any letter case;
// any other answer, and a dialog that failed, keeps the window open.
CloseDecision DecideClose(int64_t active, const AskFn& ask);

}  // namespace moxel::app
