// The rules of the poll loop (Manager::Poll in poll.cpp): how a row follows its job's state in the
// engine, when progress is worth a database write, and what a "progress" event carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aria2/engine.h"
#include "base/json.h"
#include "db/records.h"

namespace moxel::queue {

// Rows the poll loop never changes from the engine's stopped list: the user or completion has
// settled them ("error", "cancelled", "completed"), the user is choosing files
// ("awaiting_selection"), or a retry has taken their place ("replaced").
bool SettledForPoll(std::string_view row_status);

// The status a row takes while its job is active or waiting in the engine; nullopt keeps it.
// "active" lifts a row out of "queued" or "resolving"; "waiting" sends any row but "queued" and
// "fetching_metadata" back to "queued".
std::optional<std::string> StatusFromEngine(std::string_view row_status,
                                            std::string_view engine_state);

// Whether the job's figures differ enough from the row's to be written: total, speed or
// connections changed, or the completed fraction grew by more than 1 %. Each fraction is
// completed ÷ (total + 1), so a total of 0 is safe; a fraction that fell does not count.
bool ProgressChanged(const db::Download& row, const aria2::DownloadStatus& job);

// The data of a "progress" event: the job's figures, the expected folder and both statuses.
Json ProgressData(const aria2::DownloadStatus& job, std::string_view row_status,
                  std::string_view dest_dir);

}  // namespace moxel::queue
