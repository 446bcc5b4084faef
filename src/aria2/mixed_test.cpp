/*
 * Runs Mixed against two mock engines and checks which one receives each call and how their
 * answers are merged. Both mocks are strict, so a call that reaches the wrong engine fails the
 * test without a separate check. The fixture's GID lookup reads a set that each test fills, which
 * decides where calls about a GID go. Tests that loop over cases verify and clear their
 * expectations inside the loop, so one case cannot satisfy another.
 */
#include "aria2/mixed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

namespace moxel::aria2 {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

// Covers the same methods that Mixed overrides. The `override` qualifier turns a signature change
// in Engine into a compile error here instead of a mock that is silently never called.
class MockEngine : public Engine {
 public:
  MOCK_METHOD(Result<std::string>, AddTorrent,
              (const Context&, const std::string&, const OptionMap&), (override));
  MOCK_METHOD(Result<std::string>, AddURI, (const Context&, const std::string&, const OptionMap&),
              (override));
  MOCK_METHOD(Status, ChangeOption, (const Context&, const std::string&, const OptionMap&),
              (override));
  MOCK_METHOD(Status, ForceRemove, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<GlobalStat>, GetGlobalStat, (const Context&), (override));
  MOCK_METHOD(Status, Pause, (const Context&, const std::string&), (override));
  MOCK_METHOD(Status, Ping, (const Context&), (override));
  MOCK_METHOD(Status, Remove, (const Context&, const std::string&), (override));
  MOCK_METHOD(Status, SaveSession, (const Context&), (override));
  MOCK_METHOD(Result<std::vector<DownloadStatus>>, TellActive, (const Context&), (override));
  MOCK_METHOD(Result<DownloadStatus>, TellStatus, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<DownloadStatus>>, TellStopped, (const Context&, int, int),
              (override));
  MOCK_METHOD(Result<std::vector<DownloadStatus>>, TellWaiting, (const Context&, int, int),
              (override));
  MOCK_METHOD(Status, Unpause, (const Context&, const std::string&), (override));
};

DownloadStatus Job(std::string gid) {
  DownloadStatus st;
  st.GID = std::move(gid);
  return st;
}

// Numbers start at 1, so Jobs("n", 3) holds n1, n2, n3, and n = 0 gives an empty list. The prefix
// shows in a merged list which engine each entry came from.
std::vector<DownloadStatus> Jobs(const std::string& prefix, int n) {
  std::vector<DownloadStatus> out;
  for (int i = 1; i <= n; ++i) out.push_back(Job(prefix + std::to_string(i)));
  return out;
}

// Reduces a list to its GIDs in order, so one comparison checks both membership and the
// main-before-native order.
std::vector<std::string> Gids(const std::vector<DownloadStatus>& list) {
  std::vector<std::string> out;
  for (const auto& st : list) out.push_back(st.GID);
  return out;
}

class MixedTest : public ::testing::Test {
 protected:
  // The lookup captures the fixture and reads native_gids_ at the time of each call, so a test may
  // fill the set before or after building the Mixed. With `with_native` false only the engine
  // pointer is null; the lookup stays callable.
  Mixed MakeMixed(bool with_native = true) {
    return Mixed(main_, with_native ? &native_ : nullptr,
                 [this](const std::string& gid) { return native_gids_.count(gid) > 0; });
  }
  Context ctx_ = Context::Background();
  StrictMock<MockEngine> main_;
  StrictMock<MockEngine> native_;
  std::set<std::string> native_gids_;
};

TEST_F(MixedTest, NewLinksGoWhereTheyCanRun) {
  struct Case {
    std::string uri;
    OptionMap options;
    bool native;
  };
  const std::vector<Case> cases = {
      {"  SMB://srv/share/file.iso", {}, true},
      {"smb://srv/share/x", {{"dir", "/d"}}, true},
      {"http://h/a.mp4", {{"moxel-midia", "1"}}, true},
      {"http://h/a.mp4", {{"moxel-midia", ""}}, false},
      {"https://mega.example/f", {{"moxel-mega-key", "k"}}, true},
      {"https://mega.example/f", {{"moxel-mega-key", ""}}, false},
      {"magnet:?xt=urn:btih:abc", {}, false},
      {"http://h/smb://x", {}, false},
      {"ftp://h/a", {}, false},
  };
  Mixed mixed = MakeMixed();
  for (const Case& c : cases) {
    // All the cases share the same lines, so the trace is what tells a failure's link. Verifying
    // inside the loop reports a missing call under its own case.
    SCOPED_TRACE(c.uri);
    MockEngine& target = c.native ? static_cast<MockEngine&>(native_) : main_;
    EXPECT_CALL(target, AddURI(_, Eq(c.uri), Eq(c.options)))
        .WillOnce(Return(Result<std::string>("gid")));
    EXPECT_EQ(mixed.AddURI(ctx_, c.uri, c.options).value(), "gid");
    ::testing::Mock::VerifyAndClearExpectations(&target);
  }
  // The media option would send a link to the native engine, yet a torrent carrying it must still
  // arrive at the main one with its options intact.
  EXPECT_CALL(main_, AddTorrent(_, Eq("QUJD"), Eq(OptionMap{{"moxel-midia", "1"}})))
      .WillOnce(Return(Result<std::string>("t")));
  EXPECT_EQ(mixed.AddTorrent(ctx_, "QUJD", {{"moxel-midia", "1"}}).value(), "t");
}

TEST_F(MixedTest, PerGidCallsFollowTheBuiltInEnginesAnswer) {
  // Only n1 belongs to the native engine. m1 is in no set, which is how Mixed sees any GID that
  // the native engine does not hold.
  native_gids_ = {"n1"};
  Mixed mixed = MakeMixed();
  EXPECT_CALL(native_, TellStatus(_, Eq("n1"))).WillOnce(Return(Result<DownloadStatus>(Job("n1"))));
  // The main engine's error for a GID must come back word for word, since Mixed adds no text of
  // its own.
  EXPECT_CALL(main_, TellStatus(_, Eq("m1")))
      .WillOnce(Return(Result<DownloadStatus>(Fail("aria2 error 1: GID m1 is not found"))));
  EXPECT_EQ(mixed.TellStatus(ctx_, "n1")->GID, "n1");
  EXPECT_EQ(mixed.TellStatus(ctx_, "m1").error().Text(), "aria2 error 1: GID m1 is not found");

  // A refusal by the native engine is final. The strict main mock has no Pause expectation for n1,
  // so a second try there would fail the test.
  EXPECT_CALL(native_, Pause(_, Eq("n1"))).WillOnce(Return(Status(Fail("o download já terminou"))));
  EXPECT_EQ(mixed.Pause(ctx_, "n1").error().Text(), "o download já terminou");
  // These expectations are set together and carry no order among themselves; what matters is that
  // each call reaches native_ with the GID and options unchanged.
  EXPECT_CALL(native_, Unpause(_, Eq("n1"))).WillOnce(Return(Status()));
  EXPECT_CALL(native_, Remove(_, Eq("n1"))).WillOnce(Return(Status()));
  EXPECT_CALL(native_, ForceRemove(_, Eq("n1"))).WillOnce(Return(Status()));
  EXPECT_CALL(native_, ChangeOption(_, Eq("n1"), Eq(OptionMap{{"a", "b"}})))
      .WillOnce(Return(Status()));
  EXPECT_TRUE(mixed.Unpause(ctx_, "n1"));
  EXPECT_TRUE(mixed.Remove(ctx_, "n1"));
  EXPECT_TRUE(mixed.ForceRemove(ctx_, "n1"));
  EXPECT_TRUE(mixed.ChangeOption(ctx_, "n1", {{"a", "b"}}));
  // The same calls with m1 must all land on the main engine, which shows that the choice is made
  // per GID and not once per Mixed.
  EXPECT_CALL(main_, Pause(_, Eq("m1"))).WillOnce(Return(Status()));
  EXPECT_CALL(main_, Unpause(_, Eq("m1"))).WillOnce(Return(Status()));
  EXPECT_CALL(main_, Remove(_, Eq("m1"))).WillOnce(Return(Status()));
  EXPECT_CALL(main_, ForceRemove(_, Eq("m1"))).WillOnce(Return(Status()));
  EXPECT_CALL(main_, ChangeOption(_, Eq("m1"), _)).WillOnce(Return(Status()));
  EXPECT_TRUE(mixed.Pause(ctx_, "m1"));
  EXPECT_TRUE(mixed.Unpause(ctx_, "m1"));
  EXPECT_TRUE(mixed.Remove(ctx_, "m1"));
  EXPECT_TRUE(mixed.ForceRemove(ctx_, "m1"));
  EXPECT_TRUE(mixed.ChangeOption(ctx_, "m1", {}));
}

TEST_F(MixedTest, WaitingAndStoppedListsAreWindowedOverBothEngines) {
  struct Case {
    std::string name;
    int offset, count;
    int main_jobs, native_jobs;
    // When true, the native engine answers with an error and native_jobs plays no part.
    bool native_fails;
    int asked_count;  // what both engines are asked for, from 0
    std::vector<std::string> want;
  };
  // asked_count is offset + count with a negative offset taken as 0: 2 + 3 = 5 and 9 + 3 = 12,
  // while 5 + INT_MAX is held at INT_MAX. In "no overflow" the joined list is m1 to m3 then n1 to
  // n4, so skipping five leaves n3 and n4. In "negative offset: from 0" the count is not shortened
  // by the offset: two entries, m1 and n1, are still returned.
  const std::vector<Case> cases = {
      {"the Part's example", 2, 3, 1, 4, false, 5, {"n2", "n3", "n4"}},
      {"offset at the end", 5, 3, 1, 4, false, 8, {}},
      {"offset past the end", 9, 3, 1, 4, false, 12, {}},
      {"count zero", 0, 0, 1, 4, false, 0, {}},
      {"native failure ignored", 0, 10, 2, 0, true, 10, {"m1", "m2"}},
      {"no overflow", 5, INT_MAX, 3, 4, false, INT_MAX, {"n3", "n4"}},
      {"negative count: the rest", 1, -1, 2, 2, false, INT_MAX, {"m2", "n1", "n2"}},
      {"negative offset: from 0", -2, 2, 1, 2, false, 2, {"m1", "n1"}},
  };
  Mixed mixed = MakeMixed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists share one implementation that differs only in the method it is handed, so each
    // case runs twice. Swapping the two methods would hit a strict mock with no matching
    // expectation.
    for (const bool waiting : {true, false}) {
      // The mocks return all their jobs whatever count they are asked for. In "count zero" five
      // jobs come back and the result must still be empty, so the cutting has to happen in Mixed.
      auto main_answer = Return(Result<std::vector<DownloadStatus>>(Jobs("m", c.main_jobs)));
      auto native_answer = Return(c.native_fails ? Result<std::vector<DownloadStatus>>(Fail("x"))
                                                 : Jobs("n", c.native_jobs));
      if (waiting) {
        EXPECT_CALL(main_, TellWaiting(_, 0, c.asked_count)).WillOnce(main_answer);
        EXPECT_CALL(native_, TellWaiting(_, 0, c.asked_count)).WillOnce(native_answer);
      } else {
        EXPECT_CALL(main_, TellStopped(_, 0, c.asked_count)).WillOnce(main_answer);
        EXPECT_CALL(native_, TellStopped(_, 0, c.asked_count)).WillOnce(native_answer);
      }
      auto got = waiting ? mixed.TellWaiting(ctx_, c.offset, c.count)
                         : mixed.TellStopped(ctx_, c.offset, c.count);
      ASSERT_TRUE(got);
      EXPECT_EQ(Gids(*got), c.want);
      ::testing::Mock::VerifyAndClearExpectations(&main_);
      ::testing::Mock::VerifyAndClearExpectations(&native_);
    }
  }
}

TEST_F(MixedTest, AMainFailureFailsTheList) {
  Mixed mixed = MakeMixed();
  // No expectation is set on native_, so this also proves that the native engine is not asked once
  // the main one has failed.
  EXPECT_CALL(main_, TellStopped(_, 0, 10))
      .WillOnce(Return(Result<std::vector<DownloadStatus>>(Fail("aria2 rpc: refused"))));
  EXPECT_EQ(mixed.TellStopped(ctx_, 0, 10).error().Text(), "aria2 rpc: refused");
}

TEST_F(MixedTest, ActiveListsTotalsSessionAndPing) {
  Mixed mixed = MakeMixed();
  EXPECT_CALL(main_, TellActive(_)).WillOnce(Return(Jobs("m", 2)));
  EXPECT_CALL(native_, TellActive(_)).WillOnce(Return(Jobs("n", 1)));
  EXPECT_EQ(Gids(mixed.TellActive(ctx_).value()), (std::vector<std::string>{"m1", "m2", "n1"}));
  // gmock tries the newest expectation first, so each stage of this test can set a fresh one over
  // those already used up.
  EXPECT_CALL(main_, TellActive(_)).WillOnce(Return(Jobs("m", 1)));
  EXPECT_CALL(native_, TellActive(_))
      .WillOnce(Return(Result<std::vector<DownloadStatus>>(Fail("x"))));
  EXPECT_EQ(Gids(mixed.TellActive(ctx_).value()), (std::vector<std::string>{"m1"}));
  // native_ gets no new expectation here. Its earlier ones are spent, so asking it after the main
  // failure would fail the test.
  EXPECT_CALL(main_, TellActive(_))
      .WillOnce(Return(Result<std::vector<DownloadStatus>>(Fail("main down"))));
  EXPECT_EQ(mixed.TellActive(ctx_).error().Text(), "main down");

  const GlobalStat a{
      .DownloadSpeed = 100, .UploadSpeed = 1, .NumActive = 2, .NumWaiting = 3, .NumStopped = 4};
  // NumStopped is chosen to overflow when 4 is added, while the other fields add up normally, as
  // in 100 + 10 = 110. One field reaching its limit must not disturb the rest.
  const GlobalStat b{.DownloadSpeed = 10,
                     .UploadSpeed = 0,
                     .NumActive = 1,
                     .NumWaiting = 1,
                     .NumStopped = INT_MAX};
  EXPECT_CALL(main_, GetGlobalStat(_)).WillOnce(Return(a));
  EXPECT_CALL(native_, GetGlobalStat(_)).WillOnce(Return(b));
  auto sum = mixed.GetGlobalStat(ctx_);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->DownloadSpeed, 110);
  EXPECT_EQ(sum->UploadSpeed, 1);
  EXPECT_EQ(sum->NumActive, 3);
  EXPECT_EQ(sum->NumWaiting, 4);
  EXPECT_EQ(sum->NumStopped, INT_MAX) << "saturates";
  EXPECT_CALL(main_, GetGlobalStat(_)).WillOnce(Return(a));
  // With the native totals missing, the main figures stand alone: 100 and not 110.
  EXPECT_CALL(native_, GetGlobalStat(_)).WillOnce(Return(Result<GlobalStat>(Fail("x"))));
  EXPECT_EQ(mixed.GetGlobalStat(ctx_)->DownloadSpeed, 100);
  EXPECT_CALL(main_, GetGlobalStat(_)).WillOnce(Return(Result<GlobalStat>(Fail("main down"))));
  EXPECT_FALSE(mixed.GetGlobalStat(ctx_));

  {
    // The sequence requires the native save before the main one. The native "disk full" must not
    // stop the main save, and the overall result is still a success.
    InSequence order;
    EXPECT_CALL(native_, SaveSession(_)).WillOnce(Return(Status(Fail("disk full"))));
    EXPECT_CALL(main_, SaveSession(_)).WillOnce(Return(Status()));
  }
  EXPECT_TRUE(mixed.SaveSession(ctx_));
  EXPECT_CALL(native_, SaveSession(_)).WillOnce(Return(Status()));
  // The reverse case: a good native save does not cover up the main engine's failure, which is the
  // status returned.
  EXPECT_CALL(main_, SaveSession(_)).WillOnce(Return(Status(Fail("aria2 rpc: x"))));
  EXPECT_EQ(mixed.SaveSession(ctx_).error().Text(), "aria2 rpc: x");

  // StrictMock: any call of the built-in engine here fails the test.
  EXPECT_CALL(main_, Ping(_)).WillOnce(Return(Status(Fail("aria2 rpc: down"))));
  EXPECT_FALSE(mixed.Ping(ctx_));
}

TEST_F(MixedTest, WithoutTheBuiltInEngineItsJobsFailAndTheRestGoesToMain) {
  Mixed mixed = MakeMixed(/*with_native=*/false);
  native_gids_ = {"n1"};  // never asked: there is no built-in engine
  // main_ has no AddURI expectation yet, so the loop also proves that these jobs are not handed to
  // the main engine as a fallback.
  for (const auto& [uri, opts] : std::vector<std::pair<std::string, OptionMap>>{
           {"https://mega.example/f", {{"moxel-mega-key", "k"}}},
           {"http://h/v.mp4", {{"moxel-midia", "1"}}},
           {"smb://srv/share/f", {}}}) {
    auto r = mixed.AddURI(ctx_, uri, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kNativeMissing);
  }
  EXPECT_CALL(main_, AddURI(_, Eq("http://h/a"), _)).WillOnce(Return(Result<std::string>("g")));
  // n1 is in native_gids_, but the null engine pointer is tested before the lookup, so the call
  // goes to the main engine.
  EXPECT_CALL(main_, TellStatus(_, Eq("n1"))).WillOnce(Return(Result<DownloadStatus>(Job("n1"))));
  EXPECT_CALL(main_, TellActive(_)).WillOnce(Return(Jobs("m", 1)));
  // Offset 1 and count 2 ask for 1 + 2 = 3 entries. The mock returns five anyway, and the window
  // leaves m2 and m3, so the cut also applies when only one engine is present.
  EXPECT_CALL(main_, TellWaiting(_, 0, 3)).WillOnce(Return(Jobs("m", 5)));
  EXPECT_CALL(main_, GetGlobalStat(_)).WillOnce(Return(GlobalStat{0, 0, 1, 0, 0}));
  EXPECT_CALL(main_, SaveSession(_)).WillOnce(Return(Status()));
  EXPECT_EQ(mixed.AddURI(ctx_, "http://h/a", {}).value(), "g");
  EXPECT_EQ(mixed.TellStatus(ctx_, "n1")->GID, "n1");
  EXPECT_EQ(mixed.TellActive(ctx_)->size(), 1u);
  EXPECT_EQ(Gids(mixed.TellWaiting(ctx_, 1, 2).value()), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(mixed.GetGlobalStat(ctx_)->NumActive, 1);
  EXPECT_TRUE(mixed.SaveSession(ctx_));
}

}  // namespace
}  // namespace moxel::aria2
