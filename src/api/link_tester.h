// What a pasted link is, told in plain words before it is added as a source or downloaded: a
// torrent, a Drive folder or file, a file-host folder or file, a web folder, a single file, a
// list of sources, a page, a share folder, the shares of a server, or why it cannot be used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/fontes.h"
#include "api/grouping.h"
#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace moxel::resolver {
class FolderSource;
class LinkResolver;
}  // namespace moxel::resolver
namespace moxel::smbfs {
class Layer;
}

namespace moxel::api {

// A share of a server: its name and its "smb://" address.
struct PastaItem {
  std::string nome = {};
  std::string path = {};
};

// The result of one link test.
struct TesteFonte {
  bool ok = false;
  std::string tipo = {};
  std::string nome = {};
  bool baixavel = false;
  int64_t total = 0;
  int64_t tamanho = 0;  // -1: a web file of undeclared length
  std::vector<CategoryGroup> grupos = {};
  std::vector<Fonte> fontes = {};
  std::vector<PastaItem> opcoes = {};
  std::string mensagem = {};
};

// In the declared key order; "nome", "total", "tamanho", "grupos", "fontes" and "opcoes" only
// when set.
OrderedJson TesteJson(const TesteFonte& teste);
// The items of "opcoes" alone.
OrderedJson OpcoesJson(const std::vector<PastaItem>& opcoes);

// What a link test reaches the world through.
struct LinkTestDeps {
  const resolver::LinkResolver& resolver;
  resolver::FolderSource& folders;
  smbfs::Layer& smb;
};

// The whole test of one trimmed link; every outcome is a TesteFonte.
TesteFonte TestarLink(const Context& ctx, const std::string& link, const LinkTestDeps& deps);
// The test of a share address: a file, a folder with files, or the shares of a server.
TesteFonte TestarSMB(const Context& ctx, const std::string& address, smbfs::Layer& smb);
// A file-host error as a sentence: a short source prefix ("mega: ") dropped, the first letter
// upper-cased, a final ".".
std::string HostMensagem(const Error& err);

// POST /api/fontes/testar {"url"}: 200 TesteFonte; 400 "corpo inválido" for an unreadable body.
Handler TestarFonte(const Handlers& handlers, const Context& app_ctx);

}  // namespace moxel::api
