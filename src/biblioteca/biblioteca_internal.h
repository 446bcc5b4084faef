// Exposed for tests; callers use biblioteca.h.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "biblioteca/biblioteca.h"

namespace moxel::biblioteca {

// The file's JSON value: an object, or null for a file holding only `null`.
Result<nlohmann::json> ler();
// Replaces the file with the object through a 0600 ".biblioteca-*.json" sibling.
Status gravar(const nlohmann::json& doc);
// Read-modify-write under the process-wide lock; a missing file starts from {}.
Status atualizar(const std::function<void(nlohmann::json&)>& change);
// Sets this program's "apps" entry, keeping that entry's other keys.
void registrar(nlohmann::json& doc, const App& app);
// Local time as RFC 3339 with seconds and zone offset ("Z" for UTC).
std::string agora();
// <user configuration folder>/tarvex, or "" when there is no such folder.
std::string pastaSistema();

}  // namespace moxel::biblioteca
