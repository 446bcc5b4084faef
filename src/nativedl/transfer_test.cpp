/*
 * Runs whole downloads through the engine against a scripted local HTTP server and judges them by
 * the job's final status, the bytes on disk and the requests the server logged. A test sets up the
 * server's answers, starts the engine, adds a job and waits for its end. Resume tests instead
 * plant a saved job, control file and data before the start, so the engine finds them when it
 * comes up. Tests that run a second engine drop the first one before planting or starting again.
 * Two tests skip the engine and call the naming and reservation helpers directly.
 */
#include "nativedl/test_support.h"
#include "testing/mega_file.h"

namespace moxel::nativedl::test {
namespace {

// The user's header text must reach both the first request and the ranged one, which is why the
// tiny split size forces two connections. 3000 bytes over two segments gives 1500 each.
TEST_F(TransferTest, HeaderOptionOnTheWire) {
  server_.ServeContent("/f", Content(3000));
  Options o = Opts();
  o.MinSplitSize = 1000;
  o.MaxConnections = 2;
  Start(std::move(o));
  // Each line probes one parsing rule: blanks around name and value are trimmed, lines with no
  // colon or no name are dropped, a later duplicate wins whatever its case, and a name with a
  // space or a value with a bare CR must not reach the wire. Range and Host belong to the
  // transfer, so the user's values are ignored. X-Empty must still be sent, with an empty value.
  const std::string header =
      "  X-Trim :  v  \nnocolon\n: empty\nX-Dup: 1\nx-dup: 2\nuser-agent: MyUA\n"
      "Bad Name: z\nX-Cr: a\rInjected: 1\nRange: bytes=5-\nHost: evil\nX-Empty:";
  auto st = Wait(Add(server_.Url("/f"), {{"header", header}}));
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  auto reqs = server_.RequestsFor("/f");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.head);
    EXPECT_EQ(r.Header("X-Trim"), "v");
    EXPECT_EQ(r.Header("X-Dup"), "2");
    EXPECT_EQ(r.Header("User-Agent"), "MyUA");
    EXPECT_EQ(r.Header("X-Empty"), "");
    EXPECT_THAT(r.head, ::testing::Not(HasSubstr("Bad Name")));
    EXPECT_THAT(r.head, ::testing::Not(HasSubstr("Injected")));
    EXPECT_THAT(r.head, ::testing::Not(HasSubstr("evil")));
    // Header() alone would not show a duplicate sent next to the winning one, so both spellings
    // are counted.
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                            [](const auto& h) { return h.first == "X-Dup" || h.first == "x-dup"; }),
              1);
  }
  // "-" stands for a request without a Range header. The first request asks for the whole file and
  // also serves segment 0, so only segment 1 names its bytes, 1500 to 2999 inclusive.
  EXPECT_THAT(Ranges(reqs), ElementsAre("-", "bytes=1500-2999"));

  server_.ClearLog();
  st = Wait(Add(server_.Url("/f")));
  ASSERT_EQ(st.Status, "complete");
  auto plain = server_.RequestsFor("/f");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain[0].Header("User-Agent"), std::string(kDefaultUserAgent));
  // The comparison above holds for whatever the constant contains; the length makes an accidental
  // edit of the text show up.
  EXPECT_EQ(kDefaultUserAgent.size(), 51u);
}

// How size and range support decide the split: 20 MB becomes four segments of 5,000,000 bytes, 5
// MB stays whole, and a server without ranges gets a single stream. The expected ranges are in
// text order, not file order, so 5000000 comes after 15000000.
TEST_F(TransferTest, SegmentPlans) {
  struct Case {
    std::string name;
    size_t size;
    bool ranges;
    std::vector<std::string> want_ranges;
  } cases[] = {
      {"20MB",
       20 * kMB,
       true,
       {"-", "bytes=10000000-14999999", "bytes=15000000-19999999", "bytes=5000000-9999999"}},
      {"5MB", 5 * kMB, true, {"-"}},
      {"noranges", 3 * kMB, false, {"-"}},
  };
  std::vector<std::string> events;
  // The hook appends while the test body clears and reads, so each access to the list takes this
  // lock.
  std::mutex events_mu;
  auto hooks = std::make_shared<FileHooks>();
  hooks->record = [&](const std::string&, std::string_view e) {
    std::lock_guard lock(events_mu);
    events.emplace_back(e);
  };
  Options o = Opts();
  o.FileHooks = hooks;
  Start(std::move(o));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Without clearing, a control event from an earlier case would make the case without ranges
      // look as if it had saved one.
      std::lock_guard lock(events_mu);
      events.clear();
    }
    const std::string content = Content(c.size, static_cast<uint32_t>(c.size));
    HttpScript script;
    script.content = content;
    script.accept_ranges = c.ranges;
    server_.Serve("/" + c.name, script);
    auto st = Wait(Add(server_.Url("/" + c.name)));
    ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
    EXPECT_EQ(st.TotalLength, static_cast<int64_t>(c.size));
    const std::string path = st.Files.at(0).Path;
    EXPECT_EQ(path, (tmp_ / "tmp" / c.name).string());
    EXPECT_TRUE(ReadBytes(path) == content);
    EXPECT_FALSE(fs::exists(path + ".moxel"));
    EXPECT_EQ(Ranges(server_.RequestsFor("/" + c.name)), c.want_ranges);
    std::lock_guard lock(events_mu);
    // A control file is only of use when the server can resume, so the single stream must never
    // write one. With ranges it is written even for the one-segment 5 MB job.
    const bool wrote_control = std::find(events.begin(), events.end(), "control") != events.end();
    EXPECT_EQ(wrote_control, c.ranges);
    EXPECT_FALSE(events.empty());
    // The last recorded event is a sync in either mode: no control save may follow it.
    EXPECT_EQ(events.back(), "sync");
  }
}

// Separates passing failures from final ones. A 503 is asked again after a wait that doubles each
// time, 500, 1000, then 2000; the statuses in the table end the job at once.
TEST_F(TransferTest, StatusRetriesAndFailures) {
  Start(Opts());
  HttpScript flaky;
  flaky.content = Content(1000);
  // Three refusals, after which the fourth request gets the content.
  flaky.status_sequence = {503, 503, 503};
  server_.Serve("/flaky", flaky);
  auto st = Wait(Add(server_.Url("/flaky")));
  EXPECT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_THAT(Backoffs(), ElementsAre(500, 1000, 2000));

  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {404, "Arquivo não encontrado (HTTP 404)"},
      {509, "Limite de transferência do site acabou (HTTP 509). Tente mais tarde"},
      {403, "Autorização falhou (HTTP 403)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = fmt::format("/s{}", c.status);
    HttpScript script;
    script.status = c.status;
    server_.Serve(path, script);
    st = Wait(Add(server_.Url(path)));
    EXPECT_EQ(st.Status, "error");
    EXPECT_EQ(st.ErrorMessage, c.want);
    // Exactly one request proves that these statuses are not retried.
    EXPECT_EQ(server_.RequestsFor(path).size(), 1u);
  }
}

TEST_F(TransferTest, PauseThenUnpauseResumesEachSegment) {
  const std::string content = Content(20 * kMB, 7);
  HttpScript script;
  script.content = content;
  // Each answer stops after 1,000,000 of its 5,000,000 bytes, which holds all four segments open
  // and partly done when the pause comes.
  script.stall_after = 1'000'000;
  server_.Serve("/big", script);
  Start(Opts());
  const std::string gid = Add(server_.Url("/big"));
  ASSERT_TRUE(server_.WaitForStalls(4, std::chrono::seconds(30)));
  const std::string path = WaitPath(gid);
  ASSERT_TRUE(WaitClaimed(path, 1));
  ASSERT_TRUE(engine_->Pause(kCtx, gid).has_value());
  // Read as soon as Pause returns, so the control file must already hold the final counts by then.
  // The ranges expected after the resume are computed from it.
  auto saved = LoadControl(path);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->segments.size(), 4u);

  // The stall is switched off before the held answers are released, and the log is cleared before
  // the unpause, so only the resumed requests are compared.
  server_.Update("/big", [](HttpScript& s) { s.stall_after = -1; });
  server_.Release();
  server_.ClearLog();
  ASSERT_TRUE(engine_->Unpause(kCtx, gid).has_value());
  auto st = Wait(gid);
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_TRUE(ReadBytes(path) == content);
  std::vector<std::string> want;
  // A segment's end is exclusive while a Range header's is inclusive, hence the minus one. A
  // segment from 5000000 to 10000000 with 1000000 done asks for bytes=6000000-9999999; a finished
  // segment asks for nothing.
  for (const auto& s : saved->segments) {
    if (s.Remaining() > 0) want.push_back(fmt::format("bytes={}-{}", s.start + s.done, s.end - 1));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Ranges(server_.RequestsFor("/big")), want);
}

// Removing a running job leaves the partial data for the user but deletes the control file before
// Remove returns. A second Remove is an error that names the state the job ended in.
TEST_F(TransferTest, RemoveKeepsTheDataAndDropsTheControlFile) {
  server_.Serve("/r", Script(Content(12 * kMB, 8), [](HttpScript& s) { s.stall_after = kMB; }));
  Start(Opts());
  const std::string gid = Add(server_.Url("/r"));
  ASSERT_TRUE(server_.WaitForStalls(2, std::chrono::seconds(30)));
  const std::string path = WaitPath(gid);
  ASSERT_TRUE(fs::exists(path + ".moxel"));
  ASSERT_TRUE(engine_->Remove(kCtx, gid).has_value());
  server_.Release();
  EXPECT_EQ(engine_->TellStatus(kCtx, gid)->Status, "removed");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".moxel"));
  EXPECT_EQ(engine_->Remove(kCtx, gid).error().Text(),
            fmt::format("GID {} já terminou (removed)", gid));
}

// A control file counts only if its URI matches the job's and its data file still exists. Each
// pass breaks one of the two conditions, and both must lead to a full download into the same path.
TEST_F(TransferTest, ChangedControlOrMissingDataStartsAfresh) {
  const std::string content = Content(12 * kMB, 9);
  for (bool delete_data : {false, true}) {
    SCOPED_TRACE(delete_data);
    server_.Serve("/f", Script(content));
    const std::string path = (tmp_ / "tmp" / "keep.bin").string();
    Control control{server_.Url("/f"), static_cast<int64_t>(content.size()),
                    PlanSegments(static_cast<int64_t>(content.size()), 2)};
    // The claim of 100 finished bytes is false, since the planted data is all 'x'. If it were
    // believed, those bytes would stay in the file and the content check would fail.
    control.segments[0].done = 100;
    if (!delete_data) control.uri = server_.Url("/other");
    PlantResume(server_.Url("/f"), path, control, std::string(content.size(), 'x'));
    if (delete_data) fs::remove(path);
    Start(Opts());
    auto st = Wait("00000000000000aa");
    ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
    EXPECT_EQ(st.Files.at(0).Path, path);
    EXPECT_TRUE(ReadBytes(path) == content);
    EXPECT_EQ(Ranges(server_.RequestsFor("/f")).front(), "-");
    // The next pass plants the same job id again, so this engine has to be gone first.
    engine_.reset();
    server_.ClearLog();
  }
}

// A connection that stays open but sends nothing must be cut after the idle timeout and treated
// like any dropped one: a single 500 wait, then a request from the first missing byte, 1000000.
TEST_F(TransferTest, StallIsCutByTheWatchdogAndResumed) {
  const std::string content = Content(3 * kMB, 3);
  HttpScript script;
  script.content = content;
  script.stall_after = 1'000'000;
  // Only one answer stalls; the retry runs through to the end.
  script.stall_times = 1;
  server_.Serve("/stall", script);
  Options o = Opts();
  o.IdleTimeout = milliseconds(1000);
  Start(std::move(o));
  auto st = Wait(Add(server_.Url("/stall")));
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_TRUE(ReadBytes(st.Files.at(0).Path) == content);
  EXPECT_THAT(Backoffs(), ElementsAre(500));
  EXPECT_THAT(Ranges(server_.RequestsFor("/stall")), ElementsAre("-", "bytes=1000000-2999999"));
}

// An answer that breaks off and one that ends early must both leave their segment unfinished and
// be asked again, with no gap in the file.
TEST_F(TransferTest, CutAndShortAnswersAreRetried) {
  const std::string content = Content(18 * kMB, 5);
  struct Case {
    std::string name;
    HttpScript script;
  } cases[] = {
      {"cut", Script(content,
                     [](HttpScript& s) {
                       s.cut_after = 700'000;
                       s.cut_times = 3;
                     })},
      {"short", Script(content,
                       [](HttpScript& s) {
                         s.short_by = 1'000'000;
                         s.short_times = 3;
                       })},
  };
  Start(Opts());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Serve("/" + c.name, c.script);
    auto st = Wait(Add(server_.Url("/" + c.name)));
    ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
    EXPECT_TRUE(ReadBytes(st.Files.at(0).Path) == content);
    // With the same options 20 MB is split in four, so a request beyond the fourth for this
    // smaller file has to be a retry.
    EXPECT_GT(server_.RequestsFor("/" + c.name).size(), 4u);
  }

  // A single stream cannot resume: a cut is the job's end.
  HttpScript stream = Script(content, [](HttpScript& s) { s.cut_after = 500'000; });
  stream.accept_ranges = false;
  server_.Serve("/stream", stream);
  auto st = Wait(Add(server_.Url("/stream")));
  EXPECT_EQ(st.Status, "error");
  EXPECT_THAT(st.ErrorMessage, StartsWith("conexão caiu: "));
  EXPECT_EQ(server_.RequestsFor("/stream").size(), 1u);
}

// A 200 answer to a ranged request starts at byte 0 of the file. That is usable only for a segment
// that also starts there; for any other, the bytes would land at the wrong offset.
TEST_F(TransferTest, FullAnswerToARangeRequest) {
  const std::string content = Content(2 * kMB, 11);
  const std::string half = content.substr(kMB);
  HttpScript script = Script(content);
  script.honour_range = false;
  server_.Serve("/f", script);
  const std::string path = (tmp_ / "tmp" / "r.bin").string();

  // Segment 0 not started: a 200 serves it, and only its own bytes are kept.
  Control control{server_.Url("/f"), 2 * kMB, PlanSegments(2 * kMB, 2)};
  // The second half is complete, and the 'x' filler before it must be replaced by the answer.
  control.segments[1].done = kMB;
  PlantResume(server_.Url("/f"), path, control, std::string(kMB, 'x') + half);
  Start(Opts());
  auto st = Wait("00000000000000aa");
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_TRUE(ReadBytes(path) == content);
  engine_.reset();

  // Segment 1 answered with 200: the server no longer resumes.
  control.segments[0].done = kMB;
  control.segments[1].done = 0;
  PlantResume(server_.Url("/f"), path, control, content.substr(0, kMB));
  Start(Opts());
  st = Wait("00000000000000aa");
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.ErrorMessage, "o servidor parou de aceitar retomada (Range)");
}

// The saved job expects 4 MB but the server now has 3 MB. The saved progress belongs to the old
// content and must be thrown away, and the file is fetched again from its first byte.
TEST_F(TransferTest, RemoteFileChangedBetweenRuns) {
  const std::string old_content = Content(4 * kMB, 1);
  const std::string new_content = Content(3 * kMB, 2);
  const std::string path = (tmp_ / "tmp" / "c.bin").string();
  server_.Serve("/c", Script(new_content));
  Control control{server_.Url("/c"), 4 * kMB, PlanSegments(4 * kMB, 1)};
  control.segments[0].done = kMB;
  PlantResume(server_.Url("/c"), path, control, old_content.substr(0, kMB));
  Start(Opts());
  auto st = Wait("00000000000000aa");
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_TRUE(ReadBytes(path) == new_content);
  EXPECT_FALSE(fs::exists(path + ".moxel"));
  // The request at index 0 is the resume attempt that meets the new size; the one after it must
  // ask for the whole file.
  EXPECT_THAT(server_.RequestsFor("/c").at(1).Header("Range"), std::nullopt);
  engine_.reset();

  // It changes once more while the same run fetches it again.
  HttpScript twice = Script(new_content);
  // The small split size below gives the fresh fetch a second request, which can then meet the 5
  // MB content. Starting over is allowed once per run, so this second change ends the job.
  twice.swaps = {{2, Content(5 * kMB, 3)}};
  server_.Serve("/c", twice);
  PlantResume(server_.Url("/c"), path, control, old_content.substr(0, kMB));
  Options o = Opts();
  o.MinSplitSize = 1000;
  o.MaxConnections = 2;
  Start(std::move(o));
  st = Wait("00000000000000aa");
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.ErrorMessage, "o arquivo mudou no servidor durante o download");
}

// The name comes from the "out" option, then Content-Disposition, then the URL's last path part,
// and finally "download". A candidate made only of dots and blanks counts as missing. Directories
// are cut at both kinds of slash, ':' and '?' become '_', and control characters vanish. The
// encoded filename* beats a plain filename, and a URL name loses its query before it is
// percent-decoded.
TEST(NamingTest, SafeNameAndPickName) {
  struct Case {
    std::string out, disposition, url, want;
  } cases[] = {
      {"dir/sub/file.bin", "", "http://h/x", "file.bin"},
      {"a\\b\\c.iso", "", "http://h/x", "c.iso"},
      {"", "attachment; filename=\"a:b.zip\"", "http://h/x", "a_b.zip"},
      {"", "attachment; filename*=UTF-8''%C3%A9pico%20jogo.7z; filename=\"x\"", "http://h/x",
       "épico jogo.7z"},
      {"", "", "http://h/dir/name/", "name"},
      {"", "", "http://h", "download"},
      {"", "", "http://h/", "download"},
      {"", "", "http://h/a/b%20c.txt?q=1", "b c.txt"},
      {"  ..  ", "", "http://h/z.bin", "z.bin"},
      {"..", "inline", "http://h/..", "download"},
      {"\x01name?.txt", "", "http://h/x", "name_.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + " | " + c.disposition + " | " + c.url);
    EXPECT_EQ(PickName(c.out, c.disposition, c.url), c.want);
  }
}

// A name is taken if either the file or its control file exists. ReserveFile must also claim the
// name it returns, or two calls in a row would give the same path.
TEST_F(TransferTest, ReserveFileSkipsTakenNames) {
  const std::string dir = tmp_.path().string();
  WriteBytes(tmp_ / "a.bin", "x");
  WriteBytes(tmp_ / "a.2.bin.moxel", "x");
  EXPECT_EQ(*ReserveFile(dir, "a.bin"), dir + "/a.1.bin");
  // a.bin exists, a.1.bin was claimed by the call above and a.2.bin has a control file, so 3 is
  // the first free number. It goes before the extension, or at the end when there is none.
  EXPECT_EQ(*ReserveFile(dir, "a.bin"), dir + "/a.3.bin");
  EXPECT_EQ(*ReserveFile(dir, "noext"), dir + "/noext");
  EXPECT_EQ(*ReserveFile(dir, "noext"), dir + "/noext.1");

  std::string long_name;
  // Each "é" takes two bytes in UTF-8, so the limit has to be applied to bytes while the cut falls
  // between characters.
  for (int i = 0; i < 200; ++i) long_name += "é";  // 400 bytes
  auto reserved = ReserveFile(dir, long_name + ".iso");
  ASSERT_TRUE(reserved.has_value()) << reserved.error().Text();
  const std::string base = fs::path(*reserved).filename().string();
  // The 6 is the length of ".moxel": the control file's name must fit in the usual 255-byte limit
  // too, not just the data file's.
  EXPECT_LE(base.size() + 2 + 6, 255u);
  EXPECT_THAT(base, ::testing::EndsWith("é.iso"));
  // The shortened name is now taken, so the numbered variant has to fit as well.
  EXPECT_TRUE(ReserveFile(dir, long_name + ".iso").has_value());
}

// Two jobs that want the same name at nearly the same time must not share a file. Their contents
// differ in size and seed, so mixed writes would show in the comparison.
TEST_F(TransferTest, SameNameInOneTickGivesTwoFiles) {
  const std::string a = Content(300'000, 21);
  const std::string b = Content(200'000, 22);
  server_.ServeContent("/a", a);
  server_.ServeContent("/b", b);
  HttpScript long_name = Script("hello");
  // A 304-byte name sent by the server is too long for common file systems and has to be shortened
  // for the job to complete.
  long_name.headers = {
      {"Content-Disposition", "attachment; filename=\"" + std::string(300, 'n') + ".txt\""}};
  server_.Serve("/long", long_name);
  Start(Opts());
  const std::string ga = Add(server_.Url("/a"), {{"out", "same.bin"}});
  const std::string gb = Add(server_.Url("/b"), {{"out", "same.bin"}});
  auto sa = Wait(ga);
  auto sb = Wait(gb);
  ASSERT_EQ(sa.Status, "complete");
  ASSERT_EQ(sb.Status, "complete");
  EXPECT_NE(sa.Files[0].Path, sb.Files[0].Path);
  EXPECT_TRUE(ReadBytes(sa.Files[0].Path) == a);
  EXPECT_TRUE(ReadBytes(sb.Files[0].Path) == b);
  auto sl = Wait(Add(server_.Url("/long")));
  ASSERT_EQ(sl.Status, "complete") << sl.ErrorMessage;
  EXPECT_EQ(ReadBytes(sl.Files[0].Path), "hello");
}

// Follows redirects across host names that all lead to this one server, to check which headers
// travel along, how many hops are allowed and which targets are refused.
TEST_F(TransferTest, RedirectsKeepCredentialsHomeAndPassTheGuard) {
  ScriptedHttpServer internal("127.0.0.2");
  internal.ServeContent("/secret", "internal");
  const std::string port = std::to_string(server_.port());
  Options o = Opts();
  // Each override is host:port:address, so the invented names need no DNS while the transfer still
  // sees them as different hosts.
  for (const char* host : {"a.test", "b.test", "dl.a.test"}) {
    o.Transport.resolve_overrides.push_back(fmt::format("{}:{}:127.0.0.1", host, port));
  }
  Start(std::move(o));
  server_.ServeContent("/file", "payload");
  server_.ServeRedirect("/other", fmt::format("http://b.test:{}/file", port));
  server_.ServeRedirect("/sub", fmt::format("http://dl.a.test:{}/file", port));
  server_.ServeRedirect("/inside", internal.Url("/secret"));
  server_.ServeRedirectChain("/chain10", 10, fmt::format("http://a.test:{}/file", port));
  server_.ServeRedirectChain("/chain11", 11, fmt::format("http://a.test:{}/file", port));
  server_.ServeRedirect("/ftp", "ftp://a.test/file");
  const std::string header = "Cookie: c=1\nAuthorization: Bearer t\nX-Other: o";

  // An empty want_error means the download succeeds. Cookie and Authorization follow to a.test and
  // its subdomain dl.a.test but not to b.test, while X-Other goes everywhere. Ten redirects pass
  // and the eleventh fails.
  struct Case {
    std::string path, want_error;
    bool credentials;
  } cases[] = {
      {"/other", "", false},
      {"/sub", "", true},
      {"/chain10/0", "", true},
      {"/inside", "endereço interno bloqueado: 127.0.0.2", false},
      {"/chain11/0", "redirecionamentos demais", false},
      {"/ftp", "redirecionamento para esquema não suportado", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.ClearLog();
    auto st = Wait(Add(fmt::format("http://a.test:{}{}", port, c.path), {{"header", header}}));
    if (!c.want_error.empty()) {
      EXPECT_EQ(st.Status, "error");
      EXPECT_EQ(st.ErrorMessage, c.want_error);
      continue;
    }
    ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
    EXPECT_EQ(ReadBytes(st.Files[0].Path), "payload");
    // The name comes from the final URL, not from the redirecting path. Only its start is compared
    // because the successful cases save into the same folder, so later ones get a numbered name.
    EXPECT_THAT(fs::path(st.Files[0].Path).filename().string(), StartsWith("file"));
    auto final_reqs = server_.RequestsFor("/file");
    ASSERT_EQ(final_reqs.size(), 1u);
    EXPECT_EQ(final_reqs[0].Header("Cookie").has_value(), c.credentials);
    EXPECT_EQ(final_reqs[0].Header("Authorization").has_value(), c.credentials);
    EXPECT_EQ(final_reqs[0].Header("X-Other"), "o");
  }
  // The address is refused before anything is sent, so the internal server must not have seen a
  // single request.
  EXPECT_TRUE(internal.Requests().empty());
  engine_.reset();

  // The shipped policy refuses this machine.
  Options shipped = Opts();
  // Opts() installs a policy that lets the test server through; clearing it brings back the
  // default one, which refuses loopback addresses.
  shipped.Transport.address_policy = nullptr;
  Start(std::move(shipped));
  auto st = Wait(Add(server_.Url("/file")));
  EXPECT_EQ(st.Status, "error");
  EXPECT_THAT(st.ErrorMessage, HasSubstr("endereço interno bloqueado"));
}

using ::moxel::testing::MegaEncrypt;

// Decryption goes by file offset, so segments can arrive in any order, but the integrity check
// needs the whole file. The job therefore learns only at the end whether the data is right.
TEST_F(TransferTest, MegaFileIsDecryptedAndChecked) {
  const std::string plain = Content(9 * kMB + 12345, 31);
  megacrypt::AesKey aes{};
  megacrypt::Nonce nonce{};
  for (size_t i = 0; i < aes.size(); ++i) aes[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(200 - i);
  // The key text is built from the plain content as well, because a MEGA file key carries the
  // checksum the finished file is compared with.
  const std::string key = ::moxel::testing::MegaKeyText(plain, aes, nonce);
  const std::string cipher = MegaEncrypt(plain, aes, nonce);

  HttpScript good = Script(cipher);
  good.accept_ranges = false;  // MEGA answers are ranged whatever the header says
  server_.Serve("/mega", good);
  std::string flipped = cipher;
  // One flipped bit leaves the length and every other byte intact, so nothing but the final check
  // can notice it.
  flipped[5 * kMB] = static_cast<char>(flipped[5 * kMB] ^ 1);
  server_.Serve("/bad", Script(flipped));
  Start(Opts());

  auto st = Wait(Add(server_.Url("/mega"), {{"moxel-mega-key", key}, {"out", "m.bin"}}));
  ASSERT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_TRUE(ReadBytes(st.Files[0].Path) == plain);
  // Four requests show that the job was split despite the missing Accept-Ranges header.
  EXPECT_EQ(Ranges(server_.RequestsFor("/mega")).size(), 4u);

  st = Wait(Add(server_.Url("/bad"), {{"moxel-mega-key", key}, {"out", "bad.bin"}}));
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.ErrorMessage, "o arquivo do Mega veio corrompido (a conferência não bateu)");
  // A file that fails the check is deleted together with its control file, and the status no
  // longer gives a path to it.
  EXPECT_EQ(st.Files[0].Path, "");
  EXPECT_FALSE(fs::exists(tmp_ / "tmp" / "bad.bin"));
  EXPECT_FALSE(fs::exists(tmp_ / "tmp" / "bad.bin.moxel"));

  st = Wait(Add(server_.Url("/mega"), {{"moxel-mega-key", "short"}}));
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.ErrorMessage, "chave do arquivo do Mega inválida");
}

}  // namespace
}  // namespace moxel::nativedl::test
