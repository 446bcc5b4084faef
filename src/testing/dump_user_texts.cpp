// moxel-user-texts: prints the server's list of user-facing texts (base/user_texts.inc) as JSON,
// [{"name", "kind", "text"}, ...], for the page tests that check the English dictionary covers
// every one of them.
#include <cstdio>

#include "base/json.h"
#include "base/user_texts.h"

namespace {

const char* KindName(moxel::texts::TextKind kind) {
  switch (kind) {
    case moxel::texts::TextKind::kText:
      return "text";
    case moxel::texts::TextKind::kFormat:
      return "format";
    case moxel::texts::TextKind::kPrefix:
      return "prefix";
  }
  return "text";
}

}  // namespace

int main() {
  moxel::OrderedJson out = moxel::OrderedJson::array();
  for (const moxel::texts::UserText& entry : moxel::texts::AllUserTexts()) {
    out.push_back({{"name", entry.name}, {"kind", KindName(entry.kind)}, {"text", entry.text}});
  }
  std::puts(out.dump(2).c_str());
  return 0;
}
