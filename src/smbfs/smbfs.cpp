#include "smbfs/smbfs.h"

#include <cctype>
#include <string>

#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "smbfs/share.h"

namespace moxel::smbfs {
namespace {

std::string_view TrimSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Percent-encodes every byte outside the unreserved set and `keep`.
std::string Escape(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Decoded(std::string_view text) {
  auto decoded = PercentDecodePathSegment(text);
  return decoded ? *decoded : std::string(text);
}

Error Unavailable() { return Error(std::string(texts::kSmbIndisponivel)); }

class Absent final : public Layer {
 public:
  Result<std::string> Normalize(std::string_view address) override {
    return StripPassword(address);
  }
  Result<Dir> List(const Context& /*ctx*/, const std::string& /*address*/) override {
    return std::unexpected(Unavailable());
  }
  Result<std::vector<std::string>> Shares(const Context& /*ctx*/,
                                          const std::string& /*address*/) override {
    return std::unexpected(Unavailable());
  }
  Result<std::unique_ptr<File>> Open(const Context& /*ctx*/,
                                     const std::string& /*address*/) override {
    return std::unexpected(Unavailable());
  }
  Status TestWrite(const Context& /*ctx*/, const std::string& /*address*/) override {
    return std::unexpected(Unavailable());
  }
  Result<std::string> Upload(const Context& /*ctx*/, const std::string& /*address*/,
                             const std::string& /*place*/, const std::filesystem::path& /*local*/,
                             UploadProgress /*progress*/) override {
    return std::unexpected(Unavailable());
  }
  Status SaveCredential(const std::string& /*host*/, const std::string& /*user*/,
                        const std::string& /*password*/, const std::string& /*domain*/) override {
    return std::unexpected(Unavailable());
  }
};

}  // namespace

std::string EscapeElement(std::string_view element) { return Escape(element, ""); }

bool IsSMB(std::string_view text) { return LowerAscii(TrimSpace(text)).starts_with("smb://"); }

bool LooksSMB(std::string_view text) { return IsSMB(text) || TrimSpace(text).starts_with("\\\\"); }

Result<Target> Parse(std::string_view address) {
  std::string text(TrimSpace(address));
  if (text.starts_with("\\\\")) {
    text.erase(0, 2);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    text = "smb://" + text;
  }
  // The URL parser reads "smb:///share" as naming the host "share"; the authority is looked at
  // first so that an address without a host is refused.
  const size_t sep = text.find("://");
  const std::string_view rest =
      sep == std::string::npos ? std::string_view() : std::string_view(text).substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  auto url = ParseUrl(text);
  if (!url || url->scheme != "smb" || url->host.empty() || host_port.empty() ||
      host_port.front() == ':') {
    return Fail(kBadAddress, std::string(kBadAddressText));
  }
  Target t;
  t.Host = url->host;
  if (!url->port.empty()) t.Port = url->port;
  t.User = Decoded(url->user);
  t.Pass = Decoded(url->password);
  if (const size_t cut = t.User.find_first_of(";\\"); cut != std::string::npos) {
    t.Domain = t.User.substr(0, cut);
    t.User = t.User.substr(cut + 1);
  }
  const std::string path = Decoded(url->path);
  const std::string_view trimmed = TrimSlashes(path);
  const size_t slash = trimmed.find('/');
  t.Share = std::string(trimmed.substr(0, slash));
  if (slash != std::string_view::npos) t.Path = std::string(TrimSlashes(trimmed.substr(slash + 1)));
  return t;
}

Result<std::string> StripPassword(std::string_view address) {
  auto target = Parse(address);
  if (!target) return std::unexpected(target.error());
  return target->URL();
}

std::string Target::URL() const {
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (Port != "445") host += ":" + Port;
  std::string out = "smb://";
  if (!User.empty()) out += Escape(User, "!$&'()*+,;=") + "@";
  out += host;
  if (Share.empty()) return out + "/";
  out += "/" + Escape(Share, "!$&'()*+,;=:@");
  if (!Path.empty()) out += "/" + Escape(Path, "/!$&'()*+,;=:@");
  return out;
}

std::shared_ptr<Layer> AbsentLayer() { return std::make_shared<Absent>(); }

}  // namespace moxel::smbfs
