// The sentence a user reads when a share folder cannot be opened. Shared by the endpoints that
// list shares, test links and save the share destination.
#pragma once

#include <string>

#include "base/error.h"

namespace moxel::api {

// The first rule that matches: the share asks for a login; the folder does not exist; the
// address names this machine ("não permitido" in the text); any failure whose text does not
// speak of connecting ("Não deu para abrir a pasta compartilhada: " and the text); otherwise the
// server could not be reached.
std::string SmbMensagem(const Error& err);

}  // namespace moxel::api
