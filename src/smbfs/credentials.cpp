/*
 * Keeps the login of each host in two halves: user and domain in a JSON file, the password in the
 * secret store, both under the host in lower case. Older files may still hold passwords; lookups
 * can read them there, while saving and migrating move them into the store. Saving, looking up and
 * migrating hold one mutex while they read the file and use the store. Until a file is set, saving
 * fails and lookups find nothing.
 */
#include "smbfs/credentials.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/user_texts.h"

namespace moxel::smbfs {
namespace {

// Only a missing file is an empty one: reading anything else as empty would make the next save
// write a file holding one host and lose every other.
Result<Json> ReadDocument(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) {
    const ErrnoCode* code = As<ErrnoCode>(text.error());
    if (code != nullptr && code->value == ENOENT) return Json::object();
    return std::unexpected(WrapText(
        text.error(), fmt::format("{}: {}", texts::kCredenciaisIlegiveis, text.error().Text())));
  }
  auto doc = ParseJson(*text);
  if (!doc) {
    return std::unexpected(WrapText(
        doc.error(), fmt::format("{}: {}", texts::kCredenciaisIlegiveis, doc.error().Text())));
  }
  // Valid JSON such as a list is refused too, since the callers look up hosts as members of an
  // object.
  if (!doc->is_object()) return Fail(std::string(texts::kCredenciaisNaoObjeto));
  return std::move(*doc);
}

// A missing member and one of another type both give an empty string, so a damaged entry does not
// stop a lookup.
std::string StringMember(const Json& entry, std::string_view name) {
  const Json* value = Field(entry, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Stores every legacy "pass" member the store does not already hold a password for (the store's
// wins on lookup, so it must win here too) and removes the members. The hosts it failed for.
Result<std::vector<std::string>> MoveLegacyPasswords(Json& doc, secretstore::SecretStore& store) {
  // Collects each host whose member was removed, also when the store already had its password. On
  // a failure the callers drop the changed document, so the file keeps its old members and a later
  // run can repeat the move.
  std::vector<std::string> moved;
  for (auto& [host, entry] : doc.items()) {
    if (!entry.is_object() || !entry.contains("pass")) continue;
    const std::string pass = StringMember(entry, "pass");
    auto held = store.Lookup(host);
    if (!held) return std::unexpected(WrapText(held.error(), host + ": " + held.error().Text()));
    if (!*held) {
      if (auto st = store.Store(host, pass); !st) {
        return std::unexpected(WrapText(st.error(), host + ": " + st.error().Text()));
      }
    }
    // Comes after the store is known to hold a password; removing it earlier could lose the only
    // copy. It changes the entry, not the object being walked, so the loop stays valid.
    entry.erase("pass");
    moved.push_back(host);
  }
  return moved;
}

// Folder and file are open to their owner alone. For "smb.json" the temporary file is
// "smb.json.tmp".
Status WriteDocument(const std::filesystem::path& path, const Json& doc) {
  if (auto st = MakeDirs(path.parent_path(), 0700); !st) return st;
  return WriteFileAtomic(
      path, DumpJson(doc, 2) + "\n",
      AtomicWriteOptions{.mode = 0600, .temp_name = path.filename().string() + ".tmp"});
}

}  // namespace

Credentials::Credentials(secretstore::SecretStore& store) : store_(store) {}

void Credentials::SetCredentialsFile(std::filesystem::path path) {
  std::lock_guard lock(mu_);
  file_ = std::move(path);
}

Status Credentials::SaveCredential(std::string_view host, std::string_view user,
                                   std::string_view password, std::string_view domain) {
  std::lock_guard lock(mu_);
  return SaveLocked(host, user, password, domain);
}

// Expects the caller to hold the mutex, because the file is read, changed and written back as one
// step.
Status Credentials::SaveLocked(std::string_view host, std::string_view user,
                               std::string_view password, std::string_view domain) {
  if (file_.empty()) return Fail(std::string(texts::kCredenciaisNaoConfiguradas));
  auto doc = ReadDocument(file_);
  if (!doc) return std::unexpected(doc.error());
  const std::string key = LowerAscii(host);
  // The store is written first: the file never names a user whose password was not kept.
  if (!TrimSpace(user).empty()) {
    if (auto st = store_.Store(key, password); !st) return st;
    // The new entry replaces the old one whole: leaving out the domain clears a saved one, and an
    // old password member goes with it.
    Json entry = {{"user", std::string(user)}};
    if (!domain.empty()) entry["domain"] = std::string(domain);
    (*doc)[key] = std::move(entry);
  } else {
    // A user of nothing but spaces also counts as a deletion. The entry must be gone before the
    // move below, which would otherwise put its old password back into the store.
    if (auto st = store_.Delete(key); !st) return st;
    doc->erase(key);
  }
  if (auto moved = MoveLegacyPasswords(*doc, store_); !moved) return std::unexpected(moved.error());
  return WriteDocument(file_, *doc);
}

Result<std::optional<Credential>> Credentials::Lookup(std::string_view host) {
  std::lock_guard lock(mu_);
  if (file_.empty()) return std::nullopt;
  auto doc = ReadDocument(file_);
  if (!doc) return std::unexpected(doc.error());
  const std::string key = LowerAscii(host);
  auto it = doc->find(key);
  // Without an entry in the file the store is not asked, so a password alone makes no login.
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  Credential cred{.user = StringMember(*it, "user"),
                  .password = StringMember(*it, "pass"),
                  .domain = StringMember(*it, "domain")};
  auto secret = store_.Lookup(key);
  // A store that fails is reported as an error and not taken for a missing password, which would
  // turn into a login with an empty one.
  if (!secret) return std::unexpected(secret.error());
  if (*secret) cred.password = std::move(**secret);
  return cred;
}

// Only an address with a password changes what is saved. If saving fails, the caller gets the
// error and no address.
Result<std::string> Credentials::Normalize(std::string_view address) {
  auto target = Parse(address);
  if (!target) return std::unexpected(target.error());
  if (!target->Pass.empty()) {
    std::lock_guard lock(mu_);
    if (auto st = SaveLocked(target->Host, target->User, target->Pass, target->Domain); !st) {
      return std::unexpected(st.error());
    }
  }
  return target->URL();
}

Status Credentials::MigrateLegacy() {
  std::lock_guard lock(mu_);
  if (file_.empty()) return {};
  auto doc = ReadDocument(file_);
  if (!doc) return std::unexpected(doc.error());
  auto moved = MoveLegacyPasswords(*doc, store_);
  if (!moved) return std::unexpected(moved.error());
  // With nothing moved, the file is not rewritten.
  if (moved->empty()) return {};
  if (auto st = WriteDocument(file_, *doc); !st) return st;
  MOXEL_LOG("smbfs: saved passwords of {} moved into the secret store", fmt::join(*moved, ", "));
  return {};
}

// A password in the address wins outright. Otherwise the saved login is used if the address names
// no user or the same one in any case: with "ana" saved, "ANA" gets her password, while "bob"
// keeps his name and an empty password.
Result<Credential> Credentials::For(const Target& target) {
  Credential chosen{.user = target.User, .password = target.Pass, .domain = target.Domain};
  if (target.Pass.empty()) {
    auto saved = Lookup(target.Host);
    if (!saved) return std::unexpected(saved.error());
    if (*saved && (target.User.empty() || EqualsIgnoreAsciiCase(target.User, (*saved)->user))) {
      chosen = std::move(**saved);
    }
  }
  if (chosen.user.empty()) chosen.user = "guest";
  return chosen;
}

}  // namespace moxel::smbfs
