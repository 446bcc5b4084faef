#include "api/smb_message.h"

#include <gtest/gtest.h>

#include <string>

#include "smbfs/smbfs.h"

namespace moxel::api {
namespace {

TEST(SmbMensagem, RulesInOrder) {
  const std::string kConnect =
      "Não consegui conectar. Confira se o PC ou o NAS está ligado, na mesma rede, e com o "
      "compartilhamento ativo.";
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"login asked", Error(smbfs::kAuthRequired, std::string(smbfs::kAuthRequiredText)),
       "Essa pasta compartilhada pede usuário e senha."},
      // The kind decides through any wrapping, whatever else the text says.
      {"login asked, wrapped",
       Wrap(Error(smbfs::kAuthRequired, "não permitido ao conectar"), "listar"),
       "Essa pasta compartilhada pede usuário e senha."},
      {"not found", Error(smbfs::kNotFound, std::string(smbfs::kNotFoundText)),
       "Não achei essa pasta. Confira o nome do compartilhamento."},
      {"not found, wrapped", Wrap(Error(smbfs::kNotFound, "x"), "conectar"),
       "Não achei essa pasta. Confira o nome do compartilhamento."},
      // The same text without the kind is not taken for a login request.
      {"login text without its kind", Error(std::string(smbfs::kAuthRequiredText)),
       "Não deu para abrir a pasta compartilhada: o compartilhamento pede usuário e senha"},
      {"this machine",
       Wrap(Error(smbfs::kAddressRefused, "endereço não permitido: 127.0.0.1"), "smb"),
       "Esse endereço aponta para o próprio aparelho. Use o endereço do PC ou do NAS na rede."},
      // "não permitido" beats "conectar".
      {"this machine while connecting", Error("conectar: não permitido"),
       "Esse endereço aponta para o próprio aparelho. Use o endereço do PC ou do NAS na rede."},
      {"other failure", Error("escolha um compartilhamento"),
       "Não deu para abrir a pasta compartilhada: escolha um compartilhamento"},
      {"cannot connect", Error("não foi possível conectar a 10.0.0.5:445: connection refused"),
       kConnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SmbMensagem(c.err), c.want);
  }
}

}  // namespace
}  // namespace moxel::api
