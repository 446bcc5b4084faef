// The Portuguese texts the server sends that the page shows to people: error replies, a row's
// error message, the texts of events and the sentences of replies the page prints. They live in
// one list (user_texts.inc) so the page's dictionary can be checked against every one of them;
// call sites use the constants below. English technical texts and log lines are not in it.
#pragma once

#include <span>
#include <string_view>

namespace moxel::texts {

enum class TextKind {
  kText,    // shown as it is
  kFormat,  // a libfmt format: its {} are filled in
  kPrefix,  // the prefix of a wrapped error, shown as "prefix: cause"
};

struct UserText {
  std::string_view name;
  TextKind kind;
  std::string_view text;
};

#define MOXEL_TEXT(name, text) inline constexpr std::string_view name{text};
#define MOXEL_FORMAT(name, text) inline constexpr std::string_view name{text};
#define MOXEL_PREFIX(name, text) inline constexpr std::string_view name{text};
#include "base/user_texts.inc"
#undef MOXEL_TEXT
#undef MOXEL_FORMAT
#undef MOXEL_PREFIX

// Every entry of the list, in its order.
inline std::span<const UserText> AllUserTexts() {
  static constexpr UserText kAll[] = {
#define MOXEL_TEXT(name, text) {#name, TextKind::kText, text},
#define MOXEL_FORMAT(name, text) {#name, TextKind::kFormat, text},
#define MOXEL_PREFIX(name, text) {#name, TextKind::kPrefix, text},
#include "base/user_texts.inc"
#undef MOXEL_TEXT
#undef MOXEL_FORMAT
#undef MOXEL_PREFIX
  };
  return kAll;
}

}  // namespace moxel::texts
