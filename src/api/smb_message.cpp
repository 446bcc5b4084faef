#include "api/smb_message.h"

#include "base/user_texts.h"
#include "smbfs/smbfs.h"

namespace moxel::api {

std::string SmbMensagem(const Error& err) {
  if (IsKind(err, smbfs::kAuthRequired)) return std::string(texts::kCompartilhadaPedeLogin);
  if (IsKind(err, smbfs::kNotFound)) return std::string(texts::kNaoAcheiCompartilhada);
  const std::string& text = err.Text();
  if (text.find("não permitido") != std::string::npos) {
    return std::string(texts::kSmbApontaAparelho);
  }
  if (text.find("conectar") == std::string::npos) {
    return std::string(texts::kNaoAbriuCompartilhada) + ": " + text;
  }
  return std::string(texts::kNaoConectouSmb);
}

}  // namespace moxel::api
