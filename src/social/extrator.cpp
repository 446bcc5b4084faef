#include "social/extrator.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/user_texts.h"
#include "social/amigavel.h"
#include "social/site.h"

namespace moxel::social {

namespace {

struct Registro {
  std::shared_mutex mu;
  std::shared_ptr<Extrator> extrator;  // guarded by mu
};

// Never destroyed: resolutions on other threads may still read it while the process exits.
Registro& Global() {
  static Registro* const registro = new Registro();
  return *registro;
}

// Returns the extractor it replaced, so that its destructor runs after the lock is released.
std::shared_ptr<Extrator> Trocar(std::shared_ptr<Extrator> novo) {
  Registro& r = Global();
  std::unique_lock lock(r.mu);
  std::swap(r.extrator, novo);
  return novo;
}

std::shared_ptr<Extrator> Registrado() {
  Registro& r = Global();
  std::shared_lock lock(r.mu);
  return r.extrator;
}

}  // namespace

void Registrar(std::shared_ptr<Extrator> extrator) { Trocar(std::move(extrator)); }

ScopedRegistrar::ScopedRegistrar(std::shared_ptr<Extrator> extrator)
    : anterior_(Trocar(std::move(extrator))) {}

ScopedRegistrar::~ScopedRegistrar() { Trocar(std::move(anterior_)); }

Result<Resolucao> Resolver(const Context& ctx, const std::string& link) {
  // A copy: the extraction runs outside the lock, and a Registrar meanwhile does not pull the
  // extractor away from under it.
  const std::shared_ptr<Extrator> extrator = Registrado();
  if (extrator == nullptr) return Fail(std::string(texts::kSemRedesSociais));

  const LinkItem item = SemItem(link);
  const Context extracao = Context::WithTimeout(ctx, kTempoExtracao);
  auto documento = extrator->Extrair(extracao, item.link);
  if (!documento) {
    Error err = documento.error();
    // An extractor killed at the deadline may report only how it died ("signal 9"); the user
    // should still read that the site took too long.
    if (!IsKind(err, kDeadlineExceeded)) {
      if (Status fim = extracao.Err(); !fim && IsKind(fim.error(), kDeadlineExceeded)) {
        err = WrapText(fim.error(), err.Text());
      }
    }
    return Fail(Amigavel(err));
  }

  auto arquivos = Plano(*documento);
  if (!arquivos) return std::unexpected(arquivos.error());
  if (static_cast<size_t>(item.n) >= arquivos->size()) {
    return Fail(std::string(texts::kCarrosselSemItem));
  }
  return Resolucao{std::move(*arquivos), item.n};
}

}  // namespace moxel::social
