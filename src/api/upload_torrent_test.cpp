// The .torrent upload and the file choice, end to end over HTTP: the real server, a real
// manager over SQLite, and the fake engine reading the uploaded torrent with libtorrent.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/download_handlers.h"
#include "queue/torrent_entry.h"
#include "testing/api_harness.h"
#include "testing/file_helpers.h"
#include "testing/make_torrent.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::FakeEngine;
using testing::FormField;
using testing::HttpReply;

// Compared with the whole reply body, so an additional key would fail the test too.
Json ErrorBody(const std::string& text) { return Json{{"error", text}}; }

// Gives each test a running server with its own database and fake engine, plus an event feed. The
// feed is connected before anything is uploaded, so the tests can follow the background work
// through events instead of polling the rows.
class UploadTorrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiHarnessOptions options;
    queue::QueueTiming& timing = options.manager.timing;
    // Waits of a few milliseconds keep the tests quick, above all the one whose file list never
    // appears and which has to sit out the whole budget.
    timing.upload_wait_rounds = 3;
    timing.upload_wait_step = std::chrono::milliseconds(5);
    timing.upload_list_poll = std::chrono::milliseconds(5);
    timing.upload_list_budget = std::chrono::milliseconds(50);
    timing.readd_wait = std::chrono::milliseconds(1);
    auto h = ApiHarness::Start(std::move(options));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use h_ and
    // feed_ without checking them.
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
    auto feed = h_->ConnectWs();
    ASSERT_TRUE(feed.has_value()) << feed.error().Text();
    feed_ = std::move(*feed);
    // Taking the first message proves that the feed delivers before a test depends on it, and
    // leaves the later ones to WaitEvent.
    auto first = feed_->Read();
    ASSERT_TRUE(first.has_value()) << first.error().Text();
  }

  HttpReply Upload(const std::vector<FormField>& fields, bool chunked = false,
                   const std::string& target = "/api/downloads/upload-torrent") {
    return testing::ReplyOf(h_->Upload(target, fields, chunked));
  }

  HttpReply Post(const std::string& target, const std::string& body) {
    // The body goes out exactly as given, which lets the error cases send malformed JSON.
    return testing::ReplyOf(h_->Fetch({.method = "POST", .target = target, .body = body}));
  }

  // The next feed event of this type for the download, skipping others.
  Json WaitEvent(const std::string& type, int64_t id) {
    // Skipped events are consumed for good, so a test has to wait for its events in the order they
    // are sent.
    while (true) {
      // The 20 seconds apply to each message, not to the whole wait.
      auto message = feed_->Read(std::chrono::seconds(20));
      if (!message) {
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // a null Json goes back to the caller.
        ADD_FAILURE() << "no \"" << type << "\" event: " << message.error().Text();
        return Json();
      }
      Json event = Json::parse(*message, nullptr, false);
      if (event.value("type", "") == type && event.value("download_id", int64_t{0}) == id) {
        return event;
      }
    }
  }

  int64_t Rows() {
    auto row = h_->Db().QueryRow("SELECT count(*) FROM downloads");
    // A failed query gives -1, which no real count can equal.
    return row ? row->Int(0) : -1;
  }

  std::string Fixture() {
    // The expected values in the tests come from here: two files of 4 and 2 bytes, with a.bin as
    // index 1 and b.cue as index 2. The common folder "Game" is not part of the paths that the API
    // lists.
    auto bytes = testing::MakeTorrent({{"Game/a.bin", "aaaa"}, {"Game/b.cue", "bb"}});
    EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
    return bytes.value_or("");
  }

  // Uploads the fixture and waits until its row awaits the user's choice.
  int64_t UploadAndWaitForFiles(const std::string& bytes) {
    HttpReply reply = Upload({{.name = "torrent", .value = bytes, .filename = "game.torrent"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    const int64_t id = reply.JsonBody().value("ID", int64_t{0});
    // The event marks the point from which a choice can be posted; the 201 reply alone does not,
    // as the file list is read in the background.
    const Json ready = WaitEvent("files_ready", id);
    EXPECT_EQ(ready["data"], (Json{{"file_count", 2}}));
    return id;
  }

  bool ForceRemoved(const std::string& gid) {
    // Looks only at the calls recorded so far, so it has to be asked after the reply or event that
    // follows the removal.
    const auto calls = h_->Engine().Calls();
    return std::find(calls.begin(), calls.end(),
                     FakeEngine::Call{FakeEngine::Op::kForceRemove, gid}) != calls.end();
  }

  // Members are destroyed in reverse order, so the feed closes while the server behind it still
  // exists. Keep h_ declared first.
  std::unique_ptr<ApiHarness> h_;
  std::unique_ptr<testing::WsClient> feed_;
};

// Follows one torrent through its whole course: upload, file list, choice of one file, and the
// replacement of the engine job by one limited to that file.
TEST_F(UploadTorrentTest, UploadThenChooseFiles) {
  const std::string bytes = Fixture();
  // Computed from the bytes by the test itself, to predict the name of the saved file below.
  auto hash = testing::V1InfoHash(bytes);
  ASSERT_TRUE(hash.has_value()) << hash.error().Text();

  HttpReply reply = Upload({{.name = "category_override", .value = "PS1"},
                            {.name = "torrent", .value = bytes, .filename = "game.torrent"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  const Json row = reply.JsonBody();
  const int64_t id = row.value("ID", int64_t{0});
  EXPECT_EQ(row["URL"], queue::kUploadLink);
  EXPECT_EQ(row["SourceKind"], (Json{{"String", "torrent"}, {"Valid", true}}));
  EXPECT_EQ(row["Filename"]["String"], queue::kUploadPlaceholder);
  // The background work may overtake the reply, so the row can already be one step further when it
  // is serialized.
  EXPECT_TRUE(row["Status"] == "fetching_metadata" || row["Status"] == "awaiting_selection")
      << row.dump();
  EXPECT_EQ(row["CategoryOverride"], (Json{{"String", "PS1"}, {"Valid", true}}));

  EXPECT_EQ(WaitEvent("files_ready", id)["data"], (Json{{"file_count", 2}}));
  auto stored = h_->Db().GetDownload(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Status, "awaiting_selection");
  ASSERT_TRUE(stored->GID.has_value());
  // Kept as a copy because stored is read again after the choice, when the row points to a
  // different job.
  const std::string old_gid = *stored->GID;

  auto files = h_->Get(fmt::format("/api/downloads/{}/files", id));
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->status, 200);
  // Indices start at 1, and nothing is selected until the user has chosen.
  EXPECT_EQ(files->JsonBody(), (Json{{{"DownloadID", id},
                                      {"IndexN", 1},
                                      {"Path", "a.bin"},
                                      {"Selected", false},
                                      {"SizeBytes", 4}},
                                     {{"DownloadID", id},
                                      {"IndexN", 2},
                                      {"Path", "b.cue"},
                                      {"Selected", false},
                                      {"SizeBytes", 2}}}));
  // The upload is kept byte for byte under its info hash. The choice needs this file to add the
  // torrent again, as SelectionErrors shows by deleting it.
  EXPECT_EQ(testing::ReadBytes(fs::path(h_->Config().TempDir) / (*hash + ".torrent")), bytes);

  // Index 2 stands for b.cue, the second file of the fixture.
  HttpReply chosen = Post(fmt::format("/api/downloads/{}/select", id), R"({"indices": [2]})");
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.JsonBody(), (Json{{"ok", true}}));

  const auto calls = h_->Engine().Calls();
  // The position matters as well as the presence: the next search starts here, so only an add
  // after the removal counts. The upload's own add came earlier and cannot satisfy it.
  const auto removed = std::find(calls.begin(), calls.end(),
                                 FakeEngine::Call{FakeEngine::Op::kForceRemove, old_gid});
  ASSERT_NE(removed, calls.end());
  EXPECT_NE(
      std::find_if(removed, calls.end(),
                   [](const FakeEngine::Call& c) { return c.op == FakeEngine::Op::kAddTorrent; }),
      calls.end());
  const auto added = h_->Engine().AddedJobs();
  // One job from the upload and one from the choice; the newest is the one to examine.
  ASSERT_GE(added.size(), 2u);
  const FakeEngine::Added& readded = added.back();
  EXPECT_TRUE(readded.torrent);
  // The engine receives the same 1-based index that the client sent, and the job must start
  // unpaused.
  EXPECT_EQ(readded.options.at("select-file"), "2");
  EXPECT_EQ(readded.options.at("pause"), "false");
  EXPECT_EQ(fs::path(readded.options.at("dir")), fs::path(h_->Config().TempDir));

  stored = h_->Db().GetDownload(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Status, "active");
  // The row has to follow the new job, since the old gid was removed from the engine.
  EXPECT_EQ(stored->GID, readded.gid);
  auto after = h_->Db().GetTorrentFiles(id);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 2u);
  // The vector counts from 0, so [0] is a.bin with index 1 and [1] is the chosen b.cue.
  EXPECT_FALSE((*after)[0].Selected);
  EXPECT_TRUE((*after)[1].Selected);
}

// Separates two kinds of failure: a bad torrent is accepted with 201 and fails later in its row,
// while a bad form is refused at once with 400 and leaves no row.
TEST_F(UploadTorrentTest, UploadErrors) {
  // Bytes that are no torrent are taken, and the row then ends in "error" with an event.
  HttpReply junk = Upload({{.name = "torrent", .value = "not a torrent", .filename = "x.torrent"}});
  ASSERT_EQ(junk.status, 201) << junk.body;
  const int64_t id = junk.JsonBody().value("ID", int64_t{0});
  const Json event = WaitEvent("error", id);
  EXPECT_TRUE(event["data"].value("error", "").starts_with("arquivo .torrent inválido: "))
      << event.dump();
  auto row = h_->Db().GetDownload(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Status, "error");
  EXPECT_TRUE(row->ErrorMessage.value_or("").starts_with("arquivo .torrent inválido: "));
  // Counted after the junk upload, whose row remains; each refused request below must leave this
  // number unchanged.
  const int64_t rows = Rows();

  // The content alone is one byte over the cap, before the form's own boundaries and headers are
  // added.
  const std::string too_big(kUploadTorrentBodyBytes + 1, 'x');
  struct Case {
    const char* name;
    std::vector<FormField> fields;
    bool chunked;
    std::string error;
  };
  // A torrent field without a file name is treated as missing. The oversized body comes twice
  // because a chunked request declares no length, so its excess can only show while the body is
  // being read.
  const Case cases[] = {
      {"no torrent field",
       {{.name = "category_override", .value = "PS1"}},
       false,
       "campo 'torrent' obrigatório"},
      {"torrent sent as a plain field",
       {{.name = "torrent", .value = "d4:infoe"}},
       false,
       "campo 'torrent' obrigatório"},
      {"declared length over the cap",
       {{.name = "torrent", .value = too_big, .filename = "big.torrent"}},
       false,
       std::string(kUploadTooLarge)},
      {"chunked body over the cap",
       {{.name = "torrent", .value = too_big, .filename = "big.torrent"}},
       true,
       std::string(kUploadTooLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Upload(c.fields, c.chunked);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.JsonBody(), ErrorBody(c.error));
    if (c.error == kUploadTooLarge) {
      // The rest of the body is never read: the connection ends with the reply.
      EXPECT_EQ(r.headers.Get("Connection"), "close");
    }
    EXPECT_EQ(Rows(), rows);
    // The next request, on a new connection, is served as usual.
    auto next = h_->Get("/api/downloads/recent");
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    EXPECT_EQ(next->status, 200);
  }
  // A body that is no form at all.
  HttpReply json = Post("/api/downloads/upload-torrent", R"({"torrent": "x"})");
  // A body that is not a form gets the same message as one that is too large, so the text alone
  // does not tell the two apart.
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.JsonBody(), ErrorBody(std::string(kUploadTooLarge)));
  EXPECT_EQ(Rows(), rows);
}

// The torrent itself is valid here; the engine just never reports its files, so the wait has to
// run out and turn the row into an error.
TEST_F(UploadTorrentTest, FileListThatNeverAppearsEndsInError) {
  // Must be set before the upload, because the manager starts looking for the list right after it.
  h_->Engine().SetHideTorrentFiles(true);
  HttpReply reply = Upload({{.name = "torrent", .value = Fixture(), .filename = "game.torrent"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  const int64_t id = reply.JsonBody().value("ID", int64_t{0});
  const Json event = WaitEvent("error", id);
  EXPECT_EQ(event["data"], (Json{{"error", queue::kNoTorrentFileList}}));
  auto row = h_->Db().GetDownload(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Status, "error");
  EXPECT_EQ(row->ErrorMessage, queue::kNoTorrentFileList);
  // Exactly one add shows that the torrent was not tried again, and its removal shows that the
  // failed job does not stay behind in the engine.
  const auto added = h_->Engine().AddedJobs();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(ForceRemoved(added[0].gid));
}

// All cases share one download that awaits its choice. A refused choice must leave both the engine
// job and the row as they were, otherwise the later cases would not start from the same state.
TEST_F(UploadTorrentTest, SelectionErrors) {
  const std::string bytes = Fixture();
  const int64_t id = UploadAndWaitForFiles(bytes);
  auto row = h_->Db().GetDownload(id);
  ASSERT_TRUE(row.has_value() && row->GID.has_value());
  // The job that must survive every refusal below; its gid is also part of the last error text.
  const std::string gid = *row->GID;
  const std::string select = fmt::format("/api/downloads/{}/select", id);

  struct Case {
    std::string body;
    int status;
    std::string error_prefix;
  };
  // A missing "indices" counts as an empty list, while a wrong type, even the fraction 1.5, is
  // reported as invalid JSON. Index 3 is well formed but past the two files of the fixture, so it
  // fails later, with 500 instead of 400.
  const Case cases[] = {
      {R"({"indices": []})", 400, "indices must not be empty"},
      {"{}", 400, "indices must not be empty"},
      {"not json", 400, "invalid JSON: "},
      {R"({"indices": "2"})", 400, "invalid JSON: "},
      {R"({"indices": [1.5]})", 400, "invalid JSON: "},
      {R"({"indices": [3]})", 500, "invalid file index 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = Post(select, c.body);
    EXPECT_EQ(r.status, c.status);
    // Only the beginning is compared, since the JSON errors go on with details after the prefix.
    EXPECT_TRUE(r.JsonBody().value("error", "").starts_with(c.error_prefix)) << r.body;
    // Checked after each case: removing the job before the choice is known to be valid would lose
    // the download.
    EXPECT_FALSE(ForceRemoved(gid));
  }
  HttpReply bad_id = Post("/api/downloads/abc/select", R"({"indices": [1]})");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.JsonBody(), ErrorBody("invalid id"));

  // The saved file gone and two unrelated ones in its place: none is taken for this job.
  auto hash = testing::V1InfoHash(bytes);
  ASSERT_TRUE(hash.has_value());
  const fs::path temp = h_->Config().TempDir;
  fs::remove(temp / (*hash + ".torrent"));
  for (const char* name : {"x", "y"}) {
    auto other = testing::MakeTorrent({{std::string(name) + ".bin", name}});
    ASSERT_TRUE(other.has_value());
    testing::WriteBytes(temp / (std::string(name) + ".torrent"), *other);
  }
  // Index 1 is valid, so the only thing that can fail is finding the saved torrent.
  HttpReply lost = Post(select, R"({"indices": [1]})");
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(lost.JsonBody(),
            ErrorBody(fmt::format("find torrent file: torrent file not found for gid {}", gid)));
  // The lookup has to come before the removal, or a missing file would cost the user the existing
  // job.
  EXPECT_FALSE(ForceRemoved(gid));
  row = h_->Db().GetDownload(id);
  ASSERT_TRUE(row.has_value());
  // The download still waits for a choice instead of ending in "error".
  EXPECT_EQ(row->Status, "awaiting_selection");
}

}  // namespace
}  // namespace moxel::api
