/*
 * Takes the process's smbd, builds its share-link reply once and hands back a route that answers
 * each request with that same JSON.
 */
#include "testing/web_test_smbd.h"

#include "api/reply.h"
#include "base/json.h"
#include "testing/smbd_server.h"
#include "testing/system_tools.h"

namespace moxel::testing {

Result<WebTestSmbd> StartWebTestSmbd(bool& unavailable) {
  auto started = SmbdServer::ForProcess();
  // Written on success too, which clears a caller's stale true.
  unavailable = !started && IsKind(started.error(), kUnavailable);
  if (!started) return std::unexpected(started.error());
  const SmbdServer& smbd = **started;
  const Json reply = {{"jogos", smbd.Url("Jogos")},
                      {"privado", smbd.Url("privado")},
                      {"user", SmbdServer::kUser},
                      {"password", SmbdServerOptions{}.password}};
  WebTestSmbd out;
  // Captured by copy because the handler outlives this call's locals.
  out.routes.push_back({"GET /api/test/smbd", [reply](api::Request&, api::ResponseWriter& w) {
                          api::WriteJSON(w, 200, reply);
                        }});
  return out;
}

}  // namespace moxel::testing
