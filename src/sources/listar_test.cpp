/*
 * Runs the listing against a fake share layer and a fake folder source, which hold prepared
 * answers or errors for given links. Each case registers an answer, lists the link and compares
 * the flattened result, so the tests cover the choice of branch, the category lookup, the
 * filtering and the passing on of errors. Later cases in a test reuse the same fakes, with their
 * earlier entries still in place.
 */
#include "sources/listar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resolver/folder_source.h"
#include "smbfs/smbfs.h"
#include "testing/fake_folder_source.h"
#include "testing/fake_smb.h"

namespace moxel::sources {
namespace {

// A plain copy of a listed file with a defaulted equality, so whole lists can be compared in one
// expectation.
struct Entry {
  std::string url, nome, cat;
  int64_t size;
  bool operator==(const Entry&) const = default;
};

// Requires a list to be present, since the optional is dereferenced without a check. Callers
// assert on the result first.
std::vector<Entry> Entries(const Arquivos& a) {
  std::vector<Entry> out;
  for (const ArquivoFonte& f : *a) out.push_back({f.URL, f.Nome, f.Cat, f.Size});
  return out;
}

class ListarFonteTest : public ::testing::Test {
 protected:
  Result<Arquivos> Listar(const std::string& link) {
    return ListarFonte(Context::Background(), link, smb_, folders_);
  }
  testing::FakeSmbLayer smb_;
  testing::FakeFolderSource folders_;
};

TEST_F(ListarFonteTest, ShareFoldersAndSingleFiles) {
  smbfs::Dir dir;
  dir.Name = "Jogos";
  dir.Items = {
      {.URL = "smb://nas/Jogos/SNES/a.sfc", .Name = "a.sfc", .Path = {"Jogos", "SNES"}, .Size = 10},
      {.URL = "smb://nas/Jogos/x/b.iso", .Name = "b.iso", .Path = {"Jogos", "x"}, .Size = 20},
      // Names a share lists are not sanitized on the way: they are here.
      {.URL = "smb://nas/Jogos/c", .Name = "..\\..\\c.sfc", .Path = {"Jogos"}, .Size = 1},
      {.URL = "smb://nas/Jogos/d", .Name = "..", .Path = {"Jogos"}, .Size = 1},
  };
  smb_.SetDir("smb://nas/Jogos", dir);
  // The blanks around the link must be gone before the share layer sees it, as the answer was
  // registered under the bare link.
  auto got = Listar("  smb://nas/Jogos ");
  ASSERT_TRUE(got) << got.error().Text();
  // Three of the four entries remain, in listing order. The folder "SNES" gives a category, "x"
  // gives none, and the entry named ".." disappears.
  EXPECT_EQ(Entries(*got),
            (std::vector<Entry>{{"smb://nas/Jogos/SNES/a.sfc", "a.sfc", "ROMs/SNES", 10},
                                {"smb://nas/Jogos/x/b.iso", "b.iso", "", 20},
                                {"smb://nas/Jogos/c", "c.sfc", "", 1}}));

  // The item has "SNES" in its path, yet the expected category is empty: the single-file branch
  // does not look at the path.
  smbfs::Dir file;
  file.File = smbfs::Item{
      .URL = "smb://nas/Jogos/SNES/a.sfc", .Name = "a.sfc", .Path = {"SNES"}, .Size = 10};
  smb_.SetDir("smb://nas/Jogos/SNES/a.sfc", file);
  got = Listar("smb://nas/Jogos/SNES/a.sfc");
  ASSERT_TRUE(got);
  EXPECT_EQ(Entries(*got), (std::vector<Entry>{{"smb://nas/Jogos/SNES/a.sfc", "a.sfc", "", 10}}));

  // The error must keep its kind on the way out, so that a caller can recognise a share that wants
  // credentials.
  smb_.SetError("smb://nas/privado", testing::FakeSmbLayer::AuthRequired());
  got = Listar("smb://nas/privado");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsKind(got.error(), smbfs::kAuthRequired));
}

TEST_F(ListarFonteTest, DriveFoldersWebDirectoriesAndOtherLinks) {
  const std::string drive =
      "https://drive.google.com/drive/folders/1AbCdEfGhIjKlMnOpQrStUvWxYz0123";
  // The fake is keyed by folder id and not by link, so the id is taken from the link with the
  // resolver's own function.
  const std::string id = *resolver::GDriveFolderID(drive);
  // The second item has an empty name and is dropped. The first keeps size 0, because a Drive
  // listing sets none.
  folders_.SetDrive(id, {{.url = "FILEID1", .name = "Zelda.sfc", .path = {"Raiz", "SNES"}},
                         {.url = "FILEID2", .name = "", .path = {"Raiz"}}});
  auto got = Listar(drive);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(
      Entries(*got),
      (std::vector<Entry>{{resolver::GDriveFileURL("FILEID1"), "Zelda.sfc", "ROMs/SNES", 0}}));

  folders_.AddWebDirLink("http://lan/roms/");
  folders_.SetFolder(
      "http://lan/roms/",
      {{.url = "http://lan/roms/nes/m.nes", .name = "m.nes", .path = {"roms", "NES"}},
       {.url = "ftp://lan/x.nes", .name = "x.nes", .path = {"roms"}},
       {.url = "javascript:alert(1)", .name = "y.nes", .path = {"roms"}},
       {.url = "HTTPS://lan/z.nes", .name = "z.nes", .path = {"roms"}}});
  got = Listar("http://lan/roms/");
  ASSERT_TRUE(got);
  EXPECT_EQ(Entries(*got),
            (std::vector<Entry>{{"http://lan/roms/nes/m.nes", "m.nes", "ROMs/NES", 0},
                                {"HTTPS://lan/z.nes", "z.nes", "", 0}}));

  // A failure registered for a known web directory has to arrive with its text unchanged.
  folders_.AddWebDirLink("http://lan/quebrado/");
  folders_.SetFolderError("http://lan/quebrado/", Error("http 500"));
  got = Listar("http://lan/quebrado/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "http 500");

  // A link of no listable kind: nothing, and no listing.
  const size_t calls = folders_.Calls().size();
  got = Listar("https://example.test/jogo.iso");
  ASSERT_TRUE(got);
  // The outer result succeeds while the inner optional is empty, which is how an unsupported link
  // differs from a failed listing.
  EXPECT_FALSE(got->has_value());
  // An unchanged call count shows that the link was turned away without asking for a listing.
  EXPECT_EQ(folders_.Calls().size(), calls);
}

}  // namespace
}  // namespace moxel::sources
