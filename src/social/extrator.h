// The process-wide social-media extractor and the resolution of a post link into its items.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "social/plano.h"

namespace moxel::social {

// Reads a post's metadata. Several resolutions may call one extractor at the same time, so
// implementations must be thread-safe.
class Extrator {
 public:
  virtual ~Extrator() = default;
  // The extractor's JSON document for the post, or an error whose text is the extractor's own
  // message. It must stop when the context ends and then return the context's error.
  virtual Result<std::string> Extrair(const Context& ctx, const std::string& link) = 0;
};

// Replaces the registered extractor; nullptr leaves none. Safe while resolutions are running:
// they keep the extractor they started with.
void Registrar(std::shared_ptr<Extrator> extrator);

// For tests: registers an extractor for the life of the object and then puts back the one that
// was registered before.
class ScopedRegistrar {
 public:
  explicit ScopedRegistrar(std::shared_ptr<Extrator> extrator);
  ~ScopedRegistrar();
  ScopedRegistrar(const ScopedRegistrar&) = delete;
  ScopedRegistrar& operator=(const ScopedRegistrar&) = delete;

 private:
  std::shared_ptr<Extrator> anterior_;
};

struct Resolucao {
  std::vector<Arquivo> arquivos;
  int indice = 0;  // the chosen item: the link's item fragment, 0 without one
};

// How long one extraction may take, on top of the caller's own limit.
inline constexpr auto kTempoExtracao = std::chrono::seconds(120);

// Plans the items of a post link through the registered extractor. A link with the item
// fragment names the chosen item; it must exist in the post. Extractor errors come back through
// Amigavel; planning errors as they are.
Result<Resolucao> Resolver(const Context& ctx, const std::string& link);

}  // namespace moxel::social
