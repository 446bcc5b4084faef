// The library index "biblioteca.json", shared with the companion launcher and
// other programs of the family: where the games and emulators folders are, who
// changed them last, and which applications are installed. Every change is a
// read-modify-write that keeps every key this program does not know.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/user_texts.h"

namespace moxel::biblioteca {

// The index file does not exist (ENOENT only; other read failures are plain errors).
inline constexpr ErrorKind kNaoExiste{"biblioteca: arquivo não existe"};
// Neither TARVEX_BIBLIOTECA nor a user configuration folder is available.
inline constexpr ErrorKind kSemPastaConfiguracao{texts::kSemPastaConfiguracao.data()};

// An "apps" entry. `Exe` is stored by whichever program registered it: pass it
// through extbin::CheckLaunchable before starting it.
struct App {
  std::string Versao;
  std::string Exe;
  std::string Visto;
};

struct Indice {
  std::string Jogos;
  std::string Emuladores;
  std::string Quem;
  std::map<std::string, App> Apps;
};

// TARVEX_BIBLIOTECA as given (even relative) when non-empty, else
// <user configuration folder>/tarvex/biblioteca.json, else "".
std::string Caminho();

// True when Caminho() is non-empty and anything (even a folder) exists there.
bool Existe();

// The index as stored. A file holding only `null` reads as empty; a missing file
// fails with kNaoExiste; broken JSON or a non-object is an error.
Result<Indice> Ler();

// Creates the index with both folders and this program's entry when it does not
// exist yet. The flag is true whenever creation was attempted, also when the
// write failed (the error tells).
std::pair<bool, Status> Criar(std::string_view jogos, std::string_view emuladores, const App& app);

// Refreshes this program's entry in an existing index; does nothing without one.
Status Registrar(const App& app);

// Records a new games and/or emulators folder (an empty argument leaves that
// folder unchanged) and refreshes this program's entry.
Status TrocarPastas(std::string_view jogos, std::string_view emuladores, const App& app);

}  // namespace moxel::biblioteca
