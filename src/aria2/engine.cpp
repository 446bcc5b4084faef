/*
 * Tells finished job states from the rest and renders request headers as one option text.
 */
#include "aria2/engine.h"

namespace moxel::aria2 {

bool IsFinishedState(std::string_view state) {
  return state == kStateComplete || state == kStateError || state == kStateRemoved;
}

std::string FormatHeaderOption(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    // The separator goes before each later header, so skipped ones leave no blank line.
    if (!out.empty()) out += '\n';
    out += name;
    out += ": ";
    out += value;
  }
  return out;
}

}  // namespace moxel::aria2
