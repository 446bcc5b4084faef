// The download queue: takes a link, creates its row, resolves it on a worker, starts the job on
// the engine and, through the poll loop, follows it until completion places the file in the
// library. Also the user's controls on a running job and the live event feed they all write to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aria2/engine.h"
#include "assets/fetcher.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/paths.h"
#include "base/work_queue.h"
#include "config/config.h"
#include "db/db.h"
#include "queue/artwork.h"
#include "queue/completion.h"
#include "queue/destinations.h"
#include "queue/folder_enqueue.h"
#include "queue/followups.h"
#include "queue/local_import.h"
#include "queue/romm_delivery.h"
#include "queue/share_delivery.h"
#include "resolver/folder_source.h"
#include "resolver/guard.h"
#include "resolver/spec.h"
#include "smbfs/smbfs.h"
#include "torrent/selection.h"

namespace moxel::queue {

// Poll intervals and folder-cache times. Tests shorten them; production keeps the defaults.
struct QueueTiming {
  std::chrono::milliseconds poll_moving = std::chrono::seconds(1);  // some job moves data
  std::chrono::milliseconds poll_idle = std::chrono::seconds(2);    // jobs, none moving
  std::chrono::milliseconds poll_empty = std::chrono::seconds(5);   // no active or waiting job
  std::chrono::milliseconds poll_engine_down = std::chrono::seconds(2);
  std::chrono::milliseconds folder_cache = std::chrono::seconds(5);
  std::chrono::milliseconds folder_warning = std::chrono::minutes(10);
  // An uploaded torrent: how often and how long to wait for the engine's file list before the
  // slower watch below, and that watch's step and budget.
  int upload_wait_rounds = 20;
  std::chrono::milliseconds upload_wait_step = std::chrono::milliseconds(150);
  std::chrono::milliseconds upload_list_poll = std::chrono::seconds(1);
  std::chrono::milliseconds upload_list_budget = std::chrono::seconds(60);
  // The pause between removing a torrent job and adding its replacement.
  std::chrono::milliseconds readd_wait = std::chrono::milliseconds(500);
  // Longest listing of a web directory, file-host folder or SMB folder.
  std::chrono::milliseconds folder_list_limit = std::chrono::seconds(180);
  // Everything one enrichment may spend on box art and metadata; the deliveries follow anyway.
  std::chrono::milliseconds enrich = std::chrono::seconds(180);
  // One social post's cover picture, request and body.
  std::chrono::milliseconds cover = std::chrono::seconds(20);
  RommTiming romm = {};
  ShareTiming share = {};
  // How long a folder scan reuses the names found under the library roots.
  std::chrono::milliseconds import_cache = std::chrono::seconds(30);
};

// Everything the manager reaches outside the database, the engine and the configuration. Each
// member left empty takes the production default.
struct ManagerDeps {
  // The source kind of a link; default resolver::DetectSourceKind.
  std::function<std::string(std::string_view link)> detect;
  // Link, category override → Spec; default the shipped LinkResolver's ResolveForCategory. Runs
  // on up to eight workers at once.
  std::function<Result<resolver::Spec>(const Context& ctx, const std::string& link,
                                       const std::string& category)>
      resolve;
  // Default ManagerFollowups on this manager.
  std::shared_ptr<Followups> followups;
  // Remote folder listings; default resolver::ShippedFolderSource().
  std::shared_ptr<resolver::FolderSource> folders;
  // The artwork fetcher of the enrichment and the box-art refetch; default
  // assets::NewFetcher(config.CacheDir). Closed by Close.
  std::shared_ptr<assets::Fetcher> assets;
  // Box art and metadata of the enrichment; default FetcherArtwork(assets).
  std::shared_ptr<Artwork> artwork;
  // Checks the address of every request made for an address taken from a post (social covers).
  resolver::AddressGuard guard = {};
  // Saves the password of an smb:// link as its host's credential and gives the link without it;
  // empty (tests): the password is dropped, never stored.
  std::shared_ptr<smbfs::Layer> smb;
  FileOps file_ops;
  // The RomM library folder when "romm_lib_mount" is empty; default "/mnt/nas/roms".
  std::filesystem::path romm_default_root = {};
  // How files reach the share; each empty member is built from `smb`.
  ShareOps share_ops = {};
  // Test only: crash and fault points of the share sender.
  ShareHooks hooks = {};
  // Event time stamps, folder cache and folder warnings; default the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  QueueTiming timing;
  // Test only: replaces the torrent hand-offs of completion, which default to the selection
  // manager's HandleMetadataReady and the manager's own fetched-torrent start. Each empty member
  // keeps its default.
  TorrentHandoffs torrent_handoffs;
  // Test only: called after each row write of the engine start, with the row id and the step
  // ("fetching_metadata", "active", "meta", "gid"), so a test can run a poll pass in between.
  std::function<void(int64_t id, std::string_view step)> start_write_hook;
};

// What a caller fixes about a new row before any worker sees it, so no later update can race the
// worker's own writes.
struct EnqueueOptions {
  // The row's file name; empty: none until the worker names it.
  std::string file_name = {};
  // The row's subfolder; empty: the guessed category.
  std::string subdir = {};
  // A "pending" wishlist entry that this download fulfils: set "downloading" with the new row.
  int64_t wishlist_id = 0;
};

// One link of a batch, with what EnqueueHinted takes for it.
struct EnqueueLink {
  std::string link;
  std::string category_override = {};
  std::string filename_hint = {};
  bool auto_select = false;
  EnqueueOptions options = {};
};

// Whether a batch goes on past a link that fails.
enum class OnFailure { kGoOn, kStop };

class Manager {
 public:
  // Number of workers that resolve links and start jobs.
  static constexpr size_t kWorkers = 8;

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Closes.
  ~Manager();

  // Starts the poll loop on a thread of its own; it ends when `run_ctx` ends or at Close. Only the
  // first call does anything.
  void Start(const Context& run_ctx);
  // Cancels the manager's work, waits for the poll loop, the workers and follow-up tasks, and
  // drops enqueued links no worker has taken (their rows stay "queued"). Idempotent; must not be
  // called from a worker or the poll loop.
  void Close();

  // Creates the row (status "queued", category and subfolder guessed: the override, else the
  // link's preview category, else "Outros") and hands the link to a worker, which resolves it and
  // starts the job. Returns the row as it then stands. A non-empty override that would leave the
  // library fails with "invalid category override: <text>" and creates no row. `ctx` is not
  // passed on: the work outlives the caller's request. The auto-select flag has no effect.
  // `options` are written with the guessed category, before the worker gets the link.
  Result<db::Download> EnqueueHinted(const Context& ctx, const std::string& link,
                                     const std::string& category_override,
                                     const std::string& filename_hint, bool auto_select,
                                     const EnqueueOptions& options = {});
  Result<db::Download> Enqueue(const Context& ctx, const std::string& link,
                               const std::string& category_override, bool auto_select);
  // Each link as EnqueueHinted takes it, with the rows of the whole batch created in one
  // transaction before any link is handed to a worker. One result per link, in order; with
  // kStop the results end at the first link that fails, and no link after it gets a row. The
  // rows are returned as created.
  std::vector<Result<db::Download>> EnqueueMany(const Context& ctx,
                                                std::span<const EnqueueLink> links,
                                                OnFailure on_failure);

  // A whole remote folder, one download per listed file (folder_enqueue.cpp). `ctx` bounds the
  // listing only. Every row is created on the caller's thread and resolves on the workers. The
  // filter keeps files whose folder names a ticked system; `unknown_as` is the category of files
  // whose folder names none ("" lets the enqueue guess). An empty listing, a filter that keeps
  // nothing, a listing error or a failed row creation is returned in `error`, with the rows made
  // before it.
  EnqueuedFolder EnqueueGDriveFolder(const Context& ctx, const std::string& folder_id,
                                     const std::string& category_override,
                                     const ConsoleFilter& filter, const std::string& unknown_as);
  // A web directory or file-host folder link.
  EnqueuedFolder EnqueueWebDir(const Context& ctx, const std::string& link,
                               const std::string& category_override, const ConsoleFilter& filter,
                               const std::string& unknown_as);
  // An SMB folder the caller has listed already.
  EnqueuedFolder EnqueueSMBDir(const Context& ctx, const smbfs::Dir& dir,
                               const std::string& category_override, const ConsoleFilter& filter,
                               const std::string& unknown_as);

  // The bytes of an uploaded .torrent file (torrent_entry.cpp). Creates the row
  // ("torrent://upload", "fetching_metadata") and returns it at once; checking, saving and adding
  // the torrent paused, and waiting for its file list, run on a task of the manager under its run
  // context. Failures there end the row "error".
  Result<db::Download> EnqueueTorrentFile(const Context& ctx, std::string bytes,
                                          const std::string& category_override);
  // Restarts a torrent awaiting the user's choice with only the chosen files (engine indices,
  // from 1). Every check runs before the old job is removed.
  Status ApplyTorrentSelection(const Context& ctx, int64_t download_id,
                               const std::vector<int64_t>& indices);

  // The user's controls on a job, by GID. Pause and Resume return the engine's error untouched
  // and then change nothing. Cancel and Delete go on whatever the engine answers and fail only
  // when no row has the GID. Delete removes an unfinished job's partial files inside TempDir and
  // writes "cancelled"; removing the row is the caller's business.
  Status Pause(const Context& ctx, const std::string& gid);
  Status Resume(const Context& ctx, const std::string& gid);
  Status Cancel(const Context& ctx, const std::string& gid);
  Status Delete(const Context& ctx, const std::string& gid);

  // Stamps the event with the current time (replacing any) and offers it to the feed without
  // waiting; a full feed drops it with a log line. Safe from any thread.
  void Emit(Event event);

  // One poll pass: progress and status from the engine into the rows, events out, finished jobs
  // to completion. Returns the time to wait before the next pass. Passes must not overlap: the
  // poll loop calls it, and tests call it only while no loop runs.
  std::chrono::milliseconds Poll(const Context& ctx);
  // The folder a job's file is expected to end in; "" while it is not known yet.
  std::string ExpectedDestDir(const db::Download& row, const aria2::DownloadStatus& st);

  // Waits until every link handed to the workers so far has been dealt with.
  void WaitIdle();

  // Local import (local_import.cpp): a file or PS3 game folder inside the home folder is copied,
  // or moved after the verified copy, into its category's library folder and recorded as a
  // completed download with its manifest. Wishlist matching and then enrichment or RomM delivery
  // follow on the follow-up pool; never the share. `ctx` is not consulted: a started import runs
  // to its end. Every refusal is an error whose text the user is shown.
  Result<db::Download> ImportLocal(const Context& ctx, const std::string& source,
                                   const std::string& category_override,
                                   const std::string& operation);
  // The importable entries of a folder inside the home folder, in name order, leaving out every
  // name the library already holds somewhere.
  Result<std::vector<ScanEntry>> ScanDir(const std::string& folder);

  EventChannel& Events() { return events_; }
  Destinations& Dests() { return destinations_; }
  Completion& Completer() { return completion_; }
  Followups& Follow() { return *followups_; }
  resolver::FolderSource& Folders() { return *folders_; }
  const std::shared_ptr<assets::Fetcher>& Assets() const { return deps_.assets; }
  torrent::SelectionManager& Selection() { return selection_; }
  db::DB& Db() { return db_; }
  aria2::Engine& Aria2() { return aria2_; }
  const config::Config& Config() const { return config_; }
  const QueueTiming& Timing() const { return deps_.timing; }
  // Delivery into the mounted RomM library; its retry loop runs from Start to Close.
  RommDelivery& RomM() { return *romm_; }
  // Delivery to the network share; its sender runs until Close.
  ShareDelivery& Share() { return *share_; }
  // The context given to Start; nullopt before.
  std::optional<Context> RunCtx() const;

  // Runs the task on the follow-up pool (four at a time, dropped at Close); false when the
  // manager is closing and the task will not run.
  bool Followup(std::function<void()> task);
  // Waits until every follow-up handed over so far has run. Not while Close runs.
  void WaitFollowups();

  // After a download (enrich.cpp): box art and metadata within the enrichment budget, the final
  // title stored, then the RomM delivery and the release of the share delivery waiting for it.
  // Runs on the caller's thread; never fails.
  void enrichROM(int64_t id, const std::filesystem::path& file, const std::string& category,
                 const std::string& title);
  // The wishlist in step with downloads (wishlist_link.cpp). Completes the item the download was
  // started for; true when one is linked, whatever its state.
  bool CompleteLinkedWishlist(int64_t id);
  // A download that failed or went away: its "downloading" item is pending again, still linked.
  void ReleaseLinkedWishlist(int64_t id);
  // Completes the pending item whose title best matches, if any matches well enough.
  void CheckWishlistMatch(int64_t id, const std::string& title);
  // A social post's cover picture saved as the download's box art (social_cover.cpp). Failures
  // end it quietly.
  void guardarCapa(int64_t id, const std::string& url, const std::string& site);

 private:
  friend std::unique_ptr<Manager> NewManager(db::DB& db, aria2::Engine& engine,
                                             const config::Config& config, ManagerDeps deps);
  Manager(db::DB& db, aria2::Engine& engine, const config::Config& config, ManagerDeps deps);

  // Folder enqueue: the common second half of the three folder entry points.
  EnqueuedFolder EnqueueDirFiles(const Context& ctx, const std::vector<DirFile>& files,
                                 const std::string& category_override, const ConsoleFilter& filter,
                                 const std::string& unknown_as);

  // Torrent entry points (torrent_entry.cpp).
  void ProcessUploadedTorrent(const Context& ctx, int64_t id, const std::string& bytes);
  // A torrent job produced a .torrent file (fetched, or a magnet's saved metadata): it is added
  // paused in the job's place and its file list stored for the user's choice. Called by
  // completion on the poll loop's thread. Settles the row itself on every failure but an invalid
  // file, which it returns for completion to settle.
  Status HandleHTTPTorrentComplete(const Context& ctx, const db::Download& row,
                                   const std::filesystem::path& path);
  // The context upload tasks run under: the run context when started, ended by Close as well.
  Context TaskContext(Context::Registration& link) const;

  // Enqueue work.
  void ProcessDownload(const Context& ctx, int64_t id, const std::string& link,
                       const std::string& category_override, bool auto_select,
                       const std::string& hint);
  void EnqueueResolved(const Context& ctx, const resolver::Spec& extra,
                       const std::string& category_override);
  void StartSpec(const Context& ctx, int64_t id, const std::string& link,
                 const resolver::Spec& spec);
  // Stores "error" with the text, releases the linked wishlist item and sends "error".
  void FailStart(int64_t id, const std::string& message);
  // A link's checks before it may get a row (the share password step, the category override),
  // and the row it then gets.
  Result<db::NewDownload> NewRowFor(const EnqueueLink& link);
  // Sets a "pending" wishlist entry "downloading" with the new row; other states stay.
  void LinkWishlist(int64_t wishlist_id, int64_t download_id);
  void AfterStartWrite(int64_t id, std::string_view step);
  // The guessed category of a link before its file name is known.
  static std::string GuessCategory(const std::string& link, const std::string& category_override);

  // Worker pool: queues the jobs in order; false, queuing none, once the pool is stopping.
  bool Submit(std::vector<std::function<void()>> jobs);
  void WorkerLoop();
  // Follow-up tasks of completion, each on a thread of its own, joined at Close.
  void Spawn(std::function<void()> task);
  // The names under the library roots, rebuilt when older than `timing.import_cache`; concurrent
  // scans wait for one walk.
  std::shared_ptr<const std::set<std::string>> ImportedNames();

  // Poll loop (poll.cpp).
  void Watch(const Context& ctx);
  void EmitGlobalStat(const Context& ctx);
  void PollCurrent(const aria2::DownloadStatus& job);
  void PollStopped(const aria2::DownloadStatus& job);

  db::DB& db_;
  aria2::Engine& aria2_;
  const config::Config& config_;
  ManagerDeps deps_;
  std::shared_ptr<Followups> followups_;
  std::shared_ptr<resolver::FolderSource> folders_;
  torrent::SelectionManager selection_;
  EventChannel events_;
  Destinations destinations_;
  Completion completion_;
  std::unique_ptr<RommDelivery> romm_;
  std::unique_ptr<ShareDelivery> share_;
  // Cancelled by Close; every enqueue task runs under it.
  const Context ctx_;

  mutable std::mutex run_mu_;
  bool closed_ = false;              // guarded by run_mu_
  std::optional<Context> run_ctx_;   // guarded by run_mu_
  std::optional<Context> loop_ctx_;  // guarded by run_mu_; child of run_ctx_
  std::jthread loop_;                // started under run_mu_, joined by Close

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by pool_mu_
  size_t busy_ = 0;                         // guarded by pool_mu_
  bool stopping_ = false;                   // guarded by pool_mu_
  std::vector<std::jthread> workers_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::list<Task> tasks_;      // guarded by tasks_mu_
  bool tasks_closed_ = false;  // guarded by tasks_mu_
  // Completion's follow-ups: four at a time however many downloads finish together.
  std::mutex followup_mu_;
  std::unique_ptr<WorkQueue> pool_;  // guarded by followup_mu_; gone after Close

  std::mutex imported_mu_;
  std::shared_ptr<const std::set<std::string>> imported_;  // guarded by imported_mu_
  std::chrono::system_clock::time_point imported_at_;      // guarded by imported_mu_
};

// The manager with its event channel, folder decisions and completion; its workers are running,
// the poll loop waits for Start. The references must outlive it.
std::unique_ptr<Manager> NewManager(db::DB& db, aria2::Engine& engine, const config::Config& config,
                                    ManagerDeps deps = {});

}  // namespace moxel::queue
