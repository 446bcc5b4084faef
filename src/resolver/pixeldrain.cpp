// Pixeldrain files and lists, through its public API.
#include <fmt/format.h>

#include <cctype>

#include "base/filename.h"
#include "base/unicode.h"
#include "base/user_texts.h"
#include "resolver/filehosts.h"
#include "resolver/host_common.h"

namespace moxel::resolver {
namespace {

// Accepts 4 to 32 letters or digits. Ids from links and ids from the API's list answers both pass
// through here before they are put into a URL.
bool PixeldrainIDForm(std::string_view id) {
  if (id.size() < 4 || id.size() > 32) return false;
  for (const char c : id) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// The id after "/<short>/" or "/api/<long>/".
std::optional<std::string> PixeldrainID(std::string_view link, std::string_view short_form,
                                        std::string_view api_form) {
  auto parts = LinkPathElements(link);
  if (!parts) return std::nullopt;
  std::string id;
  // The id is taken by position and later path elements are ignored, so "/u/abcd1234/x" still
  // gives "abcd1234".
  if (parts->size() >= 2 && (*parts)[0] == short_form) {
    id = (*parts)[1];
  } else if (parts->size() >= 3 && (*parts)[0] == "api" && (*parts)[1] == api_form) {
    id = (*parts)[2];
  }
  // A link of neither shape leaves id empty, which the length check refuses, so no separate test
  // is needed.
  if (!PixeldrainIDForm(id)) return std::nullopt;
  return id;
}

// Demands a real JSON true. A missing field, the string "true" or the number 1 counts as false, so
// an answer without "success" is treated as a refusal.
bool JsonTrue(const Json& obj, std::string_view name) {
  const Json* field = Field(obj, name);
  return field != nullptr && field->is_boolean() && field->get<bool>();
}

}  // namespace

std::optional<std::string> pixeldrainFileID(std::string_view link) {
  return PixeldrainID(link, "u", "file");
}

std::optional<std::string> pixeldrainListID(std::string_view link) {
  return PixeldrainID(link, "l", "list");
}

// Resolving and listing share this, so a listed file's URL equals the DirectURL that resolving it
// would give.
std::string FileHosts::PixeldrainFileURL(std::string_view id) const {
  return fmt::format("{}/file/{}?download", o_.ep.pixeldrain_api, id);
}

Result<Spec> FileHosts::resolvePixeldrain(const Context& ctx, const std::string& link) const {
  // Lists are opened by listPixeldrain. This test comes first so that a list link gets its own
  // message instead of the unrecognised-link one.
  if (pixeldrainListID(link)) {
    return Fail("pixeldrain: link de lista chegou ao resolver sem ser aberto em arquivos");
  }
  auto id = pixeldrainFileID(link);
  if (!id) {
    return Fail(fmt::format(texts::kPixeldrainLinkNaoReconhecido, o_.ep.pixeldrain_domain));
  }
  Json info;
  auto fetched =
      hostGetJSON(ctx, fmt::format("{}/file/{}/info", o_.ep.pixeldrain_api, *id), {}, info);
  if (!fetched) return FailWrap(fetched, "pixeldrain");

  if (!JsonTrue(info, "success")) {
    if (JsonText(info, "value") == "not_found") {
      return Fail(std::string(texts::kPixeldrainNaoEncontrado));
    }
    return Fail("pixeldrain: " + firstNonEmpty({JsonText(info, "message"), JsonText(info, "value"),
                                                "o site recusou o arquivo"}));
  }
  const std::string availability = JsonText(info, "availability");
  // A missing or non-boolean can_download counts as permission; an explicit false blocks the file.
  const Json* can_download = Field(info, "can_download");
  const bool allowed =
      can_download == nullptr || !can_download->is_boolean() || can_download->get<bool>();
  // A non-empty availability blocks the download even when can_download is true. One that contains
  // "captcha" gets its own advice, and the rest show the site's message or a general text.
  if (!availability.empty() || !allowed) {
    if (availability.find("captcha") != std::string::npos) {
      return Fail(
          "pixeldrain: o arquivo foi baixado demais e o Pixeldrain pediu captcha. Abra o link "
          "no navegador ou tente mais tarde");
    }
    return Fail("pixeldrain: " + firstNonEmpty({JsonText(info, "availability_message"),
                                                std::string(texts::kArquivoBloqueado)}));
  }
  Spec spec;
  spec.Kind = std::string(kKindPixeldrain);
  spec.DirectURL = PixeldrainFileURL(*id);
  spec.OriginalURL = link;
  spec.FilenameHint = SafeBase(JsonText(info, "name"));
  return spec;
}

Result<WebDir> FileHosts::listPixeldrain(const Context& ctx, const std::string& id) const {
  Json list;
  auto fetched = hostGetJSON(ctx, fmt::format("{}/list/{}", o_.ep.pixeldrain_api, id), {}, list);
  if (!fetched) return FailWrap(fetched, "pixeldrain");
  if (!JsonTrue(list, "success")) {
    return Fail(std::string(texts::kPixeldrainListaNaoEncontrada));
  }
  // Sanitized before the fallback is chosen, so a title that sanitizes to nothing still names
  // the listing.
  WebDir dir(firstNonEmpty({SafeBase(JsonText(list, "title")), "Pixeldrain " + id}));
  for (const Json& file : JsonArray(list, "files")) {
    const std::string file_id = JsonText(file, "id");
    // An entry with a malformed id is left out without failing the list, because PixeldrainFileURL
    // inserts the id unescaped.
    if (!PixeldrainIDForm(file_id)) continue;
    dir.Add(PixeldrainFileURL(file_id), JsonText(file, "name"), {});
  }
  return dir;
}

}  // namespace moxel::resolver
