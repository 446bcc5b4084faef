/*
 * Sends the files of a finished download to an SMB share and, unless the settings say to keep
 * them, removes the local ones afterwards. Each download has a database record with its file list
 * and a status, which is "aguardando", "pendente", "enviando", "feito" or "erro". Scheduling
 * writes the record and hands just the id to the sender, whose callback enviarSMB reads the record
 * again, so the database is the state shared by all paths. The retry pass set up in Start feeds
 * ids into the same callback. Local files go only after each remote copy matches by hash and the
 * RomM check, if there is one, agrees.
 */
#include "queue/share_delivery.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <system_error>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "importer/manifest.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMismatch = texts::kCopiaNaoConfere;
constexpr std::string_view kDamaged = texts::kListaEnvioDanificada;

// Follows symbolic links, so a link to a regular file counts and a dangling one does not. The size
// is written only when the result is true.
bool RegularFile(const fs::path& p, int64_t* size = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size != nullptr) *size = st.st_size;
  return true;
}

// Gives "a/b" for "a/b/c.sfc", and an empty string for "c.sfc", which JoinPlace turns back into a
// bare name without a leading slash.
std::string FolderOf(std::string_view place) {
  const size_t slash = place.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(place.substr(0, slash));
}

// A share address as it may be shown: without the password a user may have typed into it.
std::string Shown(const std::string& address) {
  auto target = smbfs::Parse(address);
  return target ? target->URL() : address;
}

std::string JoinPlace(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

}  // namespace

// Without a layer the operations stay empty, and destinoEnvio then reports no destination, which
// turns sending off. Both lambdas hold the shared pointer, so the layer lives as long as the
// operations do.
ShareOps ShareOpsFrom(std::shared_ptr<smbfs::Layer> smb) {
  ShareOps ops;
  if (!smb) return ops;
  ops.send = [smb](const Context& ctx, const std::string& address, const std::string& place,
                   const fs::path& local, smbfs::UploadProgress progress) {
    return smb->Upload(ctx, address, place, local, std::move(progress));
  };
  ops.verify = [smb](const Context& ctx, const std::string& remote) -> Result<std::string> {
    auto file = smb->Open(ctx, remote);
    if (!file) return moxel::Fail(file.error());
    importer::Sha256 hasher;
    // One buffer of 1 MiB is reused for all reads, so memory use does not grow with the file size.
    // A read of 0 bytes marks the end.
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      auto n = (*file)->Read(ctx, buf);
      if (!n) return moxel::Fail(n.error());
      if (*n == 0) break;
      hasher.Update(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    }
    (void)(*file)->Close();
    return hasher.HexDigest();
  };
  return ops;
}

// Works out the place of a file on the share by path text alone, without touching the disk. With
// folder "/lib/SNES", file "/lib/SNES/sub/G.sfc" and prefix "ROMs/SNES" the result is
// "ROMs/SNES/sub/G.sfc".
std::string relSMB(const fs::path& folder, const fs::path& file, std::string_view prefix) {
  fs::path rel = file.lexically_normal().lexically_relative(folder.lexically_normal());
  const std::string text = rel.generic_string();
  // A file outside the folder, or an empty folder, leaves no usable relative path, so only the
  // file name goes under the prefix. A relative path whose first name merely begins with two dots
  // takes this branch too.
  if (text.empty() || text == "." || text.starts_with("..") || rel.is_absolute()) {
    rel = file.filename();
  }
  fs::path joined = (fs::path(std::string(prefix)) / rel).lexically_normal();
  std::string out = joined.generic_string();
  // A prefix is a category layout of our own; still, no place may climb.
  while (out.starts_with("../")) out.erase(0, 3);
  if (out == "..") out = file.filename().string();
  return out;
}

// For "G.sfc" at "ROMs/SNES/G.sfc" this looks for "G.json" beside it and ".media/Boxart/G.png"
// below its folder, and gives both the same layout on the share. Only the last extension is
// dropped, so "G.v1.sfc" looks for "G.v1.json".
std::vector<SendEntry> sidecars(const fs::path& local, std::string_view place) {
  std::vector<SendEntry> out;
  // A JSON file would otherwise find itself as its own companion and be sent twice.
  if (local.extension() == ".json") return out;
  const std::string stem = local.stem().string();
  const fs::path dir = local.parent_path();
  const std::string pdir = FolderOf(place);
  const std::array<SendEntry, 2> candidates{{
      {dir / (stem + ".json"), JoinPlace(pdir, stem + ".json")},
      {dir / ".media" / "Boxart" / (stem + ".png"),
       JoinPlace(pdir, ".media/Boxart/" + stem + ".png")},
  }};
  for (const SendEntry& c : candidates) {
    if (RegularFile(c.local)) out.push_back(c);
  }
  return out;
}

// The error kinds are tested first; the search for a word in the message is for connection errors
// that match none of them. Anything else is shown with its own text.
std::string smbErroTexto(const Error& err) {
  if (IsKind(err, smbfs::kAuthRequired)) return std::string(texts::kCompartilhadaPedeUsuario);
  if (IsKind(err, smbfs::kWriteRefused)) return std::string(texts::kCompartilhadaNaoGrava);
  if (IsKind(err, smbfs::kNotFound)) return std::string(texts::kCompartilhadaNaoEncontrada);
  if (err.Text().find("conectar") != std::string::npos) {
    return std::string(texts::kNasNaoRespondeu);
  }
  return err.Text();
}

Status AbrirNaPasta(std::string_view) {
  return moxel::Fail(std::string(texts::kSemPastaEscolhida));
}

// The sender's callback captures this object, so the destructor closes the sender before the
// members go away.
ShareDelivery::ShareDelivery(db::DB& db, Destinations& destinations, Options options)
    : db_(db),
      destinations_(destinations),
      options_(std::move(options)),
      sender_([this](const Context& ctx, int64_t id) { enviarSMB(ctx, id); }) {}

ShareDelivery::~ShareDelivery() { Close(); }

void ShareDelivery::Start(const Context& run_ctx) {
  sender_.Start(run_ctx, options_.timing.first_retry, options_.timing.retry_every, [this] {
    std::vector<int64_t> ids;
    // The destination is asked for again on each pass. An empty list, also after a failed database
    // read, just leaves the work to a later pass.
    if (!destinoEnvio()) return ids;
    auto records = db_.ListSMBParaEnviar(
        std::chrono::floor<std::chrono::seconds>(options_.clock() - options_.timing.stale_waiting));
    if (!records) return ids;
    for (const db::SMBEnvio& r : *records) ids.push_back(r.DownloadID);
    return ids;
  });
}

void ShareDelivery::Close() { sender_.Close(); }

std::string ShareDelivery::SMBDestino() { return destinations_.Setting("smb_destino"); }

// An address that does not parse still counts as a destination, under a fixed text as its name, so
// that the send can fail visibly instead of being dropped without a word.
std::optional<DestinoEnvio> ShareDelivery::destinoEnvio() {
  const std::string address = SMBDestino();
  if (address.empty() || !options_.ops.send) return std::nullopt;
  DestinoEnvio d{.address = address};
  auto target = smbfs::Parse(address);
  d.nome = target ? target->URL() : std::string(texts::kDestinoEnderecoInvalido);
  const std::string manter = destinations_.Setting("smb_destino_manter");
  // Only these two exact values keep the local files; an empty or different value means they are
  // removed after a verified send.
  d.manter = manter == "1" || manter == "true";
  return d;
}

// The places on the share are fixed here, when the send is scheduled. A waiting record is stored
// but not submitted; smbDepoisDaCapa releases it later.
void ShareDelivery::agendarSMB(int64_t id, const std::vector<fs::path>& files,
                               const std::string& category_folder, bool waiting) {
  if (files.empty() || !destinoEnvio()) return;
  auto folder = destinations_.DestDir(category_folder);
  auto prefix = destinations_.RelDest(category_folder);
  std::vector<db::SMBArquivo> arquivos;
  for (const fs::path& f : files) {
    // If the folder cannot be resolved, relSMB falls back to the bare file name; if the prefix
    // cannot, the file goes to the top of the destination.
    arquivos.push_back({.Local = f.string(),
                        .Rel = relSMB(folder ? fs::path(*folder) : fs::path(), f,
                                      prefix ? *prefix : std::string())});
  }
  if (auto st = db_.QueueSMBEnvio(id, arquivos, waiting ? "aguardando" : "pendente"); !st) {
    MOXEL_LOG("smb: agendar envio {}: {}", id, st.error().Text());
    return;
  }
  // Must follow the database write, because the sender looks the record up by id and returns when
  // there is none.
  if (!waiting) sender_.Submit(id);
}

void ShareDelivery::smbDepoisDaCapa(int64_t id, const fs::path& before, const fs::path& after) {
  auto rec = db_.GetSMBEnvio(id);
  // Only a waiting record is released, so a repeated or late call cannot queue a send again that
  // is already running or done.
  if (!rec || !*rec || (*rec)->Status != "aguardando") return;
  std::vector<db::SMBArquivo> arquivos = (*rec)->Arquivos;
  if (!after.empty() && after != before) {
    for (db::SMBArquivo& a : arquivos) {
      // If "Old.sfc" became "New.sfc", the entry with place "ROMs/SNES/Old.sfc" moves to
      // "ROMs/SNES/New.sfc": the remote folder stays and just the name follows. Other entries are
      // not touched.
      if (a.Local != before.string()) continue;
      a.Local = after.string();
      a.Rel = JoinPlace(FolderOf(a.Rel), after.filename().string());
    }
  }
  if (auto st = db_.UpdateSMBArquivos(id, arquivos, "pendente"); !st) {
    MOXEL_LOG("smb: envio {}: {}", id, st.error().Text());
    return;
  }
  sender_.Submit(id);
}

// The limit lies one to two seconds ahead of the clock, for example 12 s at 10.2 s, so no record
// stamped up to now lies beyond it. The periodic pass uses a limit in the past instead. The result
// counts submitted records, not finished sends.
int ShareDelivery::ReenviarSMB() {
  auto records = db_.ListSMBParaEnviar(std::chrono::ceil<std::chrono::seconds>(options_.clock()) +
                                       std::chrono::seconds(1));
  if (!records) return 0;
  for (const db::SMBEnvio& r : *records) sender_.Submit(r.DownloadID);
  return static_cast<int>(records->size());
}

void ShareDelivery::EmitEnvio(int64_t id, Json data) {
  data["pasta"] = false;
  if (options_.emit) {
    options_.emit(Event{.type = "smb_envio", .download_id = id, .data = std::move(data)});
  }
}

void ShareDelivery::Fail(int64_t id, const DestinoEnvio& dest, const std::string& given) {
  std::string text = given;
  // The message may quote the address, so the password in it is masked before the text is stored,
  // logged and sent as an event. An empty password is left out because an empty search text
  // matches everywhere.
  if (auto target = smbfs::Parse(dest.address); target && !target->Pass.empty()) {
    for (size_t at = text.find(target->Pass); at != std::string::npos;
         at = text.find(target->Pass, at)) {
      text.replace(at, target->Pass.size(), "***");
    }
  }
  (void)db_.SetSMBStatus(id, "erro", "", text);
  MOXEL_LOG("envio {} para {}: {}", id, dest.nome, text);
  EmitEnvio(id, Json{{"status", "erro"}, {"error", text}});
}

// Sends one record from start to end. It returns quietly when there is no destination or the
// record is already "feito", so an id submitted twice does not cause a second upload after the
// first has finished.
void ShareDelivery::enviarSMB(const Context& ctx, int64_t id) {
  const auto dest = destinoEnvio();
  if (!dest) return;
  auto rec_read = db_.GetSMBEnvio(id);
  if (!rec_read || !*rec_read || (*rec_read)->Status == "feito") return;
  const db::SMBEnvio& rec = **rec_read;
  // A list that could not be read must never count as "nothing left to send".
  if (rec.ArquivosInvalidos || rec.Arquivos.empty()) return Fail(id, *dest, std::string(kDamaged));

  std::vector<db::SMBArquivo> files = rec.Arquivos;
  // The main file may have been moved or renamed since it was scheduled. The download row then
  // supplies the current path, and the remote folder is kept. Only the first entry is repaired
  // like this.
  if (!RegularFile(files[0].Local)) {
    if (auto row = db_.GetDownload(id); row && row->DestPath && RegularFile(*row->DestPath)) {
      files[0].Local = *row->DestPath;
      files[0].Rel =
          JoinPlace(FolderOf(files[0].Rel), fs::path(*row->DestPath).filename().string());
    }
  }
  std::vector<SendEntry> list;
  int64_t total = 0;
  // All listed files are checked before the first upload, so a missing one fails the send without
  // leaving part of it on the share. A companion that disappears is only skipped.
  for (const db::SMBArquivo& f : files) {
    int64_t size = 0;
    if (!RegularFile(f.Local, &size)) {
      return Fail(
          id, *dest,
          fmt::format(texts::kArquivoSaiuDoAparelho, fs::path(f.Local).filename().string()));
    }
    list.push_back({f.Local, f.Rel});
    total += size;
    // Companions are looked up now and not when scheduling, so a cover or JSON file made in
    // between is sent as well.
    for (SendEntry& s : sidecars(f.Local, f.Rel)) {
      int64_t ssize = 0;
      if (!RegularFile(s.local, &ssize)) continue;
      total += ssize;
      list.push_back(std::move(s));
    }
  }

  (void)db_.SetSMBStatus(id, "enviando", "", "");
  EmitEnvio(id, Json{{"status", "enviando"}, {"done", 0}, {"total", total}});

  // Counts the bytes of completed files. With files of 1000 and 20 bytes, progress of 5 in the
  // second is reported as 1005 of 1020.
  int64_t sent = 0;
  std::string first_remote;
  std::vector<std::string> remotes;
  for (const SendEntry& e : list) {
    auto remote =
        options_.ops.send(ctx, dest->address, e.place, e.local, [&](int64_t done, int64_t) {
          EmitEnvio(id, Json{{"status", "enviando"}, {"done", sent + done}, {"total", total}});
        });
    if (!remote) {
      // A stop of the program is not a failed send: the record goes back to "pendente" rather than
      // "erro", so it is still open for a later pass.
      if (ctx.Done()) {
        (void)db_.SetSMBStatus(id, "pendente", "", "");
        return;
      }
      return Fail(id, *dest, smbErroTexto(remote.error()));
    }
    // The stored and logged address is the one without a password, while the list keeps the full
    // address, because the read-back has to open it.
    if (first_remote.empty()) first_remote = Shown(*remote);
    remotes.push_back(*remote);
    int64_t size = 0;
    sent += RegularFile(e.local, &size) ? size : 0;
  }
  if (options_.hooks.after_upload) options_.hooks.after_upload(id);

  bool removed = false;
  if (!dest->manter) {
    // Nothing local goes before every copy on the share has been read back and matched.
    for (size_t i = 0; i < list.size(); ++i) {
      // Both lists have one entry for each file in the same order, so the index pairs a local file
      // with its copy. The loop ends before any removal begins: a mismatch in the third file
      // leaves the first two in place as well.
      auto local = importer::hashFile(list[i].local);
      auto remote = options_.ops.verify(ctx, remotes[i]);
      // A read-back cut off by a stop says nothing about the copy, so it must not be reported as a
      // mismatch.
      if (!remote && ctx.Done()) {
        (void)db_.SetSMBStatus(id, "pendente", "", "");
        return;
      }
      if (!local || !remote || *local != *remote) return Fail(id, *dest, std::string(kMismatch));
    }
    std::string category;
    if (auto row = db_.GetDownload(id); row) category = row->Category.value_or("");
    // This has to come before the removal, since the RomM delivery may still need to copy from the
    // local file. When it answers no, the local files and the row's path stay as they are, and the
    // send itself still ends as "feito".
    if (options_.romm_ready && !options_.romm_ready(id, list[0].local, category)) {
      MOXEL_LOG("smb: envio {}: cópias locais mantidas até a entrega ao RomM", id);
    } else {
      // Runs while the local files still exist, and only when they are about to be removed.
      if (options_.hooks.before_local_remove) options_.hooks.before_local_remove(id);
      for (const SendEntry& e : list) {
        std::error_code ec;
        fs::remove(e.local, ec);
      }
      (void)db_.SetDestPath(id, first_remote);
      removed = true;
    }
  }
  (void)db_.SetSMBStatus(id, "feito", first_remote, "");
  MOXEL_LOG("envio: download {} gravado em {}", id, first_remote);
  // Done and total are the same number here, so a listener ends at the full amount even if the
  // last progress call fell short of it.
  EmitEnvio(id, Json{{"status", "feito"},
                     {"dest", first_remote},
                     {"local_removido", removed},
                     {"done", total},
                     {"total", total}});
}

}  // namespace moxel::queue
