/*
 * Builds the HTTP handlers that create, list, control, retry and delete downloads. Every factory
 * method returns a closure sharing one State, which keeps the dependencies and the retry locks
 * together and may outlive the DownloadEndpoints object. A handler checks its input, calls the
 * queue manager or the database, and turns the outcome into one JSON reply. A new link is tried as
 * a Drive folder, a share, a known host folder and a web directory, in that order, before it is
 * taken as a plain file. State only refers to Handlers and BackgroundTasks, so both must outlive
 * the handlers.
 */
#include "api/download_handlers.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/category_input.h"
#include "api/handlers_downloads_list.h"
#include "api/list_replies.h"
#include "api/multipart.h"
#include "api/reply.h"
#include "api/request_context.h"
#include "api/smb_message.h"
#include "base/http/redact.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "db/db.h"
#include "queue/folder_enqueue.h"
#include "queue/manager.h"
#include "resolver/folder_source.h"
#include "smbfs/smbfs.h"

namespace moxel::api {

namespace {

constexpr int64_t kRecentLimit = 15;

// Download ids whose retry is in progress: one retry of a row at a time, so two clicks cannot
// both pass the status check and enqueue the same link twice.
class IdLocks {
 public:
  // Ownership of one id: the destructor gives it back, so every return path of a handler releases
  // it. It refers to the IdLocks it came from and must not outlive it.
  class Held {
   public:
    Held(IdLocks& set, int64_t id) : set_(set), id_(id) {}
    ~Held() {
      {
        std::lock_guard lock(set_.mu_);
        set_.held_.erase(id_);
      }
      // All waiters wake because they may be waiting for different ids. Waking a single one could
      // pick a thread whose id is still held, while the one that could go on keeps sleeping. The
      // mutex is already free here, so the woken threads do not run straight into it.
      set_.released_.notify_all();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    IdLocks& set_;
    int64_t id_;
  };

  // Blocks until `id` is free, while other ids pass at once: with 7 held, a second Lock(7) waits
  // but Lock(8) returns. `mu_` covers only the set, not the work done under the id. A thread that
  // already holds an id must not lock it again, or it waits for itself.
  [[nodiscard]] std::unique_ptr<Held> Lock(int64_t id) {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return !held_.contains(id); });
    held_.insert(id);
    return std::make_unique<Held>(*this, id);
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::set<int64_t> held_;  // guarded by mu_
};

// A list of texts under `name`: nullopt when absent or null.
Result<std::optional<std::vector<std::string>>> StringList(const Json& obj, std::string_view name) {
  // The three outcomes differ on purpose: a wrong type fails, absent or null gives nullopt, and an
  // empty list stays an empty list. CreateDownload reads nullopt as "no filter" but refuses the
  // empty list.
  const Json* field = Field(obj, name);
  if (field == nullptr || field->is_null()) return std::optional<std::vector<std::string>>();
  if (!field->is_array()) return Fail(fmt::format("json: \"{}\" is not a list", name));
  std::vector<std::string> out;
  for (const Json& entry : *field) {
    // One entry that is not text fails the whole list; nothing is skipped or converted.
    if (!entry.is_string()) return Fail(fmt::format("json: \"{}\" holds a non-text entry", name));
    out.push_back(entry.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

std::string Trim(std::string_view text) { return std::string(TrimAscii(text)); }

// The folder holding `path`, as the file manager is asked to show it: "dir/file" → "dir",
// "/file" → "/", "file" → ".".
std::string ParentDir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "dir/sub/" is treated as "dir/sub" and gives "dir".
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // For "/file" the slash is at 0 and nothing is left before it, which means the root. For "a//b"
  // the loop above has already cut "a/" down to "a".
  return dir.empty() ? "/" : std::string(dir);
}

// `path` without the extension of its last element, and ".json".
std::string SidecarPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot counts only after the last slash: "/lib/v1.2/game" becomes "/lib/v1.2/game.json" and
  // keeps its folder name whole, while "/lib/game.tar.gz" loses just ".gz" and becomes
  // "/lib/game.tar.json".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    path = path.substr(0, dot);
  }
  return std::string(path) + ".json";
}

// Removes a file the way unlink does: a directory is never removed (an upload row's temporary
// path is the shared temporary folder itself), and a symbolic link goes, not what it points to.
void RemoveFileOnly(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined, such as a file already gone, is passed over quietly, so a
  // delete can be repeated.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) return;
  (void)unlink(path.c_str());
}

// One line of a bulk reply list: {"url"}, then "download_id" unless 0 and "reason" unless empty,
// as the JSON library writes that object.
void AppendResultLine(JsonArrayText& lines, std::string_view url, int64_t download_id,
                      std::string_view reason) {
  // An accepted link with row 7 gives {"url":"...","download_id":7}. A rejected one is passed with
  // id 0 and gives "url" and "reason" only.
  std::string& list = lines.Next();
  list += "{\"url\":";
  AppendJsonString(list, url);
  if (download_id != 0)
    fmt::format_to(std::back_inserter(list), ",\"download_id\":{}", download_id);
  if (!reason.empty()) {
    list += ",\"reason\":";
    AppendJsonString(list, reason);
  }
  list += '}';
}

// A bulk reply list, closed; null when it has no line.
std::string ClosedList(JsonArrayText& lines) {
  // Close is called on an rvalue and consumes the list, so call this once, after the last line.
  return lines.Empty() ? "null" : std::move(lines).Close();
}

}  // namespace

struct DownloadEndpoints::State {
  // When no share layer was given, AbsentLayer stands in, so handlers can call `smb` without a
  // null check.
  State(const Handlers& handlers, const Context& ctx, BackgroundTasks& background)
      : h(handlers),
        app_ctx(ctx),
        tasks(background),
        smb(handlers.smb ? handlers.smb : smbfs::AbsentLayer()) {}

  const Handlers& h;
  const Context app_ctx;
  BackgroundTasks& tasks;
  const std::shared_ptr<smbfs::Layer> smb;
  // The locks live in the shared State, not in the retry closure, so copies of the handler still
  // exclude each other.
  IdLocks retry_locks;

  // A folder source set in the handlers takes precedence over the manager's own.
  resolver::FolderSource& Folders() const { return h.folders ? *h.folders : h.mgr.Folders(); }

  // 201 with the rows, unless nothing was made and there is an error: 502 with its text. An
  // error after some rows is dropped: "count" tells.
  void FolderReply(ResponseWriter& w, const queue::EnqueuedFolder& made) const {
    if (made.downloads.empty() && made.error) {
      WriteError(w, 502, made.error->Text());
      return;
    }
    Json rows = Json::array();
    for (const db::Download& row : made.downloads) rows.push_back(row);
    // An empty folder without an error still gets a 201, with "count" 0. "skipped" and "truncated"
    // are added only when they have something to report, so their absence means neither was
    // recorded.
    Json reply{{"count", made.downloads.size()}, {"downloads", std::move(rows)}, {"folder", true}};
    if (!made.skipped.empty()) reply["skipped"] = made.skipped;
    if (made.truncated) reply["truncated"] = true;
    WriteJSON(w, 201, reply);
  }

  // The row of the {id} of the request; answers and returns nothing when there is none.
  std::optional<db::Download> RowOrReply(const Request& request, ResponseWriter& w,
                                         std::string_view not_found) const {
    // When the id is bad, ParseIDOrReply has already answered. A caller that gets nullopt must
    // therefore return without writing a second reply.
    const auto id = ParseIDOrReply(request, w);
    if (!id) return std::nullopt;
    auto row = h.db.GetDownload(*id);
    // Any database error is answered as 404 here, whereas GetDownload tells a missing row from a
    // failed query.
    if (!row) {
      WriteError(w, 404, not_found);
      return std::nullopt;
    }
    return std::move(*row);
  }
};

namespace {

using JobControl = Status (queue::Manager::*)(const Context&, const std::string&);

// Pause, resume and cancel: the same checks around one manager operation on the row's job.
Handler ControlHandler(std::shared_ptr<DownloadEndpoints::State> s, JobControl op) {
  return [s = std::move(s), op](Request& request, ResponseWriter& w) {
    auto row = s->RowOrReply(request, w, "download not found");
    if (!row) return;
    // The manager addresses jobs by GID, not by row id, so a row without one has nothing to
    // control.
    if (!row->GID) {
      WriteError(w, 400, "download has no active GID");
      return;
    }
    const RequestContext req(s->app_ctx);
    // `op` is the pointer to Manager::Pause, Resume or Cancel that the factory method chose.
    if (auto done = (s->h.mgr.*op)(req.Get(), *row->GID); !done) {
      WriteError(w, 500, done.error().Text());
      return;
    }
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

}  // namespace

DownloadEndpoints::DownloadEndpoints(const Handlers& handlers, const Context& app_ctx,
                                     BackgroundTasks& tasks)
    : state_(std::make_shared<State>(handlers, app_ctx, tasks)) {}

Handler DownloadEndpoints::CreateDownload() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    auto body = DecodeObject(request);
    if (!body) {
      WriteError(w, 400, "invalid JSON: " + body.error().Text());
      return;
    }
    auto url = GetStringOr(*body, "url", "");
    auto override = GetStringOr(*body, "category_override", "");
    auto auto_select = GetBoolOr(*body, "auto_select_torrent", false);
    auto categories = StringList(*body, "categories");
    auto unknown_as = GetStringOr(*body, "unknown_as", "");
    // A wishlist entry this single download fulfils; folder replies ignore it.
    auto wishlist_id = GetIntOr(*body, "wishlist_id", 0);
    // Each read gives a null pointer on success or the address of its error, and the first error
    // in this order is the one reported. If both "url" and "unknown_as" are wrong, the reply
    // speaks of "url". The values may be dereferenced only after this loop.
    for (const Error* err :
         {url ? nullptr : &url.error(), override ? nullptr : &override.error(),
          auto_select ? nullptr : &auto_select.error(), categories ? nullptr : &categories.error(),
          unknown_as ? nullptr : &unknown_as.error(),
          wishlist_id ? nullptr : &wishlist_id.error()}) {
      if (err != nullptr) {
        WriteError(w, 400, "invalid JSON: " + err->Text());
        return;
      }
    }
    std::string link = Trim(*url);
    if (link.empty()) {
      WriteError(w, 400, "url is required");
      return;
    }
    // Left unset, the filter lets the folder calls work without a choice of consoles. A list such
    // as ["ROMs/SNES"] becomes a map with that key set to true, and repeated keys fall together.
    // An empty list is refused rather than taken as "no filter".
    queue::ConsoleFilter filter;
    if (*categories) {
      if ((*categories)->empty()) {
        WriteError(w, 400, "nenhum console escolhido");
        return;
      }
      filter.emplace();
      for (const std::string& key : **categories) (*filter)[key] = true;
    }
    // Both keys are checked before any listing or enqueuing starts, so a refused request leaves no
    // rows behind. Empty values pass.
    if (!CheckCategoryInput(*override) || !CheckCategoryInput(*unknown_as)) {
      WriteError(w, 400, kInvalidCategory);
      return;
    }

    const RequestContext req(s->app_ctx);
    queue::Manager& mgr = s->h.mgr;
    resolver::FolderSource& folders = s->Folders();

    // A Drive folder may hold thousands of files: no time limit beyond the request's own.
    if (auto folder_id = folders.GDriveFolderID(link)) {
      s->FolderReply(
          w, mgr.EnqueueGDriveFolder(req.Get(), *folder_id, *override, filter, *unknown_as));
      return;
    }

    if (smbfs::LooksSMB(link)) {
      auto normalized = s->smb->Normalize(link);
      if (!normalized) {
        WriteError(w, 400, normalized.error().Text());
        return;
      }
      // From here on the normalized address replaces what the user typed, also for the checks
      // further down and for the row of a single file.
      link = *normalized;
      // The limit covers the listing only; enqueuing the entries afterwards runs under the
      // request's own context.
      const Context list_ctx = Context::WithTimeout(req.Get(), s->h.folder_list_limit);
      auto dir = s->smb->List(list_ctx, link);
      if (!dir) {
        WriteError(w, 502, SmbMensagem(dir.error()));
        return;
      }
      // Only the listing tells a folder from a file. A folder is answered here, and a file falls
      // through to the later steps.
      if (!dir->File) {
        s->FolderReply(w, mgr.EnqueueSMBDir(req.Get(), *dir, *override, filter, *unknown_as));
        return;
      }
      // One file: a single download of the normalized address.
    }

    // The link is known to be a folder, so an error is the final answer. The web directory check
    // below is a guess and may still fall back to a file.
    if (folders.IsHostFolder(link)) {
      const Context list_ctx = Context::WithTimeout(req.Get(), s->h.folder_list_limit);
      s->FolderReply(w, mgr.EnqueueWebDir(list_ctx, link, *override, filter, *unknown_as));
      return;
    }

    if (folders.LooksLikeWebDirURL(link)) {
      const Context list_ctx = Context::WithTimeout(req.Get(), s->h.folder_list_limit);
      queue::EnqueuedFolder made =
          mgr.EnqueueWebDir(list_ctx, link, *override, filter, *unknown_as);
      // The fallback is allowed only when there was an error and no row was made. After some rows,
      // going on would enqueue the folder's own address as one more download.
      if (!made.error || !made.downloads.empty()) {
        s->FolderReply(w, made);
        return;
      }
      // A page that is no listing, or an empty folder, is simply a file link.
      if (!IsKind(*made.error, resolver::kNotWebDir) &&
          made.error->Text().find("não tem arquivos") == std::string::npos) {
        // A page that is no listing and an empty folder are expected and stay out of the log.
        // Other failures are logged, but the link goes on to be tried as a file all the same. The
        // empty folder is recognised by its error text, so rewording that message changes what
        // gets logged here.
        MOXEL_LOG("pasta de servidor {}: {} (tentando como arquivo)", http::RedactURL(link),
                  made.error->Text());
      }
    }

    // Everything that was not answered as a folder ends here as one download.
    // "auto_select_torrent" matters only on this path; the folder calls do not receive it.
    auto row = mgr.EnqueueHinted(req.Get(), link, *override, "", *auto_select,
                                 {.wishlist_id = *wishlist_id});
    if (!row) {
      WriteError(w, 500, row.error().Text());
      return;
    }
    WriteJSON(w, 201, Json(*row));
  };
}

Handler DownloadEndpoints::BulkDownload() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    auto body = DecodeObject(request);
    // Stays unset when the body cannot be decoded or "urls" is absent, null or of the wrong type,
    // so all these cases share the one reply below.
    std::optional<std::vector<std::string>> urls;
    if (body) {
      if (auto list = StringList(*body, "urls")) urls = std::move(*list);
    }
    if (!urls || urls->empty()) {
      WriteError(w, 400, "urls array required");
      return;
    }
    auto override = GetStringOr(*body, "category_override", "");
    if (!override) {
      WriteError(w, 400, "urls array required");
      return;
    }
    if (!CheckCategoryInput(*override)) {
      WriteError(w, 400, kInvalidCategory);
      return;
    }

    const RequestContext req(s->app_ctx);
    queue::Manager& mgr = s->h.mgr;
    resolver::FolderSource& folders = s->Folders();
    // The reply's two lists written as text as they grow: a pasted list may hold many
    // thousands of links.
    JsonArrayText accepted;
    JsonArrayText rejected;
    // A folder can appear in both lists: three rows followed by an error give three accepted lines
    // and one rejected line for the folder. FolderReply, in contrast, drops an error that comes
    // after rows.
    auto take_folder = [&](const std::string& entry, const queue::EnqueuedFolder& made) {
      for (const db::Download& row : made.downloads)
        AppendResultLine(accepted, row.URL, row.ID, "");
      if (made.error) AppendResultLine(rejected, entry, 0, made.error->Text());
      if (!made.skipped.empty() || made.truncated) {
        MOXEL_LOG("lote: pasta {}: lista parcial ({} subpasta(s) de fora, cortada: {})",
                  http::RedactURL(entry), made.skipped.size(), made.truncated ? "sim" : "não");
      }
    };
    // Plain links in a row are enqueued together, their rows made in one transaction; a folder
    // between them keeps its place in the reply's order.
    std::vector<queue::EnqueueLink> links;
    links.reserve(urls->size());
    auto take_links = [&] {
      if (links.empty()) return;
      // Result `i` belongs to link `i`, which is how a failure finds its address again. With
      // kGoOn, one failed link does not stop the ones after it.
      auto rows = mgr.EnqueueMany(req.Get(), links, queue::OnFailure::kGoOn);
      for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]) {
          AppendResultLine(accepted, links[i].link, rows[i]->ID, "");
        } else {
          AppendResultLine(rejected, links[i].link, 0, rows[i].error().Text());
        }
      }
      // Emptied so that the next run of plain links starts afresh and none is enqueued twice.
      links.clear();
    };
    // Shares and web directories are never tried here: a list of links is taken as links.
    for (const std::string& raw : *urls) {
      std::string entry = Trim(raw);
      // Blank entries vanish without a line in either list, so the two lists together may be
      // shorter than the input.
      if (entry.empty()) continue;
      if (auto folder_id = folders.GDriveFolderID(entry)) {
        // The links gathered so far go first: for link A, a folder and link B, the accepted lines
        // are A, the folder's rows, then B.
        take_links();
        take_folder(entry,
                    mgr.EnqueueGDriveFolder(req.Get(), *folder_id, *override, std::nullopt, ""));
      } else if (folders.IsHostFolder(entry)) {
        take_links();
        take_folder(entry, mgr.EnqueueWebDir(req.Get(), entry, *override, std::nullopt, ""));
      } else {
        links.push_back(
            queue::EnqueueLink{.link = std::move(entry), .category_override = *override});
      }
    }
    // Enqueues the links after the last folder, or all of them when the list holds no folder;
    // without this call they would be lost.
    take_links();
    // The doubled braces are fmt's escape for literal ones. A list without lines is written as
    // null, not as [].
    WriteJSONText(w, 200,
                  fmt::format("{{\"accepted\":{},\"rejected\":{}}}", ClosedList(accepted),
                              ClosedList(rejected)));
  };
}

Handler DownloadEndpoints::UploadTorrent() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    // The server already refused a larger body while reading it; this guards a route reached
    // under another spelling of its path.
    auto body = request.Body();
    // A body that could not be read and one over the limit get the same answer.
    if (!body || body->size() > kUploadTorrentBodyBytes) {
      w.CloseAfterReply();
      WriteError(w, 400, kUploadTooLarge);
      return;
    }
    auto form = ParseMultipart(request.headers.Get("Content-Type"), *body);
    if (!form) {
      // The parser's reason goes to the log only; the client gets the same text as for an
      // oversized upload.
      MOXEL_LOG("upload-torrent: {}", form.error().Text());
      WriteError(w, 400, kUploadTooLarge);
      return;
    }
    const FormPart* file = form->File("torrent");
    if (file == nullptr) {
      WriteError(w, 400, texts::kCampoTorrentObrigatorio);
      return;
    }
    std::string override;
    // A form field that is present wins even when it is empty; the query value counts only when
    // the form has no such field.
    if (auto field = form->Value("category_override")) {
      override = std::string(*field);
    } else {
      override = request.QueryValue("category_override");
    }
    if (!CheckCategoryInput(override)) {
      WriteError(w, 400, kInvalidCategory);
      return;
    }
    const RequestContext req(s->app_ctx);
    auto row = s->h.mgr.EnqueueTorrentFile(req.Get(), std::string(file->data), override);
    if (!row) {
      WriteError(w, 500, row.error().Text());
      return;
    }
    WriteJSON(w, 201, Json(*row));
  };
}

Handler DownloadEndpoints::GetRecentDownloads() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    // The query is handed over as a callable, so ServeList decides whether to run it.
    ServeList(*s->h.list_replies, s->h.db, request, w,
              [&] { return s->h.db.DownloadsJson("completed", kRecentLimit, 0, "completed_at"); });
  };
}

Handler DownloadEndpoints::GetDownload() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const auto id = ParseIDOrReply(request, w);
    if (!id) return;
    auto row = s->h.db.GetDownload(*id);
    if (!row) {
      // Only a missing row is a 404; a failed query is reported as a 500 with its own text.
      if (IsKind(row.error(), db::kNoRows)) {
        WriteError(w, 404, "download not found");
      } else {
        WriteError(w, 500, row.error().Text());
      }
      return;
    }
    WriteJSON(w, 200, Json(*row));
  };
}

Handler DownloadEndpoints::DeleteDownload() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    auto row = s->RowOrReply(request, w, "download not found");
    if (!row) return;
    const RequestContext req(s->app_ctx);
    if (row->GID && !row->GID->empty()) {
      // The row goes whatever the engine says about its job.
      (void)s->h.mgr.Delete(req.Get(), *row->GID);
    }
    const std::string dest = row->DestPath.value_or("");
    // "keep_file=1" spares the finished file and its ".json" companion, but not the temporary file
    // handled below.
    if (request.QueryValue("keep_file") != "1" && !dest.empty()) {
      RemoveFileOnly(dest);
      RemoveFileOnly(SidecarPath(dest));
    }
    const std::string temp = row->TempPath.value_or("");
    // When both paths are the same, the file was either removed above or is to be kept; removing
    // it here would undo "keep_file".
    if (!temp.empty() && temp != dest) RemoveFileOnly(temp);
    // The row goes last. If this fails, the row is still listed and the delete can be repeated,
    // since files already gone are passed over.
    if (auto deleted = s->h.db.DeleteDownload(row->ID); !deleted) {
      WriteError(w, 500, "delete failed: " + deleted.error().Text());
      return;
    }
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

Handler DownloadEndpoints::PauseDownload() const {
  return ControlHandler(state_, &queue::Manager::Pause);
}

Handler DownloadEndpoints::ResumeDownload() const {
  return ControlHandler(state_, &queue::Manager::Resume);
}

Handler DownloadEndpoints::CancelDownload() const {
  return ControlHandler(state_, &queue::Manager::Cancel);
}

Handler DownloadEndpoints::RetryDownload() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const auto id = ParseIDOrReply(request, w);
    if (!id) return;
    // Taken before the row is read and held until the handler returns. A second click waits here,
    // then normally reads "replaced" and is refused with a 400 instead of enqueuing the link
    // again.
    const auto held = s->retry_locks.Lock(*id);
    auto row = s->h.db.GetDownload(*id);
    if (!row) {
      WriteError(w, 404, "download not found");
      return;
    }
    if (row->Status != "error" && row->Status != "cancelled") {
      WriteError(w, 400, "only error/cancelled downloads can be retried");
      return;
    }
    // The new row first: should it fail, the old one is still there to retry.
    const RequestContext req(s->app_ctx);
    auto fresh = s->h.mgr.Enqueue(req.Get(), row->URL, row->Category.value_or(""), false);
    if (!fresh) {
      WriteError(w, 500, "enqueue failed: " + fresh.error().Text());
      return;
    }
    // The new download already exists, so a failure to mark the old row is only logged and the
    // reply still carries the new id.
    if (auto marked = s->h.db.UpdateDownloadStatus(row->ID, "replaced"); !marked) {
      MOXEL_LOG("retry {}: mark the old row replaced: {}", row->ID, marked.error().Text());
    }
    WriteJSON(w, 200, Json{{"new_download_id", fresh->ID}, {"ok", true}});
  };
}

Handler DownloadEndpoints::GetTorrentFiles() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const auto id = ParseIDOrReply(request, w);
    if (!id) return;
    auto files = s->h.db.GetTorrentFiles(*id);
    if (!files) {
      WriteError(w, 500, files.error().Text());
      return;
    }
    Json list;  // null when there is no file
    // The first push_back turns the null value into an array.
    for (const db::TorrentFile& file : *files) list.push_back(file);
    WriteJSON(w, 200, list);
  };
}

Handler DownloadEndpoints::SelectTorrentFiles() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const auto id = ParseIDOrReply(request, w);
    if (!id) return;
    auto body = DecodeObject(request);
    std::vector<int64_t> indices;
    // Holds the first problem found in the body. Absent or null "indices" are not one: they leave
    // the list empty and get the separate message further down.
    std::optional<std::string> bad;
    if (!body) {
      bad = body.error().Text();
    } else if (const Json* field = Field(*body, "indices"); field != nullptr && !field->is_null()) {
      if (!field->is_array()) {
        bad = "json: \"indices\" is not a list";
      } else {
        for (const Json& entry : *field) {
          // 3 is accepted, while 3.0 and "3" are refused: the JSON type must be integer, not
          // merely a whole value.
          if (!entry.is_number_integer()) {
            bad = "json: \"indices\" holds a non-integer entry";
            break;
          }
          indices.push_back(entry.get<int64_t>());
        }
      }
    }
    if (bad) {
      WriteError(w, 400, "invalid JSON: " + *bad);
      return;
    }
    if (indices.empty()) {
      WriteError(w, 400, "indices must not be empty");
      return;
    }
    const RequestContext req(s->app_ctx);
    // The indices are passed on as they came; a choice the manager refuses comes back as a 500.
    if (auto applied = s->h.mgr.ApplyTorrentSelection(req.Get(), *id, indices); !applied) {
      WriteError(w, 500, applied.error().Text());
      return;
    }
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

Handler DownloadEndpoints::OpenFolder() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    auto row = s->RowOrReply(request, w, "not found");
    if (!row) return;
    std::string dir;
    // The final path is preferred and the temporary one is the fallback; an empty path counts as
    // none.
    if (row->DestPath && !row->DestPath->empty()) {
      dir = ParentDir(*row->DestPath);
    } else if (row->TempPath && !row->TempPath->empty()) {
      dir = ParentDir(*row->TempPath);
    } else {
      WriteError(w, 400, "no path available");
      return;
    }
    FolderOpener opener = s->h.open_folder ? s->h.open_folder : FolderOpener(XdgOpen);
    // The opener runs as a background task under the context that task is given, so the reply does
    // not wait for it. `dir` is copied into the closure because the handler may have returned by
    // then.
    const bool started = s->tasks.Run([opener = std::move(opener), dir](const Context& ctx) {
      if (auto opened = opener(ctx, dir); !opened) {
        MOXEL_LOG("open folder {}: {}", dir, opened.error().Text());
      }
    });
    // The reply stays 200 even now: it tells which folder was meant, not that a window opened.
    if (!started) MOXEL_LOG("open folder {}: not started", dir);
    WriteJSON(w, 200, Json{{"dir", dir}, {"ok", true}});
  };
}

}  // namespace moxel::api
