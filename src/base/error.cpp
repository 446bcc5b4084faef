/*
 * Each wrap copies its cause into a new shared Error and links it there, so the caller's error
 * stays untouched; IsKind then walks these links from the outermost layer inward, comparing kinds
 * by address.
 */
#include "base/error.h"

namespace moxel {

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WrapText(cause, std::move(text));
}

Error WrapText(const Error& cause, std::string text) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error WrapKind(const Error& cause, const ErrorKind& kind, std::string text) {
  Error e = WrapText(cause, std::move(text));
  e.kind_ = &kind;
  return e;
}

bool IsKind(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kind) return true;
  }
  return false;
}

}  // namespace moxel
