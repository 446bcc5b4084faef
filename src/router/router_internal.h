// The router's tables and internal steps, exposed for its own tests only.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace moxel::router {

// What a rule predicate sees: the lower-cased name and link, and the name's extension.
struct RuleInput {
  std::string_view name;
  std::string_view link;
  std::string_view extension;
};

using Condition = bool (*)(const RuleInput&);

// "Extension in the list" and/or an extra condition; both must hold when both are given.
struct Matcher {
  std::span<const std::string_view> extensions;
  Condition condition = nullptr;

  bool operator()(const RuleInput& in) const;
};

// A rule with an empty category takes its answer from the system-name table instead.
struct Rule {
  int Priority;
  Matcher MatchFunc;
  std::string_view Category;
};

struct KeyCategory {
  std::string_view key;
  std::string_view category;
};

struct FolderKeys {
  std::string_view category;
  std::span<const std::string_view> keys;
};

struct Rename {
  std::string_view from;
  std::string_view to;
};

// The tables in the order they are written down.
std::span<const Rule> RuleTable();
std::span<const std::string_view> EmulatorWords();
std::span<const KeyCategory> SystemNames();
std::span<const KeyCategory> LinkKeywords();
std::span<const FolderKeys> FolderKeyTable();
std::span<const Rename> EsdeRenames();

std::string applyRules(std::string_view name, std::string_view link);
std::string guessFromURL(std::string_view link);
std::string systemFolderCategory(std::string_view link);
std::string folderKey(std::string_view name);
bool layoutESDE();

}  // namespace moxel::router
