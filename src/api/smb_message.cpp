#include "api/smb_message.h"

#include "smbfs/smbfs.h"

namespace moxel::api {

std::string SmbMensagem(const Error& err) {
  if (IsKind(err, smbfs::kAuthRequired)) return "Essa pasta compartilhada pede usuário e senha.";
  if (IsKind(err, smbfs::kNotFound)) {
    return "Não achei essa pasta. Confira o nome do compartilhamento.";
  }
  const std::string& text = err.Text();
  if (text.find("não permitido") != std::string::npos) {
    return "Esse endereço aponta para o próprio aparelho. Use o endereço do PC ou do NAS na rede.";
  }
  if (text.find("conectar") == std::string::npos) {
    return "Não deu para abrir a pasta compartilhada: " + text;
  }
  return "Não consegui conectar. Confira se o PC ou o NAS está ligado, na mesma rede, e com o "
         "compartilhamento ativo.";
}

}  // namespace moxel::api
