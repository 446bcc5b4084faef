#include "queue/share_delivery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "db/db_test_fixture.h"
#include "queue/romm_delivery.h"
#include "smbfs/smbfs.h"
#include "testing/eventually.h"
#include "testing/fake_share_ops.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using moxel::testing::FakeShareOps;
using moxel::testing::ReadBytes;
using moxel::testing::ScopedEnv;
using moxel::testing::WriteBytes;

constexpr char kShare[] = "smb://nas/Jogos";

class ShareDeliveryTest : public db::DbTest {
 protected:
  void SetUp() override {
    db::DbTest::SetUp();
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "lib");
    config_.SetRoot((tmp_ / "lib").string());
    ASSERT_TRUE(log::Init(tmp_ / "data"));
    destinations_ = std::make_unique<Destinations>(*db_, config_);
    Set("smb_destino", std::string("  ") + kShare + " ");
  }
  void TearDown() override {
    share_.reset();
    romm_.reset();
    log::Reset();
  }

  void Set(const char* key, const std::string& value) { ASSERT_TRUE(db_->SetSetting(key, value)); }
  std::string Log() { return ReadBytes(tmp_ / "data" / "logs" / "moxel-downloader.log"); }

  ShareDelivery& Share(ShareTiming timing = {}) {
    romm_ = std::make_unique<RommDelivery>(
        *db_, RommDelivery::Options{.default_root = tmp_ / "romm",
                                    .emit = [this](Event e) { Record(std::move(e)); }});
    ShareOps ops;
    ops.send = [this](const Context& ctx, const std::string& address, const std::string& place,
                      const fs::path& local, smbfs::UploadProgress progress) {
      return fake_.Send(ctx, address, place, local, std::move(progress));
    };
    ops.verify = [this](const Context& ctx, const std::string& remote) {
      return fake_.Verify(ctx, remote);
    };
    share_ = std::make_unique<ShareDelivery>(
        *db_, *destinations_,
        ShareDelivery::Options{
            .ops = ops,
            .emit = [this](Event e) { Record(std::move(e)); },
            .romm_ready =
                [this](int64_t id, const fs::path& main, const std::string& category) {
                  return romm_->Ready(id, main, category);
                },
            .clock = [] { return std::chrono::system_clock::now(); },
            .timing = timing,
        });
    return *share_;
  }

  // A completed ROM in its category folder, with a sidecar and box art; its path.
  fs::path Rom(int64_t* id, const std::string& name = "Game.sfc",
               const std::string& category = "ROMs/SNES") {
    auto dir = destinations_->DestDir(category);
    EXPECT_TRUE(dir);
    const fs::path folder = *dir;
    fs::create_directories(folder / ".media" / "Boxart");
    const fs::path file = folder / name;
    const std::string stem = file.stem().string();
    WriteBytes(file, "rom:" + name);
    WriteBytes(folder / (stem + ".json"), "{\"title\":\"" + stem + "\"}");
    WriteBytes(folder / ".media" / "Boxart" / (stem + ".png"), "png:" + stem);
    auto row = db_->CreateDownload("https://example.invalid/" + name, "http", category);
    EXPECT_TRUE(row);
    EXPECT_TRUE(db_->UpdateDownloadMeta(row->ID, name, category, "", ""));
    EXPECT_TRUE(db_->CompleteDownload(row->ID, file.string()));
    *id = row->ID;
    return file;
  }

  // The category folder as laid out on disk, the places' prefix.
  std::string Snes() { return *destinations_->RelDest("ROMs/SNES"); }

  db::SMBEnvio Record(int64_t id) {
    auto rec = db_->GetSMBEnvio(id);
    EXPECT_TRUE(rec && *rec);
    return rec && *rec ? **rec : db::SMBEnvio{};
  }
  void Record(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<Json> Envios(int64_t id) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const Event& e : events_) {
      if (e.type == "smb_envio" && e.download_id == id) out.push_back(*e.data);
    }
    return out;
  }
  std::string EventsText() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Event& e : events_) out += e.data ? DumpJson(*e.data) : "";
    return out;
  }

  ScopedEnv home_{"HOME", (fs::temp_directory_path()).string()};
  config::Config config_;
  std::unique_ptr<Destinations> destinations_;
  FakeShareOps fake_;
  std::unique_ptr<RommDelivery> romm_;
  std::unique_ptr<ShareDelivery> share_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST(RelSMBTest, Table) {
  struct Case {
    const char* folder;
    const char* file;
    const char* prefix;
    const char* place;
  } cases[] = {
      {"/lib/ROMs/SNES", "/lib/ROMs/SNES/Game.sfc", "ROMs/SNES", "ROMs/SNES/Game.sfc"},
      {"/lib/ROMs/SNES", "/lib/ROMs/SNES/sub/Game.sfc", "ROMs/SNES", "ROMs/SNES/sub/Game.sfc"},
      {"/lib/ROMs/SNES", "/elsewhere/Game.sfc", "ROMs/SNES", "ROMs/SNES/Game.sfc"},
      {"/lib/ROMs/SNES", "/lib/ROMs/SNES/../GBA/x.gba", "ROMs/SNES", "ROMs/SNES/x.gba"},
      {"/lib/ROMs/SNES", "/lib/ROMs/SNES", "ROMs/SNES", "ROMs/SNES/SNES"},
      {"", "/x/Game.sfc", "", "Game.sfc"},
      {"/lib", "/lib/a/b.iso", "../..", "a/b.iso"},
  };
  for (const Case& c : cases) {
    const std::string place = relSMB(c.folder, c.file, c.prefix);
    EXPECT_EQ(place, c.place) << c.file;
    EXPECT_EQ(place.find(".."), std::string::npos) << place;
  }
}

TEST(SmbErroTextoTest, Table) {
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {Wrap(Error(smbfs::kAuthRequired, std::string(smbfs::kAuthRequiredText)), "upload"),
       "a pasta compartilhada pede usuário e senha"},
      {Wrap(Error(smbfs::kWriteRefused, std::string(smbfs::kWriteRefusedText)), "upload"),
       "a pasta compartilhada não deixa gravar"},
      {Wrap(Error(smbfs::kNotFound, std::string(smbfs::kNotFoundText)), "upload"),
       "a pasta compartilhada não foi encontrada"},
      {Error("não foi possível conectar a nas"),
       "o PC ou NAS não respondeu. Tento de novo sozinho."},
      {Error("disco cheio"), "disco cheio"},
  };
  for (const Case& c : cases) EXPECT_EQ(smbErroTexto(c.err), c.text);
  EXPECT_EQ(AbrirNaPasta("Game.sfc").error().Text(), "sem pasta escolhida");
}

TEST_F(ShareDeliveryTest, BlankDestinationMakesNoRecord) {
  for (const char* value : {"", "   "}) {
    Set("smb_destino", value);
    ShareDelivery& s = Share({.first_retry = 1ms, .retry_every = 1h});
    int64_t id = 0;
    const fs::path file = Rom(&id);
    s.agendarSMB(id, {file}, "ROMs/SNES", false);
    s.Start(Context::Background());
    s.WaitIdle();
    EXPECT_FALSE(*db_->GetSMBEnvio(id));
    EXPECT_TRUE(fake_.Places().empty());
    EXPECT_TRUE(fs::exists(file));
  }
}

TEST_F(ShareDeliveryTest, KeepOrRemoveLocalCopies) {
  struct Case {
    const char* manter;
    bool removed;
  } cases[] = {{"1", false}, {"true", false}, {"TRUE", true}, {"yes", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manter);
    Set("smb_destino_manter", c.manter);
    ShareDelivery& s = Share();
    int64_t id = 0;
    const fs::path file = Rom(&id, std::string("G") + c.manter + ".sfc");
    const std::string stem = file.stem().string();
    s.agendarSMB(id, {file}, "ROMs/SNES", false);
    s.WaitIdle();
    const db::SMBEnvio rec = Record(id);
    EXPECT_EQ(rec.Status, "feito");
    const std::string remote = std::string(kShare) + "/" + Snes() + "/" + stem + ".sfc";
    EXPECT_EQ(rec.Destino, remote);
    const auto files = fake_.Files();
    EXPECT_EQ(files.at(Snes() + "/" + stem + ".sfc"), "rom:" + stem + ".sfc");
    EXPECT_EQ(files.at(Snes() + "/" + stem + ".json"), "{\"title\":\"" + stem + "\"}");
    EXPECT_EQ(files.at(Snes() + "/.media/Boxart/" + stem + ".png"), "png:" + stem);
    const fs::path folder = file.parent_path();
    EXPECT_EQ(!fs::exists(file), c.removed);
    EXPECT_EQ(!fs::exists(folder / (stem + ".json")), c.removed);
    EXPECT_EQ(!fs::exists(folder / ".media" / "Boxart" / (stem + ".png")), c.removed);
    EXPECT_EQ(db_->GetDownload(id)->DestPath.value_or(""), c.removed ? remote : file.string());
    const auto envios = Envios(id);
    ASSERT_FALSE(envios.empty());
    const Json& last = envios.back();
    EXPECT_EQ(last["status"], "feito");
    EXPECT_EQ(last["local_removido"], c.removed);
    EXPECT_EQ(last["done"], last["total"]);
    EXPECT_EQ(last["pasta"], false);
    EXPECT_EQ(envios.front()["status"], "enviando");
    EXPECT_EQ(envios.front()["done"], 0);
  }
}

TEST_F(ShareDeliveryTest, JsonMainFileTravelsAlone) {
  ShareDelivery& s = Share();
  int64_t id = 0;
  const fs::path file = Rom(&id, "notes.json");
  s.agendarSMB(id, {file}, "ROMs/SNES", false);
  s.WaitIdle();
  EXPECT_EQ(fake_.Places(), std::vector<std::string>{Snes() + "/notes.json"});
}

TEST_F(ShareDeliveryTest, WaitingRecordGoesAfterEnrichmentUnderTheNewName) {
  ShareDelivery& s = Share();
  int64_t id = 0;
  const fs::path file = Rom(&id, "sg_usa.sfc");
  s.agendarSMB(id, {file}, "ROMs/SNES", true);
  s.WaitIdle();
  EXPECT_EQ(Record(id).Status, "aguardando");
  EXPECT_TRUE(fake_.Places().empty());
  // Enrichment renamed the game.
  const fs::path renamed = file.parent_path() / "Some Game.sfc";
  fs::rename(file, renamed);
  s.smbDepoisDaCapa(id, file, renamed);
  s.WaitIdle();
  EXPECT_EQ(Record(id).Status, "feito");
  EXPECT_EQ(fake_.Places().front(), Snes() + "/Some Game.sfc");
}

TEST_F(ShareDeliveryTest, TwoResendsStartOneUploadAndDoneIsFinal) {
  ShareDelivery& s = Share();
  int64_t id = 0;
  const fs::path file = Rom(&id, "Solo.sfc");
  Set("smb_destino_manter", "1");
  ASSERT_TRUE(db_->QueueSMBEnvio(id, {{file.string(), "ROMs/SNES/Solo.sfc"}}, "pendente"));
  fake_.CloseGate();
  EXPECT_EQ(s.ReenviarSMB(), 1);
  ASSERT_TRUE(moxel::testing::Eventually([&] { return fake_.Held() == 1; }));
  EXPECT_EQ(s.ReenviarSMB(), 1);
  fake_.OpenGate();
  s.WaitIdle();
  EXPECT_EQ(fake_.Places().size(), 3u);  // the ROM and its two companions, once
  EXPECT_EQ(Record(id).Status, "feito");
  EXPECT_EQ(s.ReenviarSMB(), 0);
  s.enviarSMB(Context::Background(), id);
  EXPECT_EQ(fake_.Places().size(), 3u);
}

TEST_F(ShareDeliveryTest, ShutdownDuringUploadLeavesPendingWithoutAnAttempt) {
  ShareDelivery& s = Share();
  int64_t id = 0;
  const fs::path file = Rom(&id);
  fake_.CloseGate();
  s.agendarSMB(id, {file}, "ROMs/SNES", false);
  ASSERT_TRUE(moxel::testing::Eventually([&] { return fake_.Held() == 1; }));
  s.Close();
  const db::SMBEnvio rec = Record(id);
  EXPECT_EQ(rec.Status, "pendente");
  EXPECT_EQ(rec.Tentativas, 0);
  EXPECT_EQ(fake_.Cancelled(), 1);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(ShareDeliveryTest, RetryPassTakesInterruptedAndStaleRecords) {
  Set("smb_destino_manter", "1");
  int64_t sending = 0, stale = 0, fresh = 0;
  const fs::path a = Rom(&sending, "A.sfc");
  const fs::path b = Rom(&stale, "B.sfc");
  const fs::path c = Rom(&fresh, "C.sfc");
  ASSERT_TRUE(db_->QueueSMBEnvio(sending, {{a.string(), "ROMs/SNES/A.sfc"}}, "enviando"));
  ASSERT_TRUE(db_->QueueSMBEnvio(stale, {{b.string(), "ROMs/SNES/B.sfc"}}, "aguardando"));
  ASSERT_TRUE(db_->QueueSMBEnvio(fresh, {{c.string(), "ROMs/SNES/C.sfc"}}, "aguardando"));
  MustExec("UPDATE smb_envios SET atualizado = '2020-01-01 00:00:00' WHERE download_id = ?",
           {stale});
  ShareDelivery& s = Share({.first_retry = 1ms, .retry_every = 1h});
  s.Start(Context::Background());
  ASSERT_TRUE(moxel::testing::Eventually([&] { return Record(stale).Status == "feito"; }));
  s.WaitIdle();
  EXPECT_EQ(Record(sending).Status, "feito");
  EXPECT_EQ(Record(fresh).Status, "aguardando");
}

TEST_F(ShareDeliveryTest, FailuresEndInErrorAndKeepEverything) {
  struct Case {
    const char* what;
    std::function<void(int64_t id, const fs::path& file)> arrange;
    std::string error;
  } cases[] = {
      {"damaged list",
       [this](int64_t id, const fs::path&) {
         MustExec(
             "INSERT INTO smb_envios (download_id, arquivos, status) VALUES (?, ?, 'pendente')",
             {id, "not a list"});
       },
       "a lista de arquivos deste envio está danificada"},
      {"empty list",
       [this](int64_t id, const fs::path&) { ASSERT_TRUE(db_->QueueSMBEnvio(id, {}, "pendente")); },
       "a lista de arquivos deste envio está danificada"},
      {"missing main file",
       [this](int64_t id, const fs::path& file) {
         ASSERT_TRUE(
             db_->QueueSMBEnvio(id, {{file.string() + ".gone", "ROMs/SNES/x.sfc"}}, "pendente"));
         ASSERT_TRUE(db_->SetDestPath(id, (file.string() + ".also-gone")));
       },
       "o arquivo MAIN.gone não está mais no aparelho"},
      {"share copy differs",
       [this](int64_t id, const fs::path& file) {
         fake_.Corrupt("ROMs/SNES/" + file.filename().string());
         ASSERT_TRUE(db_->QueueSMBEnvio(
             id, {{file.string(), "ROMs/SNES/" + file.filename().string()}}, "pendente"));
       },
       "a cópia na pasta compartilhada não confere com este aparelho"},
      {"refused login",
       [this](int64_t id, const fs::path& file) {
         fake_.FailWith([] {
           return Wrap(Error(smbfs::kAuthRequired, std::string(smbfs::kAuthRequiredText)),
                       "smb://user:segredo@nas/Jogos");
         });
         ASSERT_TRUE(db_->QueueSMBEnvio(
             id, {{file.string(), "ROMs/SNES/" + file.filename().string()}}, "pendente"));
       },
       "a pasta compartilhada pede usuário e senha"},
  };
  Set("smb_destino", "smb://user:segredo@nas/Jogos");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShareDelivery& s = Share();
    int64_t id = 0;
    const fs::path file = Rom(&id, "MAIN" + std::to_string(n++) + ".sfc");
    std::string want = c.error;
    if (want.find("MAIN.gone") != std::string::npos) {
      want.replace(want.find("MAIN.gone"), 9, file.filename().string() + ".gone");
    }
    const size_t uploads = fake_.Places().size();
    c.arrange(id, file);
    s.ReenviarSMB();
    s.WaitIdle();
    const db::SMBEnvio rec = Record(id);
    EXPECT_EQ(rec.Status, "erro");
    EXPECT_EQ(rec.Erro, want);
    EXPECT_EQ(rec.Tentativas, 1);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(db_->GetDownload(id)->DestPath.value_or("").starts_with("smb:"), false);
    const auto envios = Envios(id);
    ASSERT_FALSE(envios.empty());
    EXPECT_EQ(envios.back()["error"], want);
    if (std::string(c.what).find("list") != std::string::npos) {
      EXPECT_EQ(fake_.Places().size(), uploads);
    }
    fake_.FailWith(nullptr);
  }
  EXPECT_EQ(Log().find("segredo"), std::string::npos);
  EXPECT_EQ(EventsText().find("segredo"), std::string::npos);
  EXPECT_NE(Log().find("para smb://user@nas/Jogos: "), std::string::npos) << Log();
}

TEST_F(ShareDeliveryTest, RomMFirstBeforeLocalCopiesGo) {
  Set("romm_enabled", "true");
  fs::create_directories(tmp_ / "romm");
  Set("romm_lib_mount", (tmp_ / "romm").string());
  ShareDelivery& s = Share();
  int64_t id = 0;
  const fs::path file = Rom(&id, "Doom.exe", "Jogos/PC");
  s.agendarSMB(id, {file}, "Jogos/PC", false);
  s.WaitIdle();
  // The library root is an empty folder, not a mount: nothing goes to RomM, the local copy stays.
  EXPECT_EQ(Record(id).Status, "feito");
  EXPECT_EQ(Envios(id).back()["local_removido"], false);
  EXPECT_EQ(db_->GetDownload(id)->DestPath.value_or(""), file.string());
  EXPECT_NE(Log().find("smb: envio " + std::to_string(id) +
                       ": cópias locais mantidas até a entrega ao RomM"),
            std::string::npos);
  // The library comes back: the RomM pass delivers it.
  WriteBytes(tmp_ / "romm" / "README", "up");
  EXPECT_EQ(romm_->RetryUndelivered(), 1);
  EXPECT_EQ(ReadBytes(tmp_ / "romm" / "win" / "Doom.exe"), "rom:Doom.exe");

  // Mounted from the start: delivered to RomM before the local copy goes.
  int64_t id2 = 0;
  const fs::path file2 = Rom(&id2, "Quake.exe", "Jogos/PC");
  s.agendarSMB(id2, {file2}, "Jogos/PC", false);
  s.WaitIdle();
  EXPECT_EQ(ReadBytes(tmp_ / "romm" / "win" / "Quake.exe"), "rom:Quake.exe");
  EXPECT_FALSE(fs::exists(file2));
  EXPECT_EQ(Envios(id2).back()["local_removido"], true);
}

}  // namespace
}  // namespace moxel::queue
