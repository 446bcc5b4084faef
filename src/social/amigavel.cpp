#include "social/amigavel.h"

#include <array>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "base/user_texts.h"

namespace moxel::social {

namespace {

struct Traducao {
  std::array<std::string_view, 5> frases;  // lower case; unused slots stay empty
  std::string_view mensagem;
};

// One text may hold phrases of several rows ("private video, log in to watch"): the first row
// that matches wins, so the order is part of the table.
constexpr std::array<Traducao, 11> kTraducoes = {{
    {{"private video", "this video is private"}, texts::kVideoPrivado},
    {{"login required", "empty media response", "log in", "logged-in", "requires authentication"},
     texts::kPostSoLogado},
    {{"ip address is blocked", "not available in your country", "geo restrict"},
     texts::kPostBloqueadoRegiao},
    {{"sign in to confirm", "not a bot"}, texts::kYoutubeRobo},
    {{"age-restricted", "age restricted", "confirm your age"}, texts::kVideoIdade},
    {{"unsupported url"}, texts::kNaoReconheceMidia},
    {{"video unavailable", "has been removed", "does not exist", "http error 404"},
     texts::kPostRemovido},
    {{"no video could be found", "there is no video"}, texts::kPostSemVideo},
    {{"live event", "is live", "premieres in"}, texts::kAoVivo},
    {{"unexpected response from webpage", "unable to extract challenge"},
     "o site recusou o pedido agora. Tente de novo em alguns minutos"},
    {{"drm"}, texts::kVideoDrm},
}};

constexpr std::string_view kDemorou = "o site demorou demais para responder. Tente de novo";

}  // namespace

Error Amigavel(const Error& err) {
  // The kind, not the text: a time-out may reach us under any number of prefixes, and its text
  // ("context deadline exceeded") would match no phrase anyway.
  if (IsKind(err, kDeadlineExceeded)) return WrapText(err, std::string(kDemorou));
  const std::string texto = ToLower(err.Text());
  for (const Traducao& t : kTraducoes) {
    for (std::string_view frase : t.frases) {
      if (!frase.empty() && texto.find(frase) != std::string::npos)
        return WrapText(err, std::string(t.mensagem));
    }
  }
  return err;
}

}  // namespace moxel::social
