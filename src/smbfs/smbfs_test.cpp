#include "smbfs/smbfs.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace moxel::smbfs {
namespace {

TEST(SmbAddressTest, ParsesAndWritesBackWithoutSecrets) {
  struct Case {
    std::string address;
    // host, port, share, path, user, pass, domain
    std::array<std::string, 7> want;
    std::string url;
  };
  const Case cases[] = {
      {"\\\\192.168.0.5\\Jogos\\PS2",
       {"192.168.0.5", "445", "Jogos", "PS2", "", "", ""},
       "smb://192.168.0.5/Jogos/PS2"},
      {"smb://EMPRESA;ana:segredo@192.168.0.5:139/Jogos/",
       {"192.168.0.5", "139", "Jogos", "", "ana", "segredo", "EMPRESA"},
       "smb://ana@192.168.0.5:139/Jogos"},
      {"  SMB://nas.local  ", {"nas.local", "445", "", "", "", "", ""}, "smb://nas.local/"},
      {"smb://EMPRESA%5Cbia@nas/Meus%20Jogos//SNES/Mario%20World.sfc",
       {"nas", "445", "Meus Jogos", "SNES/Mario World.sfc", "bia", "", "EMPRESA"},
       "smb://bia@nas/Meus%20Jogos/SNES/Mario%20World.sfc"},
      {"smb://nas/Jogos/Meu%20Jogo.iso",
       {"nas", "445", "Jogos", "Meu Jogo.iso", "", "", ""},
       "smb://nas/Jogos/Meu%20Jogo.iso"},
      {"smb://nas/Jogos/100%25.iso",
       {"nas", "445", "Jogos", "100%.iso", "", "", ""},
       "smb://nas/Jogos/100%25.iso"},
      {"smb://nas/Jogos/n%231.iso",
       {"nas", "445", "Jogos", "n#1.iso", "", "", ""},
       "smb://nas/Jogos/n%231.iso"},
      {"smb://nas/Jogos/q%3F.iso",
       {"nas", "445", "Jogos", "q?.iso", "", "", ""},
       "smb://nas/Jogos/q%3F.iso"},
      {"smb://nas/Jogos/Pok%C3%A9mon.gba",
       {"nas", "445", "Jogos", "Pokémon.gba", "", "", ""},
       "smb://nas/Jogos/Pok%C3%A9mon.gba"},
      {"smb://[fe80::1]:1445/share",
       {"fe80::1", "1445", "share", "", "", "", ""},
       "smb://[fe80::1]:1445/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = Parse(c.address);
    ASSERT_TRUE(got) << got.error().Text();
    const std::array<std::string, 7> parsed = {got->Host, got->Port, got->Share, got->Path,
                                               got->User, got->Pass, got->Domain};
    EXPECT_EQ(parsed, c.want);
    EXPECT_EQ(got->URL(), c.url);
    EXPECT_TRUE(LooksSMB(c.address));
    auto again = Parse(got->URL());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Share, got->Share);
    EXPECT_EQ(again->Path, got->Path);
  }
}

TEST(SmbAddressTest, RefusesWhatIsNoShareAddress) {
  for (const char* address : {"http://192.168.0.5/Jogos", "smb:///Jogos", "", "nas/Jogos"}) {
    SCOPED_TRACE(address);
    auto got = Parse(address);
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsKind(got.error(), kBadAddress));
    EXPECT_EQ(got.error().Text(), kBadAddressText);
  }
  EXPECT_FALSE(LooksSMB("http://nas/x"));
  EXPECT_FALSE(LooksSMB("\\nas\\x"));
}

TEST(SmbAddressTest, StripPasswordDropsItAndKeepsTheRest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"smb://ana:segredo@10.0.0.5/Jogos", "smb://ana@10.0.0.5/Jogos"},
      {"\\\\srv\\share\\PS2", "smb://srv/share/PS2"},
      {"SMB://nas:1445/x/", "smb://nas:1445/x"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = StripPassword(in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  auto bad = StripPassword("http://nas/x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsKind(bad.error(), kBadAddress));
}

TEST(SmbAbsentLayerTest, NormalizesAndRefusesTheRest) {
  auto layer = AbsentLayer();
  auto url = layer->Normalize(" smb://ana:pw@NAS/Jogos/PS2/ ");
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(*url, "smb://ana@NAS/Jogos/PS2");
  auto bad = layer->Normalize("ftp://nas/x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsKind(bad.error(), kBadAddress));

  auto dir = layer->List(Context::Background(), "smb://nas/Jogos");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "SMB ainda não disponível nesta versão");
  const Context ctx = Context::Background();
  const std::string refusals[] = {
      layer->Shares(ctx, "smb://nas/").error().Text(),
      layer->Open(ctx, "smb://nas/Jogos/a.iso").error().Text(),
      layer->TestWrite(ctx, "smb://nas/Jogos").error().Text(),
      layer->Upload(ctx, "smb://nas/Jogos", "a.iso", "/nonexistent", nullptr).error().Text(),
      layer->SaveCredential("nas", "ana", "pw", "").error().Text(),
  };
  for (const std::string& text : refusals) EXPECT_EQ(text, "SMB ainda não disponível nesta versão");
}

}  // namespace
}  // namespace moxel::smbfs
