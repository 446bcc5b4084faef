#include "secretstore/libsecret_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <string.h>

#include <condition_variable>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <utility>

namespace moxel::secretstore {

namespace {

constexpr char kKeyAttribute[] = "key";

struct GErrorFree {
  void operator()(GError* err) const { g_error_free(err); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(void* obj) const { g_object_unref(obj); }
};
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

// secret_password_free wipes the secret before releasing it.
struct PasswordFree {
  void operator()(gchar* password) const { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// A copy of a secret that is wiped when it goes away, so the value does not
// linger in freed heap memory.
class WipedString {
 public:
  explicit WipedString(std::string_view text) : text_(text) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { explicit_bzero(text_.data(), text_.size()); }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

// Attribute values travel as D-Bus strings: valid UTF-8 without NUL bytes.
// The key itself is kept out of the message, since its bytes are broken.
Status CheckKey(std::string_view key) {
  if (key.find('\0') != std::string_view::npos ||
      !g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) {
    return Fail("secret store: the key must be UTF-8 text without NUL bytes");
  }
  return {};
}

}  // namespace

// Calls into libsecret are serialised by LibsecretStore::mu_, so at most one
// call is armed at a time and a single watchdog thread is enough to bound it.
struct LibsecretStore::Impl {
  Impl(std::string name, std::chrono::milliseconds call_timeout)
      : schema_name(std::move(name)), timeout(call_timeout) {
    schema.name = schema_name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    watchdog = std::jthread([this](std::stop_token stop) { Watch(stop); });
  }

  // One bounded libsecret call: owns its cancellable and keeps the watchdog
  // armed for as long as the call runs.
  class Call {
   public:
    explicit Call(Impl& impl) : impl_(impl), cancellable_(g_cancellable_new()) {
      impl_.Arm(cancellable_.get());
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { impl_.Disarm(); }

    GCancellable* cancellable() const { return cancellable_.get(); }

   private:
    Impl& impl_;
    CancellablePtr cancellable_;
  };

  // Borrows `key`; the table must not outlive it.
  HashTablePtr Attributes(const std::string& key) const {
    HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>(kKeyAttribute),
                        const_cast<char*>(key.c_str()));
    return table;
  }

  // Starts the clock for one call; `cancellable` is cancelled when the call
  // has not finished by the deadline.
  void Arm(GCancellable* cancellable) {
    std::lock_guard lock(wd_mu);
    ++generation;
    armed = cancellable;
    deadline = std::chrono::steady_clock::now() + timeout;
    wd_cv.notify_all();
  }

  void Disarm() {
    std::lock_guard lock(wd_mu);
    ++generation;
    armed = nullptr;
    wd_cv.notify_all();
  }

  void Watch(std::stop_token stop) {
    std::unique_lock lock(wd_mu);
    while (true) {
      if (!wd_cv.wait(lock, stop, [&] { return armed != nullptr; })) return;
      const uint64_t call = generation;
      const auto until = deadline;
      if (wd_cv.wait_until(lock, stop, until, [&] { return generation != call; })) continue;
      if (stop.stop_requested()) return;
      // Keep the cancellable alive while cancelling without our lock held: the
      // calling thread may be finishing and waiting in Disarm.
      GCancellable* target = G_CANCELLABLE(g_object_ref(armed));
      armed = nullptr;
      lock.unlock();
      g_cancellable_cancel(target);
      g_object_unref(target);
      lock.lock();
    }
  }

  // The error of a failed call. A call cut short by the watchdog says so in
  // its own words: GLib's text would only say "Operation was cancelled".
  Error CallError(GCancellable* cancellable, const GError* err) const {
    if (g_cancellable_is_cancelled(cancellable)) {
      return Error(kDeadlineExceeded,
                   fmt::format("secret store: no answer within {} ms (the keyring may be "
                               "locked and waiting for an unlock prompt)",
                               timeout.count()));
    }
    return Error(fmt::format("secret store: {}", err != nullptr && err->message != nullptr
                                                     ? err->message
                                                     : "unknown failure"));
  }

  const std::string schema_name;
  SecretSchema schema{};
  const std::chrono::milliseconds timeout;

  std::mutex wd_mu;
  std::condition_variable_any wd_cv;
  GCancellable* armed = nullptr;                   // guarded by wd_mu
  uint64_t generation = 0;                         // guarded by wd_mu
  std::chrono::steady_clock::time_point deadline;  // guarded by wd_mu
  std::jthread watchdog;                           // last: stopped before the rest goes
};

LibsecretStore::LibsecretStore(std::string schema_name, std::chrono::milliseconds call_timeout)
    : impl_(std::make_unique<Impl>(std::move(schema_name), call_timeout)) {}

LibsecretStore::~LibsecretStore() = default;

Status LibsecretStore::Store(std::string_view key, std::string_view value) {
  if (auto ok = CheckKey(key); !ok) return ok;
  // The text interface measures the secret with strlen, so a NUL byte would
  // cut it short without a word. The message must not quote the value.
  if (value.find('\0') != std::string_view::npos) {
    return Fail("secret store: the value holds a NUL byte");
  }
  const std::string key_text(key);
  const std::string label = fmt::format("Moxel Downloader: {}", key_text);
  const WipedString secret(value);

  std::lock_guard lock(mu_);
  HashTablePtr attributes = impl_->Attributes(key_text);
  Impl::Call call(*impl_);
  GError* raw_err = nullptr;
  const gboolean stored =
      secret_password_storev_sync(&impl_->schema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), secret.c_str(), call.cancellable(), &raw_err);
  const GErrorPtr err(raw_err);
  if (!stored) return std::unexpected(impl_->CallError(call.cancellable(), err.get()));
  return {};
}

Result<std::optional<std::string>> LibsecretStore::Lookup(std::string_view key) {
  if (auto ok = CheckKey(key); !ok) return std::unexpected(ok.error());
  const std::string key_text(key);

  std::lock_guard lock(mu_);
  HashTablePtr attributes = impl_->Attributes(key_text);
  Impl::Call call(*impl_);
  GError* raw_err = nullptr;
  const PasswordPtr password(
      secret_password_lookupv_sync(&impl_->schema, attributes.get(), call.cancellable(), &raw_err));
  const GErrorPtr err(raw_err);
  if (err != nullptr) return std::unexpected(impl_->CallError(call.cancellable(), err.get()));
  if (password == nullptr) return std::nullopt;
  return std::optional<std::string>(std::in_place, password.get());
}

Status LibsecretStore::Delete(std::string_view key) {
  if (auto ok = CheckKey(key); !ok) return ok;
  const std::string key_text(key);

  std::lock_guard lock(mu_);
  HashTablePtr attributes = impl_->Attributes(key_text);
  Impl::Call call(*impl_);
  GError* raw_err = nullptr;
  // FALSE without an error only means there was nothing to delete.
  secret_password_clearv_sync(&impl_->schema, attributes.get(), call.cancellable(), &raw_err);
  const GErrorPtr err(raw_err);
  if (err != nullptr) return std::unexpected(impl_->CallError(call.cancellable(), err.get()));
  return {};
}

}  // namespace moxel::secretstore
