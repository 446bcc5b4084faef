#include "smbfs/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "testing/file_helpers.h"
#include "testing/memory_secret_store.h"
#include "testing/temp_dir.h"

namespace moxel::smbfs {
namespace {

namespace fs = std::filesystem;
using moxel::testing::FileMode;
using moxel::testing::ReadBytes;
using moxel::testing::WriteBytes;

class CredentialsTest : public moxel::testing::TempDirTest {
 protected:
  void SetUp() override { credentials_.SetCredentialsFile(file_); }

  fs::path file_ = tmp_ / "config" / "moxel" / "smb.json";
  moxel::testing::MemorySecretStore secrets_;
  Credentials credentials_{secrets_};
};

TEST_F(CredentialsTest, FileHoldsUsersAndTheStoreHoldsPasswords) {
  ASSERT_TRUE(credentials_.SaveCredential("NAS.local", "ana", "s3nha-secreta", "EMPRESA"));
  ASSERT_TRUE(credentials_.SaveCredential("192.168.0.5", "bia", "outra-senha", ""));
  EXPECT_EQ(FileMode(file_), 0600);
  EXPECT_EQ(FileMode(file_.parent_path()), 0700);
  const std::string text = ReadBytes(file_);
  EXPECT_EQ(text,
            "{\n"
            "  \"192.168.0.5\": {\n"
            "    \"user\": \"bia\"\n"
            "  },\n"
            "  \"nas.local\": {\n"
            "    \"domain\": \"EMPRESA\",\n"
            "    \"user\": \"ana\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(text.find("s3nha"), std::string::npos);
  EXPECT_EQ(secrets_.Snapshot(),
            (std::map<std::string, std::string>{{"192.168.0.5", "outra-senha"},
                                                {"nas.local", "s3nha-secreta"}}));
  auto found = credentials_.Lookup("Nas.Local");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (Credential{"ana", "s3nha-secreta", "EMPRESA"}));
}

TEST_F(CredentialsTest, EmptyUserForgetsTheHost) {
  ASSERT_TRUE(credentials_.SaveCredential("nas", "ana", "pw", ""));
  ASSERT_TRUE(credentials_.SaveCredential("NAS", "  ", "", ""));
  EXPECT_TRUE(secrets_.Snapshot().empty());
  EXPECT_EQ(ReadBytes(file_), "{}\n");
  auto found = credentials_.Lookup("nas");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());

  moxel::testing::MemorySecretStore other;
  Credentials unset(other);
  auto refused = unset.SaveCredential("nas", "ana", "pw", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "arquivo de credenciais não configurado");
}

TEST_F(CredentialsTest, AnUnreadableFileIsNeverOverwritten) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void()> before_save = [] {};
  };
  const std::string good = "{\n  \"nas\": {\n    \"user\": \"ana\"\n  }\n}\n";
  const Case cases[] = {
      {"malformed", [&] { WriteBytes(file_, "{\"nas\": {\"user\": "); }},
      {"not an object", [&] { WriteBytes(file_, "[1, 2]"); }},
      {"a folder", [&] { fs::create_directories(file_); }},
      {"store refuses", [&] { WriteBytes(file_, good); }, [&] { secrets_.SetFailWrites(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file_);
    fs::create_directories(file_.parent_path());
    secrets_.SetFailWrites(false);
    c.make();
    const std::string before = fs::is_directory(file_) ? "" : ReadBytes(file_);
    c.before_save();
    auto saved = credentials_.SaveCredential("outro", "bia", "pw", "");
    ASSERT_FALSE(saved);
    if (c.name != "store refuses") {
      EXPECT_TRUE(saved.error().Text().starts_with("arquivo de credenciais ilegível: "))
          << saved.error().Text();
      auto normalized = credentials_.Normalize("smb://bia:pw@outro/Jogos");
      ASSERT_FALSE(normalized);
      EXPECT_TRUE(normalized.error().Text().starts_with("arquivo de credenciais ilegível: "));
      EXPECT_FALSE(credentials_.MigrateLegacy());
    }
    if (fs::is_directory(file_)) {
      EXPECT_TRUE(fs::is_empty(file_));
    } else {
      EXPECT_EQ(ReadBytes(file_), before);
    }
  }
}

TEST_F(CredentialsTest, LegacyPasswordsAreReadThenMovedIntoTheStore) {
  fs::create_directories(file_.parent_path());
  WriteBytes(file_,
             R"({"nas": {"user": "ana", "pass": "velha"}, "pc": {"user": "bia", "pass": "x"}})",
             0600);
  ASSERT_TRUE(secrets_.Store("pc", "guardada"));
  auto found = credentials_.Lookup("nas");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->password, "velha");

  secrets_.SetFailWrites(true);
  const std::string before = ReadBytes(file_);
  EXPECT_FALSE(credentials_.MigrateLegacy());
  EXPECT_EQ(ReadBytes(file_), before);

  secrets_.SetFailWrites(false);
  ASSERT_TRUE(credentials_.MigrateLegacy());
  const std::string after = ReadBytes(file_);
  EXPECT_EQ(after.find("pass"), std::string::npos) << after;
  EXPECT_EQ(after.find("velha"), std::string::npos);
  // The store's own password wins over an older one left in the file.
  EXPECT_EQ(secrets_.Snapshot(),
            (std::map<std::string, std::string>{{"nas", "velha"}, {"pc", "guardada"}}));
  EXPECT_EQ(credentials_.Lookup("nas").value()->password, "velha");
}

TEST_F(CredentialsTest, ChoosesWhoLogsIn) {
  ASSERT_TRUE(credentials_.SaveCredential("caixa", "caixa", "salva", "CASA"));
  struct Case {
    std::string address;
    Credential want;
  };
  const Case cases[] = {
      {"smb://Caixa@CAIXA/Jogos", {"caixa", "salva", "CASA"}},
      {"smb://caixa/Jogos", {"caixa", "salva", "CASA"}},
      {"smb://outro@caixa/Jogos", {"outro", "", ""}},
      {"smb://nas/Jogos", {"guest", "", ""}},
      {"smb://D;ana:propria@caixa/Jogos", {"ana", "propria", "D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto target = Parse(c.address);
    ASSERT_TRUE(target);
    auto chosen = credentials_.For(*target);
    ASSERT_TRUE(chosen) << chosen.error().Text();
    EXPECT_EQ(*chosen, c.want);
  }
}

TEST_F(CredentialsTest, NormalizeSavesThePasswordAndDropsIt) {
  auto plain = credentials_.Normalize("\\\\NAS\\Jogos\\PS2");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "smb://NAS/Jogos/PS2");
  EXPECT_FALSE(fs::exists(file_));

  auto saved = credentials_.Normalize("smb://ana:p%40ss@NAS/Jogos");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, "smb://ana@NAS/Jogos");
  EXPECT_EQ(secrets_.Snapshot(), (std::map<std::string, std::string>{{"nas", "p@ss"}}));
  EXPECT_EQ(credentials_.Lookup("nas").value()->user, "ana");
}

}  // namespace
}  // namespace moxel::smbfs
