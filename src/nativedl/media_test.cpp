// Media jobs: audio part, video part and join through the real engine and transfer.
#include "nativedl/media.h"

#include <atomic>
#include <set>

#include "base/process.h"
#include "base/text.h"
#include "mp4mux/mp4mux.h"
#include "nativedl/test_support.h"
#include "testing/mp4_builder.h"
#include "testing/mp4_walker.h"
#include "testing/system_tools.h"

namespace moxel::nativedl::test {
namespace {

namespace mp4 = moxel::testing::mp4;

// Reads a sample from the source tree; without MOXEL_SOURCE_DIR the tests must run from the source
// root.
std::string Fixture(const std::string& name) {
  const char* root = std::getenv("MOXEL_SOURCE_DIR");
  return ReadBytes(fs::path(root ? root : ".") / "src/mp4mux/testdata" / name);
}

std::string Str(const mp4::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

mp4::Bytes Raw(const std::string& s) {
  mp4::Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// A small audio file of 20 samples, 300 bytes each, lasting 20 * 1024 / 48000, about 0.43 s. The
// id also decides the sample bytes (see mp4::SampleByte), so files built with different ids can be
// told apart after a join.
std::string BuiltAudio(uint32_t id) {
  return Str(mp4::PlainFile({mp4::Track{.handler = "soun",
                                        .timescale = 48000,
                                        .sizes = std::vector<uint32_t>(20, 300),
                                        .durs = std::vector<uint32_t>(20, 1024),
                                        .entry = "mp4a",
                                        .id = id}}));
}

// Streams in the joined file, as ffprobe sees them.
std::vector<std::string> StreamTypes(const std::string& path) {
  // A missing ffprobe fails the test and gives an empty list, so the caller's comparison fails too
  // instead of crashing.
  auto ffprobe = moxel::testing::FindTool("ffprobe", "ffmpeg");
  EXPECT_TRUE(ffprobe) << (ffprobe ? "" : ffprobe.error().Text());
  if (!ffprobe) return {};
  auto r = RunProcess(kCtx, ProcessOptions({ffprobe->string(), "-v", "error", "-show_entries",
                                            "stream=codec_type", "-of", "csv=p=0", path},
                                           1 << 20, 1 << 16));
  EXPECT_TRUE(r && r->Succeeded());
  std::vector<std::string> out;
  if (!r) return out;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs media jobs against the local test server, with the video at "/v" and the audio at "/a".
// Because the audio is fetched first, stalling "/v" stops a job with its audio finished, and
// stalling "/a" stops it before any video request.
class MediaJobTest : public TransferTest {
 protected:
  fs::path Folder() const { return tmp_ / "tmp"; }
  // The error_code overload gives an empty set, not an exception, when the folder cannot be
  // opened.
  std::set<std::string> Names() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Folder(), ec)) out.insert(e.path().filename());
    return out;
  }
  // Finds a job's part files in whatever state they are. The joined file carries no gid, so an
  // empty set means that no part is left.
  std::set<std::string> WithGid(const std::string& gid) const {
    std::set<std::string> out;
    for (const auto& n : Names()) {
      if (n.find(gid) != std::string::npos) out.insert(n);
    }
    return out;
  }
  std::string AddMedia(const aria2::OptionMap& extra = {}) {
    aria2::OptionMap opts = {{"moxel-audio", server_.Url("/a")}};
    // Entries in `extra` win, so a test can replace the default audio address as well as add
    // options.
    for (const auto& [k, v] : extra) opts[k] = v;
    return Add(server_.Url("/v"), opts);
  }
  // Serves both streams, `stalled` holding its first answer after `bytes`, starts the engine and
  // adds a media job; returns its GID once the server holds the answer.
  std::string StartStalled(const std::string& stalled, int64_t bytes,
                           const aria2::OptionMap& extra = {}) {
    for (const auto& [path, content] : {std::pair{"/v", &video_}, std::pair{"/a", &audio_}}) {
      server_.Serve(path, Script(*content, [&](HttpScript& s) {
                      // Only the chosen path is held, and only once: a later request for it, such
                      // as a resume, is answered in full.
                      if (stalled == path) {
                        s.stall_after = bytes;
                        s.stall_times = 1;
                      }
                    }));
    }
    Start(Opts());
    const std::string gid = AddMedia(extra);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. Callers therefore
    // check HasFailure() before going on.
    EXPECT_TRUE(server_.WaitForStalls(1, std::chrono::seconds(30)));
    return gid;
  }
  const std::string video_ = Fixture("video_plain.mp4");
  const std::string audio_ = Fixture("audio_plain.mp4");
};

// Stops the job in the middle of the video to see the part names, then lets it finish and runs a
// second job with the same default name.
TEST_F(MediaJobTest, PartsCarryTheGidAndTheResultTakesAFreeName) {
  const std::string gid = StartStalled("/v", 10'000);
  ASSERT_FALSE(HasFailure());
  // The video part is the job's file once its answer has been taken.
  EXPECT_EQ(WaitPath(gid), (Folder() / ("video.mp4." + gid + ".video.baixando")).string());
  const auto parts = WithGid(gid);
  // The audio has lost its ".baixando" because it was complete before the video began.
  EXPECT_TRUE(parts.contains("video.mp4." + gid + ".audio")) << ::testing::PrintToString(parts);
  EXPECT_TRUE(parts.contains("video.mp4." + gid + ".video.baixando"))
      << ::testing::PrintToString(parts);
  server_.Release();
  auto st = Wait(gid);
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_EQ(st.Files.at(0).Path, (Folder() / "video.mp4").string());

  // "video.mp4" now exists, so the reservation moves on to N = 1.
  const std::string second = AddMedia();
  st = Wait(second);
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_EQ(st.Files.at(0).Path, (Folder() / "video.1.mp4").string());
  // Comparing the whole folder also proves that neither job left a part or control file.
  EXPECT_EQ(Names(), (std::set<std::string>{"video.mp4", "video.1.mp4"}));
  EXPECT_EQ(StreamTypes((Folder() / "video.mp4").string()),
            (std::vector<std::string>{"video", "audio"}));
}

// Closes the engine in the middle of the video and starts another one, which has to carry on the
// job under the same gid.
TEST_F(MediaJobTest, ResumesTheVideoWithoutFetchingTheAudioAgain) {
  const std::string gid = StartStalled("/v", 20'000);
  ASSERT_FALSE(HasFailure());
  const std::string part = (Folder() / ("video.mp4." + gid + ".video.baixando")).string();
  // Closing earlier could leave fewer than 20,000 bytes to resume from, and the Range check below
  // would then be unreliable.
  ASSERT_TRUE(WaitClaimed(part, 20'000));
  ASSERT_TRUE(engine_->Close());
  engine_.reset();
  server_.Release();

  Start(Opts());
  auto st = Wait(gid);
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  // The finished ".audio" file makes the second run skip that download, so the only request is the
  // first run's.
  EXPECT_EQ(server_.RequestsFor("/a").size(), 1u);
  auto video_reqs = server_.RequestsFor("/v");
  ASSERT_GE(video_reqs.size(), 2u);
  // Resuming at byte 20000 asks for "bytes=20000-". The prefix leaves the later digits open but
  // rejects a restart from byte 0.
  EXPECT_THAT(video_reqs.back().Header("Range").value_or(""), StartsWith("bytes=2"));
  EXPECT_EQ(StreamTypes(st.Files.at(0).Path), (std::vector<std::string>{"video", "audio"}));
  EXPECT_TRUE(WithGid(gid).empty());
}

// The job's figures must first be the audio part's, although that transfer counts in atomics of
// its own, and in the end those of the joined file.
TEST_F(MediaJobTest, ProgressFollowsTheAudioPartThenTheJoinedFile) {
  const std::string gid = StartStalled("/a", 5'000, {{"out", "clip.mp4"}});
  ASSERT_FALSE(HasFailure());
  bool seen = false;
  // The mirror copies every 300 ms, so the figures arrive late; this polls for about 10 s at most.
  for (int i = 0; i < 1000 && !seen; ++i) {
    auto st = engine_->TellStatus(kCtx, gid);
    seen = st->TotalLength == static_cast<int64_t>(audio_.size()) && st->CompletedLength == 5'000;
    if (!seen) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(seen);
  server_.Release();
  auto st = Wait(gid);
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  const std::string joined = (Folder() / "clip.mp4").string();
  EXPECT_EQ(st.Files.at(0).Path, joined);
  // The joined file's size differs from either stream's, so leftover part figures would show here.
  EXPECT_EQ(st.TotalLength, static_cast<int64_t>(fs::file_size(joined)));
  EXPECT_EQ(st.CompletedLength, st.TotalLength);
}

// Both jobs want "clip.mp4" and the same video; only the audio differs. If their part files shared
// a name, one job could join the other's audio.
TEST_F(MediaJobTest, TwoJobsWithOneTitleKeepTheirOwnAudio) {
  server_.ServeContent("/v", video_);
  server_.ServeContent("/a2", BuiltAudio(2));
  server_.ServeContent("/a3", BuiltAudio(3));
  Options o = Opts();
  // Lets both jobs run at the same time, which is when a clash of names could happen.
  o.MaxConcurrent = 2;
  Start(std::move(o));
  const std::string g2 =
      Add(server_.Url("/v"), {{"moxel-audio", server_.Url("/a2")}, {"out", "clip.mp4"}});
  const std::string g3 =
      Add(server_.Url("/v"), {{"moxel-audio", server_.Url("/a3")}, {"out", "clip.mp4"}});
  std::set<std::string> paths;
  for (auto [gid, id] : {std::pair{g2, 2u}, std::pair{g3, 3u}}) {
    auto st = Wait(gid);
    ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
    paths.insert(st.Files.at(0).Path);
    mp4::Mp4Walker w(Raw(ReadBytes(st.Files.at(0).Path)));
    // stco holds chunk offsets from the start of the file, so its first entry locates the first
    // audio sample of the joined file.
    const auto* stco = w.Find("moov/trak[1]/mdia/minf/stbl/stco");
    ASSERT_NE(stco, nullptr);
    auto chunks = w.Table32(*stco, 1);
    ASSERT_FALSE(chunks.empty());
    // The byte at that offset depends on the id given to BuiltAudio, so it tells whose audio the
    // file contains.
    EXPECT_EQ(w.Bytes().at(chunks[0][0]), mp4::SampleByte(id, 0)) << gid;
  }
  // Either job may reserve its name first, so the paths are compared as a set, without saying
  // which job got which.
  EXPECT_EQ(paths, (std::set<std::string>{(Folder() / "clip.mp4").string(),
                                          (Folder() / "clip.1.mp4").string()}));
}

// The two streams may come from different hosts, so a cookie meant for one must not reach the
// other. Both directions are checked.
TEST_F(MediaJobTest, AudioHeadersReachOnlyTheAudio) {
  server_.ServeContent("/v", video_);
  server_.ServeContent("/a", audio_);
  Start(Opts());
  const std::string gid =
      AddMedia({{"header", "X-Video: 1"}, {"moxel-audio-header", "Cookie: a=1"}});
  auto st = Wait(gid);
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  // Without these two checks the loops below would pass on an empty request log.
  ASSERT_FALSE(server_.RequestsFor("/a").empty());
  ASSERT_FALSE(server_.RequestsFor("/v").empty());
  for (const auto& r : server_.RequestsFor("/a")) {
    EXPECT_EQ(r.Header("Cookie").value_or(""), "a=1");
    EXPECT_FALSE(r.Header("X-Video").has_value());
  }
  for (const auto& r : server_.RequestsFor("/v")) {
    EXPECT_EQ(r.Header("X-Video").value_or(""), "1");
    EXPECT_FALSE(r.Header("Cookie").has_value());
  }
}

// Fails the job at each stage: audio address, audio download, video download and join. Each time
// the error text must name the stage, and neither a part nor the reserved output may remain.
TEST_F(MediaJobTest, FailuresLeaveNoPartBehind) {
  struct Case {
    const char* name;
    bool serve_audio, serve_video;
    std::string audio_uri;  // empty: the server's /a
    std::string audio_body;
    std::string want;  // prefix of the job's error
    // False when the audio already fails, since the video is requested only after it. Garbage
    // audio downloads normally and fails in the join, so there it is true.
    bool video_requested;
  } cases[] = {
      {"audio 404", false, true, "", "", "áudio: Arquivo não encontrado (HTTP 404)", false},
      {"audio not on the web", true, true, "file:///etc/passwd", "",
       "áudio: endereço não suportado: file:///etc/passwd", false},
      {"audio link redacted", true, true, "ftp://u:secret@x/a?sig=1", "",
       "áudio: endereço não suportado: ftp://x/a?[redacted]", false},
      {"video 404", true, false, "", "", "Arquivo não encontrado (HTTP 404)", true},
      {"garbage audio", true, true, "", std::string(3000, 'g'),
       "não deu para juntar vídeo e áudio: áudio: mp4: ", true},
  };
  Start(Opts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One engine serves all cases, so each case installs its own answers before adding its job.
    server_.Serve("/a", Script(c.audio_body.empty() ? audio_ : c.audio_body, [&](HttpScript& s) {
                    if (!c.serve_audio) s.status = 404;
                  }));
    server_.Serve("/v", Script(video_, [&](HttpScript& s) {
                    if (!c.serve_video) s.status = 404;
                  }));
    // Drops the previous case's requests, which would otherwise count in the checks below.
    server_.ClearLog();
    const std::string gid =
        Add(server_.Url("/v"),
            {{"moxel-audio", c.audio_uri.empty() ? server_.Url("/a") : c.audio_uri}});
    auto st = Wait(gid);
    EXPECT_EQ(st.Status, "error");
    EXPECT_THAT(st.ErrorMessage, StartsWith(c.want));
    EXPECT_EQ(!server_.RequestsFor("/v").empty(), c.video_requested);
    // An address that is not http or https is refused before anything is fetched, even the valid
    // video.
    if (!c.audio_uri.empty()) {
      EXPECT_TRUE(server_.Requests().empty());
    }
    EXPECT_TRUE(WithGid(gid).empty());
    // After garbage audio this shows that the empty file reserved for the join was deleted.
    EXPECT_FALSE(Names().contains("video.mp4"));
  }
}

// The first join blocks until the pause cancels its context; the second one, after Unpause, does
// the real work.
TEST_F(MediaJobTest, PauseDuringTheJoinKeepsThePartsAndUnpauseJoins) {
  server_.ServeContent("/v", video_);
  server_.ServeContent("/a", audio_);
  std::atomic<int> calls{0};
  Options o = Opts();
  o.JoinHook = [&](const Context& ctx, const std::string& v, const std::string& a,
                   const std::string& out) -> Status {
    // WaitFor returns early when the context is cancelled, and the 60 s only bound a pause that
    // never comes. The error is returned with the context done, which is the case in which
    // RunMidia keeps the parts.
    if (calls.fetch_add(1) == 0) {
      ctx.WaitFor(std::chrono::seconds(60));
      return ctx.Err();
    }
    return mp4mux::Juntar(ctx, v, a, out);
  };
  Start(std::move(o));
  const std::string gid = AddMedia();
  // Pausing before the hook runs would hit a download instead of the join; this waits about 60 s
  // at most.
  for (int i = 0; i < 6000 && calls.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(calls.load(), 1);
  ASSERT_TRUE(engine_->Pause(kCtx, gid));
  const std::string stem = "video.mp4." + gid;
  // Checked without waiting, so the job must have stopped by the time Pause returns. Both parts
  // are complete, hence no ".baixando" or control file.
  EXPECT_EQ(WithGid(gid), (std::set<std::string>{stem + ".audio", stem + ".video"}));
  // The cancelled join's reserved file is gone, which leaves the name free for the second attempt.
  EXPECT_FALSE(Names().contains("video.mp4"));
  ASSERT_TRUE(engine_->Unpause(kCtx, gid));
  auto st = Wait(gid);
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_TRUE(WithGid(gid).empty());
  EXPECT_EQ(Names(), (std::set<std::string>{"video.mp4"}));
}

// Removes a job that holds a finished audio part and an unfinished video part; both kinds have to
// go.
TEST_F(MediaJobTest, RemoveDuringTheVideoDeletesEveryPart) {
  const std::string gid = StartStalled("/v", 10'000);
  ASSERT_FALSE(HasFailure());
  // Makes sure there was something to delete, or the empty set after Remove would prove nothing.
  ASSERT_FALSE(WithGid(gid).empty());
  ASSERT_TRUE(engine_->Remove(kCtx, gid));
  EXPECT_TRUE(WithGid(gid).empty());
  server_.Release();
}

// Records file events through the hook to prove the order: if the parts went first, a crash could
// lose both them and the joined file.
TEST_F(MediaJobTest, JoinedFileIsSyncedBeforeThePartsGo) {
  server_.ServeContent("/v", video_);
  server_.ServeContent("/a", audio_);
  // Shared ownership, copied into the hook, keeps the list and its mutex alive for as long as the
  // engine holds the hook.
  auto events = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  auto mu = std::make_shared<std::mutex>();
  auto hooks = std::make_shared<FileHooks>();
  hooks->record = [events, mu](const std::string& path, std::string_view event) {
    std::lock_guard lock(*mu);
    events->emplace_back(path, std::string(event));
  };
  Options o = Opts();
  o.FileHooks = hooks;
  Start(std::move(o));
  const std::string gid = AddMedia();
  auto st = Wait(gid);
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  // The hook runs on the job's thread, so the list is read under the same mutex.
  std::lock_guard lock(*mu);
  auto sync = std::find(events->begin(), events->end(),
                        std::pair{(Folder() / "video.mp4").string(), std::string("sync")});
  auto remove = std::find_if(events->begin(), events->end(),
                             [](const auto& e) { return e.second == "remove"; });
  ASSERT_NE(sync, events->end());
  ASSERT_NE(remove, events->end());
  // `remove` is the first removal of all, so the sync precedes every one of them.
  EXPECT_LT(sync - events->begin(), remove - events->begin());
  // Just ".audio" and ".video" exist by then; the four other names fail to unlink and are not
  // recorded.
  EXPECT_EQ(std::count_if(events->begin(), events->end(),
                          [](const auto& e) { return e.second == "remove"; }),
            2);
}

TEST(MediaNamesTest, BaseAndParts) {
  EXPECT_EQ(MediaBase(""), "video.mp4");
  // The folder is cut off and the colon becomes "_".
  EXPECT_EQ(MediaBase("a/b:c.mp4"), "b_c.mp4");
  const std::string long_name = std::string(300, 'x') + ".mp4";
  const std::string base = MediaBase(long_name);
  // 199 bytes: 195 of the "x" and the 4 of ".mp4".
  EXPECT_EQ(base.size(), 255u - 56u);
  EXPECT_TRUE(base.ends_with(".mp4"));
  const std::string accents = std::string(198, 'x') + "ção.mp4";
  EXPECT_TRUE(IsValidUtf8(MediaBase(accents)));
  auto parts = MediaPartPaths("/d", "v.mp4", "abc");
  EXPECT_EQ(parts[0], "/d/v.mp4.abc.audio");
  EXPECT_EQ(parts[5], "/d/v.mp4.abc.video.baixando.moxel");
  // The 56 reserved bytes count on a gid of 16 characters, as here.
  const std::string gid = "0123456789abcdef";
  auto longest = MediaPartPaths("/d", base, gid)[5];
  // The control file's name has 199 + 17 (".<gid>") + 6 + 9 + 6 = 237 bytes. The temporary form
  // adds a leading dot and 17 more (".", 12 hex digits, ".tmp"), which gives exactly 255.
  EXPECT_EQ(fs::path(longest).filename().string().size() + 1 + 17, 255u);
}

}  // namespace
}  // namespace moxel::nativedl::test
