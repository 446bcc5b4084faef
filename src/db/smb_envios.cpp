// Share (SMB) deliveries: one row per finished download, kept so deliveries
// survive restarts and are retried after failures.
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "db/db.h"
#include "db/row_readers.h"

namespace moxel::db {
namespace {

constexpr char kColumns[] = "download_id, arquivos, status, destino, erro, tentativas, atualizado";

// A path shown in an error: bytes outside ASCII escaped, so the text itself is
// valid UTF-8 whatever the path holds.
std::string Printable(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The stored JSON list, each file as {"local", "rel"}. JSON text is UTF-8 only:
// a path with other bytes would come back altered and could never be sent, so
// such a list is refused before anything is stored.
Result<std::string> EncodeArquivos(const std::vector<SMBArquivo>& arquivos) {
  Json list = Json::array();
  for (const SMBArquivo& a : arquivos) {
    for (const std::string* path : {&a.Local, &a.Rel}) {
      if (!IsValidUtf8(*path)) {
        return Fail(fmt::format("smb delivery: path is not valid UTF-8: \"{}\"", Printable(*path)));
      }
    }
    // Json keeps object keys sorted, which is also the stored order "local", "rel".
    list.push_back(Json{{"local", a.Local}, {"rel", a.Rel}});
  }
  return DumpJson(list);
}

// Reads the stored list; null is an empty list. Anything else that is not a
// list of files gives nullopt.
std::optional<std::vector<SMBArquivo>> DecodeArquivos(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::nullopt;
  std::vector<SMBArquivo> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return std::nullopt;
  for (const Json& item : *parsed) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    auto local = GetStringOr(item, "local", "");
    auto rel = GetStringOr(item, "rel", "");
    if (!local || !rel) return std::nullopt;
    out.push_back(SMBArquivo{std::move(*local), std::move(*rel)});
  }
  return out;
}

Result<SMBEnvio> ReadSMBEnvio(const Columns& row) {
  SMBEnvio e;
  e.DownloadID = row.Int(0);
  if (auto arquivos = DecodeArquivos(row.Text(1))) {
    e.Arquivos = std::move(*arquivos);
  } else {
    // One damaged row must not hide the other deliveries; the flag keeps the
    // sender from reporting an empty delivery as done.
    e.ArquivosInvalidos = true;
  }
  e.Status = row.Text(2);
  e.Destino = row.Text(3);
  e.Erro = row.Text(4);
  e.Tentativas = row.Int(5);
  auto atualizado = row.NullableTime(6, "atualizado");
  if (!atualizado) return std::unexpected(atualizado.error());
  e.Atualizado = atualizado->value_or(ZeroTime());
  return e;
}

}  // namespace

Status DB::QueueSMBEnvio(int64_t download_id, const std::vector<SMBArquivo>& arquivos,
                         std::string_view status) {
  auto encoded = EncodeArquivos(arquivos);
  if (!encoded) return std::unexpected(encoded.error());
  return Done(
      Exec("INSERT INTO smb_envios (download_id, arquivos, status, tentativas, atualizado) "
           "VALUES (?, ?, ?, 0, CURRENT_TIMESTAMP) ON CONFLICT(download_id) DO UPDATE SET "
           "arquivos = excluded.arquivos, status = excluded.status, erro = NULL, tentativas = 0, "
           "atualizado = CURRENT_TIMESTAMP",
           {download_id, *encoded, status}));
}

Result<std::optional<SMBEnvio>> DB::GetSMBEnvio(int64_t download_id) {
  auto row = QueryRow(fmt::format("SELECT {} FROM smb_envios WHERE download_id = ?", kColumns),
                      {download_id});
  if (!row) {
    if (IsKind(row.error(), kNoRows)) return std::optional<SMBEnvio>{};
    return std::unexpected(row.error());
  }
  auto envio = ReadSMBEnvio(*row);
  if (!envio) return std::unexpected(envio.error());
  return std::optional<SMBEnvio>{std::move(*envio)};
}

Status DB::UpdateSMBArquivos(int64_t download_id, const std::vector<SMBArquivo>& arquivos,
                             std::string_view status) {
  auto encoded = EncodeArquivos(arquivos);
  if (!encoded) return std::unexpected(encoded.error());
  return Done(
      Exec("UPDATE smb_envios SET arquivos = ?, status = ?, atualizado = CURRENT_TIMESTAMP "
           "WHERE download_id = ?",
           {*encoded, status, download_id}));
}

Status DB::SetSMBStatus(int64_t download_id, std::string_view status, std::string_view destino,
                        std::string_view erro) {
  // The status is bound twice: once stored, once to decide the attempt count.
  return Done(
      Exec("UPDATE smb_envios SET status = ?, destino = COALESCE(?, destino), erro = ?, "
           "tentativas = tentativas + (CASE WHEN ? = 'erro' THEN 1 ELSE 0 END), "
           "atualizado = CURRENT_TIMESTAMP WHERE download_id = ?",
           {status, NullStr(destino), NullStr(erro), status, download_id}));
}

Result<std::vector<SMBEnvio>> DB::ListSMBParaEnviar(Time cutoff) {
  // `atualizado` holds the database's UTC text; the cut-off is written the same
  // way, so comparing the texts compares the instants.
  return ReadEach(
      *this,
      fmt::format("SELECT {} FROM smb_envios WHERE status IN ('pendente', 'erro', 'enviando') "
                  "OR (status = 'aguardando' AND atualizado < ?) ORDER BY download_id ASC",
                  kColumns),
      {FormatDbTime(cutoff)}, ReadSMBEnvio);
}

Result<SMBSummary> DB::SMBResumo() {
  auto rows = Query("SELECT status, COUNT(*) FROM smb_envios GROUP BY status");
  if (!rows) return std::unexpected(rows.error());
  SMBSummary summary;
  for (const Row& row : *rows) summary.Counts[row.Text(0)] = row.Int(1);
  // The latest failure text is a courtesy for the screen; its failure is ignored.
  auto last = QueryRow(
      "SELECT erro FROM smb_envios WHERE status = 'erro' "
      "ORDER BY atualizado DESC, download_id DESC LIMIT 1");
  if (last) summary.UltimoErro = last->Text(0);
  return summary;
}

}  // namespace moxel::db
