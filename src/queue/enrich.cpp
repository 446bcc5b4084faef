// The enrichment of a finished game file: box art and metadata through the catalogue, the final
// title stored, then the file handed to the RomM and share deliveries.
#include <thread>
#include <utility>

#include "assets/title.h"
#include "base/log.h"
#include "base/text.h"
#include "queue/manager.h"

namespace moxel::queue {

void Manager::enrichROM(int64_t id, const std::filesystem::path& file, const std::string& category,
                        const std::string& title) {
  // A child of the manager's own context, so Close ends it at once; the deliveries below do not
  // share it.
  const Context ctx = Context::WithTimeout(ctx_, deps_.timing.enrich);

  std::string match_title = title;
  if (auto item = db_.GetWishlistByDownloadID(id)) {
    match_title = assets::CleanTitle(item->Title);
    MOXEL_LOG("enrichROM {}: using wishlist title {} for boxart match", id, QuoteText(match_title));
  }

  // The lookup offers its events without waiting and drops what does not fit in the four places;
  // the forwarder passes them to the feed while it runs, then whatever is left, and ends.
  EventChannel channel(4);
  const Context forwarding = Context::WithCancel(Context::Background());
  auto forward = [this](Event e) {
    Emit(Event{.type = std::move(e.type), .download_id = e.download_id, .data = std::move(e.data)});
  };
  std::jthread forwarder([&channel, forwarding, forward] {
    while (auto e = channel.Pop(forwarding)) forward(std::move(*e));
    while (auto e = channel.TryPop()) forward(std::move(*e));
  });
  const assets::BoxartMatch match =
      deps_.artwork->FetchBoxartAndMatch(ctx, id, file, category, db_, match_title, &channel);
  forwarding.Cancel();
  forwarder.join();
  if (!match.status) {
    MOXEL_LOG("boxart fetch for download {}: {}", id, match.status.error().Text());
  }

  const assets::MetadataOutcome meta = deps_.artwork->FetchAndSaveMetadata(
      ctx, id, file, category, db_, match.score, title, match.title);
  if (!meta.status) MOXEL_LOG("metadata for download {}: {}", id, meta.status.error().Text());
  const std::filesystem::path final_path = meta.final_path.empty() ? file : meta.final_path;

  const std::string final_title = match.title.empty() ? title : match.title;
  if (final_path != file || final_title != title) {
    if (auto st = db_.UpdateDownloadMeta(id, final_title, category, category, ""); !st) {
      MOXEL_LOG("enrichROM {}: update download meta: {}", id, st.error().Text());
    }
  }
  MOXEL_LOG("ROM enrichment done for download {}: title={} boxart={} meta={}", id,
            QuoteText(final_title), match.status.has_value(), meta.status.has_value());

  // A manager that is closing leaves the copy into the RomM library to the next start's retry
  // pass; the share record still learns the new name, for the share's own retry pass.
  if (ctx_.Done()) {
    MOXEL_LOG("enrichROM {}: queue closing, RomM delivery left to the retry pass", id);
  } else {
    romm_->Deliver(id, final_path, category);
  }
  share_->smbDepoisDaCapa(id, file, final_path);
}

}  // namespace moxel::queue
