// Logging in to a network share and choosing the share that receives every finished download.
#pragma once

#include <memory>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"

namespace moxel::api {

class SmbEndpoints {
 public:
  SmbEndpoints(const Handlers& handlers, const Context& app_ctx);

  // POST /api/smb/login {"url","user","pass","domain"}: saves the server's login (an empty user
  // forgets it), then tests the address; 200 with the link test's result.
  Handler SMBLogin() const;
  // GET /api/smb/destino: the destination and its delivery counts.
  Handler GetSMBDestino() const;
  // PUT /api/smb/destino {"url","user","pass","domain","manter"}: sets the destination once a
  // write test on it passed (then resends what waits), or clears it with an empty "url".
  Handler PutSMBDestino() const;
  // POST /api/smb/destino/reenviar: {"reenviando": deliveries started}.
  Handler ReenviarSMBDestino() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel::api
