// Delivery of finished downloads to the user's network share ("smb_destino"): each download's
// files with their metadata sidecar and box art go into the same category layout as in the local
// library, one download at a time, and the local copies are removed only after the share's copies
// have been read back and matched.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "db/db.h"
#include "queue/destinations.h"
#include "queue/share_sender.h"
#include "smbfs/smbfs.h"

namespace moxel::queue {

// How files reach the share. Empty members of ManagerDeps::share_ops are built from the SMB layer.
struct ShareOps {
  // Copies `local` to `place` under the share `address`; the remote address of the file.
  std::function<Result<std::string>(const Context& ctx, const std::string& address,
                                    const std::string& place, const std::filesystem::path& local,
                                    smbfs::UploadProgress progress)>
      send;
  // The SHA-256 (lower-case hexadecimal) of a remote file, read back whole.
  std::function<Result<std::string>(const Context& ctx, const std::string& remote)> verify;
};
ShareOps ShareOpsFrom(std::shared_ptr<smbfs::Layer> smb);

// Test-only crash and fault points; never set by the shipped wiring.
struct ShareHooks {
  std::function<void(int64_t id)> after_upload;
  std::function<void(int64_t id)> before_local_remove;
};

struct ShareTiming {
  std::chrono::milliseconds first_retry = std::chrono::seconds(45);
  std::chrono::milliseconds retry_every = std::chrono::seconds(180);
  std::chrono::milliseconds stale_waiting = std::chrono::minutes(10);
};

// The send destination, built afresh for each use.
struct DestinoEnvio {
  std::string address = {};  // as set, for the sends
  std::string nome = {};     // the address without any password, for logs and events
  bool pasta = false;        // an external folder; never here
  bool manter = false;       // keep the local copies
};

// Place under the destination: `prefix` joined with the file's path below `folder`, or with its
// base name when it is not below it. Never holds "..".
std::string relSMB(const std::filesystem::path& folder, const std::filesystem::path& file,
                   std::string_view prefix);

struct SendEntry {
  std::filesystem::path local;
  std::string place;
};
// The existing metadata sidecar and box art of a main file, with their places; none for a
// ".json" main file.
std::vector<SendEntry> sidecars(const std::filesystem::path& local, std::string_view place);

// The text shown to the user for a failed send.
std::string smbErroTexto(const Error& err);

// A file of the external folder; there is none here, so always "sem pasta escolhida".
Status AbrirNaPasta(std::string_view name);

class ShareDelivery {
 public:
  struct Options {
    ShareOps ops;
    std::function<void(Event)> emit;
    // Before local copies go: true when the download needs no RomM delivery or has one (running
    // it now when missing).
    std::function<bool(int64_t id, const std::filesystem::path& main, const std::string& category)>
        romm_ready;
    std::function<std::chrono::system_clock::time_point()> clock;
    ShareTiming timing = {};
    ShareHooks hooks = {};
  };

  ShareDelivery(db::DB& db, Destinations& destinations, Options options);
  ~ShareDelivery();

  std::string SMBDestino();
  std::optional<DestinoEnvio> destinoEnvio();
  // Records the download's files for the share ("aguardando" while enrichment is to come, else
  // "pendente" and handed to the sender).
  void agendarSMB(int64_t id, const std::vector<std::filesystem::path>& files,
                  const std::string& category_folder, bool waiting);
  // Enrichment ended, perhaps renaming the main file: the waiting record goes to the sender.
  void smbDepoisDaCapa(int64_t id, const std::filesystem::path& before,
                       const std::filesystem::path& after);
  // Every record not yet sent, whatever its age; how many were listed.
  int ReenviarSMB();
  // One attempt for one record; runs on the sender's thread.
  void enviarSMB(const Context& ctx, int64_t id);

  void Start(const Context& run_ctx);
  void Close();
  // Until the sender has nothing queued or running (tests).
  void WaitIdle() { sender_.WaitIdle(); }

 private:
  void Fail(int64_t id, const DestinoEnvio& dest, const std::string& text);
  void EmitEnvio(int64_t id, Json data);

  db::DB& db_;
  Destinations& destinations_;
  const Options options_;
  ShareSender sender_;
};

}  // namespace moxel::queue
