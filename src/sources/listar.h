// The listing of one link of the user's source list: a share folder, a Drive folder, a file-host
// folder or a web directory, flattened into files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace moxel::resolver {
class FolderSource;
}
namespace moxel::smbfs {
class Layer;
}

namespace moxel::sources {

// One listed file.
struct ArquivoFonte {
  std::string URL;
  std::string Nome;      // the file name
  std::string Cat = {};  // the category its folders name; "" when they name none
  int64_t Size = 0;      // bytes; 0 when the listing gives none
};

// A link's files: nothing for a link of no listable kind, an empty list for an empty folder.
using Arquivos = std::optional<std::vector<ArquivoFonte>>;

// Lists the link (trimmed): shares through `smb`, everything else through `folders`, whose
// listers carry the address guard. A failure of the listing comes back unchanged. Names come out
// through SafeBase (an entry whose name comes out empty is left out) and only http, https and
// smb file links are kept: the names become file names and the links downloads.
Result<Arquivos> ListarFonte(const Context& ctx, const std::string& link, smbfs::Layer& smb,
                             resolver::FolderSource& folders);

}  // namespace moxel::sources
