// Where the library lives: its root, the games and emulators folders, the folder-name language,
// the companion launcher, and the server-side folder picker.
#pragma once

#include <memory>

#include "api/api.h"
#include "api/server.h"

namespace moxel::api {

class FolderEndpoints {
 public:
  explicit FolderEndpoints(const Handlers& handlers);

  // PUT /api/setup/destino {"path"}: 200 {"root","root_writable":true}.
  Handler PutDestino() const;
  // GET /api/pastas?path=: {"path","parent","pastas","atalhos"}.
  Handler ListPastas() const;
  // GET /api/pastas/destino; the three PUTs answer the same object.
  Handler GetPastasDestino() const;
  Handler PutPastasIdioma() const;
  Handler PutPastaJogos() const;
  Handler PutPastaEmuladores() const;
  // GET /api/moxel-station?lang= and POST /api/moxel-station/abrir?lang=
  Handler GetMoxelStation() const;
  Handler AbrirMoxelStation() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel::api
