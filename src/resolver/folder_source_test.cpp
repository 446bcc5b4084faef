/*
 * Checks the link rules as tables of literal links and expected answers, then the FolderSource
 * objects built over them. The rule tests call the free functions, which need no source and no
 * network. The last two tests go through the interface: one asks the shipped source only for link
 * answers, the other asks a source without parts for a listing and expects an error.
 */
#include "resolver/folder_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace moxel::resolver {
namespace {

TEST(FolderLinkRulesTest, DriveFolderIds) {
  struct Case {
    const char* link;
    std::optional<std::string> id;
  };
  // An id taken from the path needs at least ten characters: "abcdefghij" passes and "abcdefghi"
  // does not. The id query value of embeddedfolderview has no such minimum, so "short" passes. The
  // host is compared without regard to case, but a link with a port, even the default 443, or
  // without a scheme gives no id.
  const Case cases[] = {
      {"https://drive.google.com/drive/folders/1AbC_-xyz9", "1AbC_-xyz9"},
      {"  https://drive.google.com/drive/u/2/folders/1AbC_-xyz9QQ?usp=sharing ", "1AbC_-xyz9QQ"},
      {"https://DOCS.google.com/folders/abcdefghij#x", "abcdefghij"},
      {"https://drive.google.com/drive/folders/abcdefghi", std::nullopt},  // 9 characters
      {"https://drive.google.com/embeddedfolderview?id=short&x=1", "short"},
      {"https://drive.google.com/embeddedfolderview?x=1", std::nullopt},
      {"https://drive.google.com:443/drive/folders/1AbC_-xyz9", std::nullopt},
      {"https://evil.test/drive.google.com/drive/folders/1AbC_-xyz9", std::nullopt},
      {"https://drive.google.com/file/d/1AbC_-xyz9/view", std::nullopt},
      {"drive.google.com/drive/folders/1AbC_-xyz9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(GDriveFolderID(c.link), c.id);
  }
  EXPECT_EQ(GDriveFileURL("1AbC_-xyz9"), "https://drive.google.com/file/d/1AbC_-xyz9/view");
}

TEST(FolderLinkRulesTest, DriveFileIds) {
  struct Case {
    const char* link;
    std::optional<std::string> id;
  };
  // The same ten-character minimum holds for "/file/d/" paths, while a query id may have any
  // length but zero and comes back percent-decoded, so "a%20b" gives "a b". A link recognised as a
  // folder gives no file id, even with "?id=Y" added.
  const Case cases[] = {
      {"https://drive.google.com/file/d/1AbC_-xyz9Q/view?usp=sharing", "1AbC_-xyz9Q"},
      {"https://drive.google.com/open?id=abc", "abc"},
      {"https://drive.google.com/uc?export=download&id=a%20b", "a b"},
      {"https://drive.usercontent.google.com/download?id=X&export=download", "X"},
      {"  https://DRIVE.Google.com/file/d/1AbC_-xyz9Q/view  ", "1AbC_-xyz9Q"},
      {"https://drive.google.com/embeddedfolderview?id=X", std::nullopt},
      {"https://drive.google.com/drive/folders/1AbC_-xyz9?id=Y", std::nullopt},
      {"https://drive.google.com:443/file/d/1AbC_-xyz9Q/view", std::nullopt},
      {"drive.google.com/file/d/1AbC_-xyz9Q/view", std::nullopt},
      {"https://evil.test/file/d/1AbC_-xyz9Q/view", std::nullopt},
      {"https://drive.google.com/file/d/short/view", std::nullopt},
      {"https://drive.google.com/open?id=", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(GDriveFileID(c.link), c.id);
  }
}

TEST(FolderLinkRulesTest, HostFoldersAndWebDirectories) {
  struct Case {
    const char* link;
    bool host_folder;
    bool web_dir;
  };
  // No link here is expected to be both a host folder and a web directory. A MEGA folder needs its
  // key after "#", and a "/file/" part behind the key turns the link into a single file. For web
  // directories a last path element without an extension passes with or without the closing slash,
  // while "game.sfc" is taken as a file.
  const Case cases[] = {
      {"https://mega.nz/folder/AbCdEf12#keykeykey", true, false},
      {"https://mega.nz/folder/AbCdEf12#keykeykey/file/XyZ", false, false},
      {"https://mega.nz/folder/AbCdEf12#keykeykey/folder/Sub1", true, false},
      {"https://mega.nz/#F!AbCdEf12!keykeykey", true, false},
      {"https://mega.nz/file/AbCdEf12#keykeykey", false, false},
      {"https://mega.nz/folder/AbCdEf12", false, false},
      {"https://1drv.ms/f/s!AbCdEf", true, false},
      {"https://1drv.ms/u/s!AbCdEf", false, false},
      {"https://1drv.ms/f/s!AbCdEf#moxel-od=drive1/item1", false, false},
      // Cut at the first "/": an item part holding "/" is no item, so the link is the folder.
      {"https://1drv.ms/f/s!AbCdEf#moxel-od=drive1/item1/x", true, false},
      {"https://onedrive.live.com/f/s!AbCdEf", false, false},
      {"https://www.mediafire.com/folder/abc123xyz/Roms", true, false},
      {"https://www.mediafire.com/folder/AB", false, false},
      {"https://pixeldrain.com/l/AbCd1234", true, false},
      {"https://pixeldrain.com/api/list/AbCd1234", true, false},
      {"https://pixeldrain.com/u/AbCd1234", false, false},
      {"https://gofile.io/d/abc", false, false},
      {"https://roms.example.org/pub/snes/", false, true},
      {"https://roms.example.org", false, true},
      {"http://roms.example.org/pub/snes", false, true},
      {"https://roms.example.org/pub/game.sfc", false, false},
      {"ftp://roms.example.org/pub/", false, false},
      {"https://www.youtube.com/channel/abc", false, false},
  };
  for (const Case& c : cases) {
    // Adds the link to a failure message, which would otherwise not tell which row of the loop
    // failed.
    SCOPED_TRACE(c.link);
    EXPECT_EQ(IsHostFolder(c.link), c.host_folder);
    EXPECT_EQ(LooksLikeWebDirURL(c.link), c.web_dir);
  }
}

// Listing through the shipped source would reach the real services; its link rules are local.
TEST(ShippedFolderSourceTest, AnswersTheLinkRules) {
  auto source = ShippedFolderSource();
  // An empty optional compares unequal to the text, so a missing id fails here without being
  // dereferenced.
  EXPECT_EQ(source->GDriveFolderID("https://drive.google.com/drive/folders/1AbC_-xyz9"),
            "1AbC_-xyz9");
  EXPECT_TRUE(source->IsHostFolder("https://pixeldrain.com/l/AbCd1234"));
  EXPECT_TRUE(source->LooksLikeWebDirURL("https://roms.example.org/pub/"));
}

TEST(NewFolderSourceTest, EmptyDrivePartStillFails) {
  // The empty braces leave both parts null. The id is well formed, so the missing Drive part is
  // what makes the call fail.
  auto drive = NewFolderSource({})->ListGDriveFolder(Context::Background(), "1AbC_-xyz9");
  // Has to stop the test on success, since error() may only be read from a result that holds no
  // value.
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error().Text(),
            "listagem de pastas do Google Drive ainda não disponível nesta versão");
}

}  // namespace
}  // namespace moxel::resolver
