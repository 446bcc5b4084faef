/*
 * Turns an SMB address into a working share connection and runs one operation on it: listing,
 * opening a file, testing writes or uploading. The operations parse the address first and then go
 * through dial, which has the guard check the server's addresses, picks the login and tries the
 * addresses in turn until a first request succeeds. A connection is made anew for each call and
 * the client keeps none between calls; calls share only the guard, the credentials and the
 * timeout.
 */
#include "smbfs/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "base/user_texts.h"
#include "smbfs/share.h"
#include "smbfs/smbc.h"

namespace moxel::smbfs {

// The share is declared after the connection, so it is destroyed first, while this reference to
// the connection still stands. It stays null when dial was asked for share names.
struct Client::Connection {
  std::shared_ptr<SmbcConnection> conn;
  std::unique_ptr<Share> share;
};

namespace {

std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Fails before dial is reached, so an address without a share causes no connection.
Result<Target> ParseWithShare(std::string_view address) {
  auto target = Parse(address);
  if (!target) return target;
  if (target->Share.empty()) return std::unexpected(ChooseShare());
  return target;
}

}  // namespace

Client::Client(ClientOptions options)
    : guard_(std::move(options.guard)),
      credentials_(options.credentials),
      timeout_(options.timeout) {}

Result<Client::Connection> Client::dial(const Context& ctx, const Target& target,
                                        std::vector<std::string>* share_names) {
  if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
  // Only the literals checked here are ever handed to the library: a name would be resolved a
  // second time (DNS or NetBIOS) and could then lead somewhere the check never saw.
  auto addresses = guard_.ResolveChecked(Bracketed(target.Host) + ":" + target.Port);
  if (!addresses) {
    return std::unexpected(Error(
        kAddressRefused, fmt::format(texts::kEnderecoNaoPermitidoPor, addresses.error().Text())));
  }
  auto login = credentials_.For(target);
  if (!login) return std::unexpected(login.error());
  // libsmbclient refuses, before sending anything, an NTLM login of a named user with an empty
  // password. The guest login is therefore made as the anonymous session, which servers map to
  // their guest account; any other user without a password could only be refused.
  if (login->password.empty()) {
    if (!EqualsIgnoreAsciiCase(login->user, "guest")) return std::unexpected(AuthRequired());
    login->user.clear();
    login->domain.clear();
  }

  // The shorter of the configured timeout and the time left wins: 15000 ms with 4000 ms left gives
  // 4000. A deadline that has just passed gives a negative rest, which is raised to 1 ms.
  std::chrono::milliseconds timeout = timeout_;
  if (auto deadline = ctx.Deadline()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
  }
  std::optional<Error> last;
  for (const http::IpAddress& address : *addresses) {
    // Asked again for each address, because the attempt before it may have used up the whole
    // timeout.
    if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
    const std::string base = "smb://" + Bracketed(address.ToString()) + ":" + target.Port;
    auto conn =
        SmbcConnection::New(Login{login->domain, login->user, login->password}, base, timeout);
    if (!conn) return std::unexpected(conn.error());
    Connection made{.conn = *conn, .share = nullptr};
    Status first;
    if (share_names != nullptr) {
      auto names = made.conn->ShareNames();
      if (names) {
        *share_names = std::move(*names);
      } else {
        first = std::unexpected(names.error());
      }
    } else {
      made.share = made.conn->Mount(target.Share);
      // Mount yields no result to test here, so asking for the root is what shows whether the
      // server accepts the login and the share.
      auto root = made.share->Stat("");
      if (!root) first = std::unexpected(root.error());
    }
    if (first) return made;
    const int code = ErrnoOf(first.error());
    // A refused login or a missing share is an answer from the server, so it ends the search.
    // Other failures of the first request move on to the next address. When listing names there is
    // no share to be missing, so "not found" counts as such a failure.
    if (isAuthError(code)) return std::unexpected(AuthRequired());
    if (isNotFound(code) && share_names == nullptr) return std::unexpected(NotFound());
    last = first.error();
  }
  return std::unexpected(
      WrapText(*last, fmt::format(texts::kNaoConectouEm, target.Host, last->Text())));
}

Result<std::string> Client::Normalize(std::string_view address) {
  return credentials_.Normalize(address);
}

Result<Dir> Client::List(const Context& ctx, const std::string& address) {
  auto target = ParseWithShare(address);
  if (!target) return std::unexpected(target.error());
  auto conn = dial(ctx, *target, nullptr);
  if (!conn) return std::unexpected(conn.error());
  Dir dir;
  if (auto st = ListShare(ctx, *conn->share, *target, dir); !st) return std::unexpected(st.error());
  return dir;
}

Result<std::vector<std::string>> Client::Shares(const Context& ctx, const std::string& address) {
  auto target = Parse(address);
  if (!target) return std::unexpected(target.error());
  target->Share.clear();
  target->Path.clear();
  std::vector<std::string> names;
  auto conn = dial(ctx, *target, &names);
  if (!conn) return std::unexpected(conn.error());
  std::erase_if(names, [](const std::string& name) { return name.ends_with('$'); });
  // Byte order would put "Jogos" before "fotos"; comparing in lower case puts it after.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return LowerAscii(a) < LowerAscii(b);
  });
  return names;
}

Result<std::unique_ptr<File>> Client::Open(const Context& ctx, const std::string& address) {
  auto target = Parse(address);
  if (!target) return std::unexpected(target.error());
  if (target->Share.empty() || target->Path.empty()) {
    return Fail(std::string(texts::kSmbNaoApontaArquivo));
  }
  auto conn = dial(ctx, *target, nullptr);
  if (!conn) return std::unexpected(conn.error());
  // dial sorts errors only for the share's root, so failures of the path itself are sorted again
  // here.
  const auto classified = [](const Error& err) {
    const int code = ErrnoOf(err);
    if (isNotFound(code)) return NotFound();
    if (isAuthError(code)) return AuthRequired();
    return err;
  };
  // Asked before opening, so that a folder gets the same message as an address without a path.
  auto st = conn->share->Stat(target->Path);
  if (!st) return std::unexpected(classified(st.error()));
  if (st->is_dir) return Fail(std::string(texts::kSmbNaoApontaArquivo));
  auto file = conn->share->OpenRead(target->Path);
  if (!file) return std::unexpected(classified(file.error()));
  return std::unique_ptr<File>(std::move(*file));
}

Status Client::TestWrite(const Context& ctx, const std::string& address) {
  auto target = ParseWithShare(address);
  if (!target) return std::unexpected(target.error());
  auto conn = dial(ctx, *target, nullptr);
  if (!conn) return std::unexpected(conn.error());
  return TestWriteShare(ctx, *conn->share, *target);
}

Result<std::string> Client::Upload(const Context& ctx, const std::string& address,
                                   const std::string& place, const std::filesystem::path& local,
                                   UploadProgress progress) {
  auto target = ParseWithShare(address);
  if (!target) return std::unexpected(target.error());
  auto conn = dial(ctx, *target, nullptr);
  if (!conn) return std::unexpected(conn.error());
  return UploadToShare(ctx, *conn->share, *target, place, local, progress);
}

Status Client::SaveCredential(const std::string& host, const std::string& user,
                              const std::string& password, const std::string& domain) {
  return credentials_.SaveCredential(host, user, password, domain);
}

}  // namespace moxel::smbfs
