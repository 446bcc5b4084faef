#include "social/nome.h"

#include <fmt/format.h>

#include "base/filename.h"
#include "base/unicode.h"

namespace moxel::social {

namespace {

constexpr size_t kMaxTitulo = 80;  // code points
constexpr size_t kMaxExt = 10;
constexpr std::string_view kExtPadrao = "mp4";

// Characters that separate words in a name rather than vanish: path separators, the
// characters Windows refuses and the blanks a title may carry.
bool ViraEspaco(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || IsReservedInFileName(c);
}

bool ExtValida(std::string_view ext) {
  if (ext.empty() || ext.size() > kMaxExt) return false;
  for (char c : ext) {
    const bool letra = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letra && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The first `max` code points; a byte that is not valid UTF-8 counts as one.
std::string_view Corta(std::string_view texto, size_t max) {
  size_t bytes = 0;
  size_t contados = 0;
  ForEachCodePoint(texto, [&](const CodePoint& cp) {
    if (contados < max) bytes += cp.bytes.size();
    ++contados;
  });
  return texto.substr(0, bytes);
}

}  // namespace

std::string limparNome(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  bool espaco_pendente = false;
  ForEachCodePoint(texto, [&](const CodePoint& cp) {
    if (cp.valid) {
      const char32_t c = cp.value;
      // Control characters other than the three blanks go without leaving a gap, so the test
      // for them must come before the white-space test (\v and \f are white space too).
      if (ViraEspaco(c)) {
        espaco_pendente = true;
        return;
      }
      if (c < 0x20 || c == 0x7f) return;
      if (IsSpace(c)) {
        espaco_pendente = true;
        return;
      }
    }
    if (espaco_pendente && !out.empty()) out += ' ';
    espaco_pendente = false;
    out += cp.bytes;
  });
  const size_t inicio = out.find_first_not_of(" .");
  if (inicio == std::string::npos) return {};
  const size_t fim = out.find_last_not_of(" .");
  return out.substr(inicio, fim - inicio + 1);
}

std::string nomeArquivo(std::string_view titulo, std::string_view id, int posicao,
                        std::string_view ext) {
  std::string nome = limparNome(titulo);
  if (Corta(nome, kMaxTitulo).size() < nome.size()) {
    nome = std::string(TrimSpace(Corta(nome, kMaxTitulo)));
  }
  const std::string id_limpo = limparNome(id);
  if (nome.empty()) nome = "video";
  if (!id_limpo.empty() && nome.find(id_limpo) == std::string::npos) {
    nome += fmt::format(" [{}]", id_limpo);
  }
  if (posicao > 0 && id_limpo.empty()) nome += fmt::format(" ({})", posicao);
  nome += '.';
  nome += ExtValida(ext) ? ext : kExtPadrao;
  return nome;
}

}  // namespace moxel::social
