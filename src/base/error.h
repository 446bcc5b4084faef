// Errors as values. An Error carries its full text, an optional kind tag, an
// optional typed payload and the error it wraps, so callers can test for a kind
// or read a payload under any number of "prefix: " layers.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace moxel {

// A kind is identified by the address of an `inline constexpr ErrorKind` that the
// owning component declares; adding one needs no change here.
struct ErrorKind {
  const char* name;
};

inline constexpr ErrorKind kCancelled{"cancelled"};
inline constexpr ErrorKind kDeadlineExceeded{"deadline exceeded"};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const ErrorKind& kind, std::string text) : text_(std::move(text)), kind_(&kind) {}

  // An error that carries a typed value, read back with As<T>.
  template <class T>
  static Error WithPayload(T payload, std::string text, const ErrorKind* kind = nullptr) {
    Error e(std::move(text));
    e.kind_ = kind;
    e.payload_ = std::move(payload);
    return e;
  }

  const std::string& Text() const { return text_; }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  const std::any& Payload() const { return payload_; }

 private:
  friend Error Wrap(const Error& cause, std::string_view prefix);
  friend Error WrapText(const Error& cause, std::string text);
  // As WrapText, with a kind of its own on the outer layer (a component's "this
  // result is partial" around the failure that made it so).
  Error WrapKind(const Error& cause, const ErrorKind& kind, std::string text);
  friend Error WrapKind(const Error& cause, const ErrorKind& kind, std::string text);

  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::any payload_;
  std::shared_ptr<const Error> cause_;
};

// "prefix: <cause text>", keeping the cause reachable.
Error Wrap(const Error& cause, std::string_view prefix);
// A text of the caller's own making that still keeps the cause reachable; used
// where the cause's text is not at the end ("%w: %s").
Error WrapText(const Error& cause, std::string text);
// As WrapText, with a kind of its own on the outer layer (a component's "this
// result is partial" around the failure that made it so).
Error WrapKind(const Error& cause, const ErrorKind& kind, std::string text);

// True when the error or any error it wraps has this kind.
bool IsKind(const Error& err, const ErrorKind& kind);

// The first payload of type T found along the cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = std::any_cast<T>(&e->Payload())) return p;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}
// Wraps the error of a failed result: `return FailWrap(r, "open sqlite");`.
template <class T>
std::unexpected<Error> FailWrap(const Result<T>& failed, std::string_view prefix) {
  return std::unexpected<Error>(Wrap(failed.error(), prefix));
}
inline std::unexpected<Error> FailWrap(const Error& cause, std::string_view prefix) {
  return std::unexpected<Error>(Wrap(cause, prefix));
}

}  // namespace moxel
