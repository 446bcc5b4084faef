/*
 * These tests run the delivery methods of DB on the database the DbTest fixture provides, and
 * check the outcome both through the typed readers and through raw SQL where a reader would hide a
 * difference, such as NULL against an empty text. A delivery refers to a download, so tests insert
 * downloads first and use their ids as keys. Where order or age matters, `atualizado` is
 * overwritten with fixed text after the call under test's setup, because the write methods stamp
 * the current time. Several raw queries have no WHERE and count on the table holding a single
 * delivery.
 */
#include <gtest/gtest.h>

#include "db/db_test_fixture.h"
#include "testing/scoped_env.h"

namespace moxel::db {
namespace {

using Arquivos = std::vector<SMBArquivo>;

// The helpers use EXPECT, not ASSERT, because they return values: a failure is recorded and the
// test goes on with a fallback value.
class SmbTest : public DbTest {
 protected:
  // The URL is the same each time, so downloads are told apart by id alone. A failed insert is
  // recorded and gives 0.
  int64_t AddDownload() {
    auto id = db_->Insert("INSERT INTO downloads (url) VALUES ('https://e/x')");
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  // Unwraps two layers: the Result says whether the read worked, the optional inside whether a row
  // exists. If either is missing the test fails but still gets a default SMBEnvio, so nothing is
  // dereferenced.
  SMBEnvio MustGet(int64_t download_id) {
    auto got = db_->GetSMBEnvio(download_id);
    EXPECT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got && *got) << "no delivery for " << download_id;
    return got && *got ? **got : SMBEnvio{};
  }

  // Keeps the order in which the rows came back, so comparing with an expected vector also checks
  // the sort by download_id.
  std::vector<int64_t> Due(Time cutoff) {
    auto list = db_->ListSMBParaEnviar(cutoff);
    EXPECT_TRUE(list) << list.error().Text();
    std::vector<int64_t> ids;
    if (list) {
      for (const auto& e : *list) ids.push_back(e.DownloadID);
    }
    return ids;
  }

  // Spaces, parentheses and a non-ASCII letter are in the paths on purpose: they must come through
  // JSON and back unchanged.
  const Arquivos files_ = {{"/data/Game (USA).iso", "SNES/Game (USA).iso"},
                           {"/data/Pokémon.png", "SNES/Pokémon.png"}};
};

TEST_F(SmbTest, QueueStoresTheListAsLocalRelObjects) {
  int64_t dl = AddDownload();
  ASSERT_TRUE(db_->QueueSMBEnvio(dl, files_, "aguardando"));

  // `destino IS NULL` and `erro IS NULL` are asked in SQL because Text() gives an empty string for
  // NULL too.
  auto raw = db_->QueryRow(
      "SELECT arquivos, destino IS NULL, erro IS NULL, tentativas, atualizado FROM smb_envios");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text(0), R"([{"local":"/data/Game (USA).iso","rel":"SNES/Game (USA).iso"},)"
                          R"({"local":"/data/Pokémon.png","rel":"SNES/Pokémon.png"}])");
  EXPECT_EQ(raw->Int(1), 1);
  EXPECT_EQ(raw->Int(2), 1);
  EXPECT_EQ(raw->Int(3), 0);

  SMBEnvio e = MustGet(dl);
  EXPECT_EQ(e.DownloadID, dl);
  EXPECT_EQ(e.Arquivos, files_);
  EXPECT_FALSE(e.ArquivosInvalidos);
  EXPECT_EQ(e.Status, "aguardando");
  EXPECT_EQ(e.Destino, "");
  EXPECT_EQ(e.Erro, "");
  EXPECT_EQ(e.Tentativas, 0);
  // Formatting the parsed time again must give the stored text, so reading neither shifts nor
  // rounds it.
  EXPECT_EQ(FormatDbTime(e.Atualizado), raw->Text(4));
  // The stamp comes from the database clock in whole seconds, so it is compared with a tolerance.
  EXPECT_LE(std::chrono::abs(e.Atualizado - Now()), std::chrono::seconds(60));

  // The same id takes the ON CONFLICT branch, and an empty list must be stored as an empty array,
  // not as null.
  ASSERT_TRUE(db_->QueueSMBEnvio(dl, {}, "pendente"));
  auto empty = db_->QueryRow("SELECT arquivos FROM smb_envios");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(0), "[]");
}

TEST_F(SmbTest, RequeueRestartsAttemptsAndKeepsDestination) {
  int64_t dl = AddDownload();
  ASSERT_TRUE(db_->QueueSMBEnvio(dl, files_, "pendente"));
  ASSERT_TRUE(db_->SetSMBStatus(dl, "enviando", "//nas/jogos/SNES", ""));
  // Each pass adds one attempt, 0 to 3. The empty destination leaves the one set by the "enviando"
  // step in place.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_->SetSMBStatus(dl, "erro", "", "timeout"));
  // CURRENT_TIMESTAMP has a resolution of one second, so without this old date the requeue could
  // carry the same time and the later EXPECT_GT would fail.
  MustExec("UPDATE smb_envios SET atualizado = '2020-01-01 00:00:00'");
  SMBEnvio before = MustGet(dl);
  ASSERT_EQ(before.Tentativas, 3);
  ASSERT_EQ(before.Erro, "timeout");

  const Arquivos renamed = {{"/data/Game.iso", "SNES/Game.iso"}};
  ASSERT_TRUE(db_->QueueSMBEnvio(dl, renamed, "aguardando"));
  SMBEnvio after = MustGet(dl);
  EXPECT_EQ(after.Status, "aguardando");
  EXPECT_EQ(after.Tentativas, 0);
  EXPECT_EQ(after.Erro, "");
  EXPECT_EQ(after.Destino, "//nas/jogos/SNES");
  EXPECT_EQ(after.Arquivos, renamed);
  EXPECT_GT(after.Atualizado, before.Atualizado);
  // The count of 1 shows that requeueing updated the row and did not add a second one.
  auto erro_null = db_->QueryRow("SELECT erro IS NULL, COUNT(*) FROM smb_envios");
  ASSERT_TRUE(erro_null);
  EXPECT_EQ(erro_null->Int(0), 1);
  EXPECT_EQ(erro_null->Int(1), 1);
}

TEST_F(SmbTest, StatusChangesCountFailuresAndKeepDestination) {
  int64_t dl = AddDownload();
  ASSERT_TRUE(db_->QueueSMBEnvio(dl, files_, "pendente"));

  struct Step {
    const char* status;
    const char* destino;
    const char* erro;
    int64_t want_tentativas;
    const char* want_destino;
    const char* want_erro;
  };
  // The steps share one row, so each expectation builds on the steps before it. Only "erro" raises
  // the count, even with no text (2 to 3), and later successes do not lower it. An empty
  // destination keeps "//nas/a" until "//nas/b" replaces it, while an empty error text clears the
  // old one.
  const Step steps[] = {
      {"enviando", "//nas/a", "", 0, "//nas/a", ""},
      {"erro", "", "falha 1", 1, "//nas/a", "falha 1"},
      {"erro", "", "falha 2", 2, "//nas/a", "falha 2"},
      {"erro", "", "", 3, "//nas/a", ""},
      {"enviando", "", "", 3, "//nas/a", ""},
      {"feito", "//nas/b", "", 3, "//nas/b", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.status << " " << s.destino << " " << s.erro);
    ASSERT_TRUE(db_->SetSMBStatus(dl, s.status, s.destino, s.erro));
    SMBEnvio e = MustGet(dl);
    EXPECT_EQ(e.Status, s.status);
    EXPECT_EQ(e.Tentativas, s.want_tentativas);
    EXPECT_EQ(e.Destino, s.want_destino);
    EXPECT_EQ(e.Erro, s.want_erro);
    EXPECT_EQ(e.Arquivos, files_);
  }
  // The last step passed an empty error, which must be stored as NULL.
  auto raw = db_->QueryRow("SELECT erro IS NULL FROM smb_envios");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Int(0), 1);
}

// Unlike a requeue, replacing the list leaves the history alone: the one attempt, its error text
// and the destination all stay, and only list, status and time change.
TEST_F(SmbTest, UpdateArquivosKeepsAttemptsErrorAndDestination) {
  int64_t dl = AddDownload();
  ASSERT_TRUE(db_->QueueSMBEnvio(dl, files_, "aguardando"));
  ASSERT_TRUE(db_->SetSMBStatus(dl, "erro", "//nas/x", "disco cheio"));
  MustExec("UPDATE smb_envios SET atualizado = '2020-01-01 00:00:00'");

  const Arquivos renamed = {{"/data/Game (USA).iso", "SNES/Game.iso"}};
  ASSERT_TRUE(db_->UpdateSMBArquivos(dl, renamed, "pendente"));
  SMBEnvio e = MustGet(dl);
  EXPECT_EQ(e.Arquivos, renamed);
  EXPECT_EQ(e.Status, "pendente");
  EXPECT_EQ(e.Tentativas, 1);
  EXPECT_EQ(e.Erro, "disco cheio");
  EXPECT_EQ(e.Destino, "//nas/x");
  EXPECT_GT(e.Atualizado, *ParseDbTime("2020-01-01 00:00:00"));
}

// A download without a delivery is a successful read holding an empty optional, so callers can
// tell it from a database failure.
TEST_F(SmbTest, GetWithoutDeliveryIsNoRecordAndNoError) {
  int64_t dl = AddDownload();
  auto got = db_->GetSMBEnvio(dl);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got);
}

TEST_F(SmbTest, InvalidUtf8PathIsRefusedAndNothingStored) {
  int64_t fresh = AddDownload();
  int64_t existing = AddDownload();
  ASSERT_TRUE(db_->QueueSMBEnvio(existing, files_, "aguardando"));

  // The byte FF occurs nowhere in UTF-8, and C3 opens a two-byte sequence that the following dot
  // does not continue. In the first list the bad path comes second, so a good first entry must not
  // be stored on its own.
  const Arquivos bad_local = {{"/data/ok.iso", "ok.iso"}, {"/data/bad\xFF.iso", "bad.iso"}};
  const Arquivos bad_rel = {{"/data/bad.iso", "SNES/bad\xC3.iso"}};
  for (const Arquivos& bad : {bad_local, bad_rel}) {
    SCOPED_TRACE(bad.back().Rel);
    auto queued = db_->QueueSMBEnvio(fresh, bad, "pendente");
    ASSERT_FALSE(queued);
    EXPECT_NE(queued.error().Text().find("not valid UTF-8"), std::string::npos)
        << queued.error().Text();
    auto none = db_->GetSMBEnvio(fresh);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Both writers encode the list before they run any SQL, so the row that was there keeps its
    // files and its status.
    ASSERT_FALSE(db_->QueueSMBEnvio(existing, bad, "pendente"));
    ASSERT_FALSE(db_->UpdateSMBArquivos(existing, bad, "pendente"));
    SMBEnvio kept = MustGet(existing);
    EXPECT_EQ(kept.Arquivos, files_);
    EXPECT_EQ(kept.Status, "aguardando");
  }
}

TEST_F(SmbTest, DamagedListReadsEmptyAndFlagged) {
  struct Case {
    const char* stored;
    bool invalid;
    Arquivos want;
  };
  // Text that does not parse, a non-array and entries of the wrong type set the flag and leave the
  // list empty. A stored null or [] is a valid empty list. In the last case the key matches
  // despite its upper case, the extra key is ignored and the null entry becomes a pair of empty
  // paths.
  const Case cases[] = {
      {"not json", true, {}},
      {"", true, {}},
      {R"({"local":"/a","rel":"a"})", true, {}},
      {"[1]", true, {}},
      {R"([{"local":5,"rel":"a"}])", true, {}},
      {"null", false, {}},
      {"[]", false, {}},
      {R"([{"LOCAL":"/a","rel":"a","extra":1},null])", false, {{"/a", "a"}, {"", ""}}},
  };
  int64_t damaged = AddDownload();
  int64_t fine = AddDownload();
  // "erro" and "pendente" are due whatever the cut-off, so both rows must be listed each time;
  // `damaged` was added first and is expected first.
  ASSERT_TRUE(db_->QueueSMBEnvio(damaged, files_, "erro"));
  ASSERT_TRUE(db_->QueueSMBEnvio(fine, files_, "pendente"));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.stored);
    MustExec("UPDATE smb_envios SET arquivos = ? WHERE download_id = ?", {tc.stored, damaged});
    SMBEnvio e = MustGet(damaged);
    EXPECT_EQ(e.ArquivosInvalidos, tc.invalid);
    EXPECT_EQ(e.Arquivos, tc.want);

    // The damaged row must neither fail the whole listing nor disturb the intact row after it.
    auto due = db_->ListSMBParaEnviar(Now());
    ASSERT_TRUE(due) << due.error().Text();
    ASSERT_EQ(due->size(), 2u);
    EXPECT_EQ((*due)[0].DownloadID, damaged);
    EXPECT_EQ((*due)[0].ArquivosInvalidos, tc.invalid);
    EXPECT_EQ((*due)[1].Arquivos, files_);
    EXPECT_FALSE((*due)[1].ArquivosInvalidos);
  }
}

// NULL and unreadable text are kept apart: the first reads as ZeroTime(), the second fails the
// read with an error that names the column.
TEST_F(SmbTest, MissingTimeReadsAsZeroAndBadTimeFails) {
  int64_t dl = AddDownload();
  ASSERT_TRUE(db_->QueueSMBEnvio(dl, files_, "pendente"));
  MustExec("UPDATE smb_envios SET atualizado = NULL");
  EXPECT_EQ(MustGet(dl).Atualizado, ZeroTime());

  MustExec("UPDATE smb_envios SET atualizado = 'soon'");
  auto got = db_->GetSMBEnvio(dl);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("atualizado"), std::string::npos) << got.error().Text();
}

TEST_F(SmbTest, DueListHonoursStatusesAndCutOff) {
  // The position in this array is the index into `ids`, which the expected lists below use; 1 and
  // 5 are the waiting rows.
  const char* statuses[] = {"feito", "aguardando", "erro", "pendente", "enviando", "aguardando"};
  std::vector<int64_t> ids;
  for (const char* status : statuses) {
    ids.push_back(AddDownload());
    ASSERT_TRUE(db_->QueueSMBEnvio(ids.back(), files_, status));
  }
  // All rows get second 56, then the last one second 57, so the two waiting rows become due at
  // different cut-offs.
  MustExec("UPDATE smb_envios SET atualizado = '2025-03-01 12:34:56'");
  MustExec("UPDATE smb_envios SET atualizado = '2025-03-01 12:34:57' WHERE download_id = ?",
           {ids[5]});
  const Time stamp = *ParseDbTime("2025-03-01 12:34:56");

  struct Case {
    const char* name;
    Time cutoff;
    std::vector<int64_t> want;
  };
  // The comparison is strict. A cut-off at second 56 admits no waiting row, at 57 it admits ids[1]
  // but not ids[5], and at 58 both. The other open statuses are listed even with a cut-off a year
  // earlier, and "feito" is missing throughout.
  const Case cases[] = {
      {"equal cut-off", stamp, {ids[2], ids[3], ids[4]}},
      {"one second later", stamp + std::chrono::seconds(1), {ids[1], ids[2], ids[3], ids[4]}},
      {"two seconds later",
       stamp + std::chrono::seconds(2),
       {ids[1], ids[2], ids[3], ids[4], ids[5]}},
      {"long before", stamp - std::chrono::hours(24 * 365), {ids[2], ids[3], ids[4]}},
  };
  // The second zone is three hours behind UTC. A cut-off written in local time would shift by
  // those hours and change the lists.
  for (const char* tz : {"UTC", "<-03>3"}) {
    moxel::testing::ScopedEnv env("TZ", tz);
    for (const Case& tc : cases) {
      SCOPED_TRACE(::testing::Message() << tz << ": " << tc.name);
      EXPECT_EQ(Due(tc.cutoff), tc.want);
    }
  }
}

TEST_F(SmbTest, SummaryCountsStatusesAndLatestError) {
  auto empty = db_->SMBResumo();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->Counts.empty());
  EXPECT_EQ(empty->UltimoErro, "");

  struct Entry {
    const char* status;
    const char* erro;
    const char* atualizado;
  };
  // The newest rows are not failures, so taking the text of the newest row overall would give the
  // wrong answer.
  const Entry rows[] = {
      {"erro", "old failure", "2025-03-01 10:00:00"},
      {"erro", "latest failure", "2025-03-01 11:00:00"},
      {"feito", "", "2025-03-01 12:00:00"},
      {"pendente", "", "2025-03-01 12:00:00"},
      {"feito", "", "2025-03-01 12:00:00"},
  };
  for (const Entry& r : rows) {
    int64_t dl = AddDownload();
    ASSERT_TRUE(db_->QueueSMBEnvio(dl, files_, "pendente"));
    // SetSMBStatus stamps the current time, so the fixed time has to be written after it.
    ASSERT_TRUE(db_->SetSMBStatus(dl, r.status, "", r.erro));
    MustExec("UPDATE smb_envios SET atualizado = ? WHERE download_id = ?", {r.atualizado, dl});
  }
  auto summary = db_->SMBResumo();
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->Counts,
            (std::map<std::string, int64_t>{{"erro", 2}, {"feito", 2}, {"pendente", 1}}));
  EXPECT_EQ(summary->UltimoErro, "latest failure");

  // The latest failing delivery without a text gives an empty text.
  MustExec("UPDATE smb_envios SET erro = NULL WHERE erro = 'latest failure'");
  // The 11:00 failure is still the latest, so its missing text gives an empty string and "old
  // failure" is not used in its place.
  auto no_text = db_->SMBResumo();
  ASSERT_TRUE(no_text);
  EXPECT_EQ(no_text->UltimoErro, "");
}

// Only the downloads row is deleted here; its delivery must go with it, and the other download's
// delivery must stay.
TEST_F(SmbTest, DeletingTheDownloadRemovesItsDelivery) {
  int64_t gone = AddDownload();
  int64_t kept = AddDownload();
  ASSERT_TRUE(db_->QueueSMBEnvio(gone, files_, "pendente"));
  ASSERT_TRUE(db_->QueueSMBEnvio(kept, files_, "pendente"));

  MustExec("DELETE FROM downloads WHERE id = ?", {gone});
  auto after = db_->GetSMBEnvio(gone);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_EQ(MustGet(kept).DownloadID, kept);
}

// The paths are valid, so encoding succeeds and the refusal comes from the database, reported with
// the kind kConstraint.
TEST_F(SmbTest, QueueForMissingDownloadFailsOnTheForeignKey) {
  auto r = db_->QueueSMBEnvio(12345, files_, "pendente");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind(r.error(), kConstraint)) << r.error().Text();
}

}  // namespace
}  // namespace moxel::db
