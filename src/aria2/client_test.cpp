/*
 * Runs Client against a scripted JSON-RPC endpoint and checks both directions: the request each
 * operation sends and the record or error it makes of the reply. A test sets an answer through
 * FakeRpc, makes a call, and then reads the recorded requests back; the answer stays in force
 * until replaced, so one can serve several calls. ParseStatus and StrVal are tested directly on
 * Json values, with no server between. The transport tests cover a closed port, a listener that
 * never answers and proxy variables, and they search the log for the secret.
 */
#include "aria2/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "testing/fake_http_server.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::aria2 {
namespace {

using ::moxel::testing::FakeHttpServer;
using OJson = nlohmann::ordered_json;

// A JSON-RPC endpoint that answers every call with the scripted status and body.
class FakeRpc {
 public:
  FakeRpc() {
    // The handler captures this and reads the answer at request time, so an answer set after
    // construction applies to the next call. It takes the lock because the test may set the answer
    // from another thread than the one serving the request.
    server_.Handle("/jsonrpc", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
  }
  // Status and body change under one lock, so a request never gets the status of one answer with
  // the body of another.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Wraps the value as a successful reply. The id is a constant and is not copied from the
  // request.
  void AnswerResult(const Json& result) {
    Answer(200, DumpJson(Json{{"jsonrpc", "2.0"}, {"id", "1"}, {"result", result}}));
  }
  std::string Url() const { return server_.Url("/jsonrpc"); }
  std::vector<testing::RecordedRequest> Requests() const { return server_.RequestsFor("/jsonrpc"); }

 private:
  FakeHttpServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

// Made anew for each call, so the ten seconds start at that call and a long table of calls does
// not use up a shared deadline.
Context Ctx() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(10)); }

// One row of the request table: the call to make, a reply that lets it succeed, and what must have
// been sent.
struct CallCase {
  std::string name;
  std::function<bool(Client&)> call;  // true when the call succeeded
  Json reply_result;
  std::string method;
  // The token is left out because it changes with the secret; the test puts it in front before
  // comparing.
  Json params_after_token;
};

// The rows also fix what empty options turn into: AddURI and AddTorrent leave the options
// parameter out, while ChangeOption still sends an empty object. The lambdas capture by value
// because they run after this function's locals are gone.
std::vector<CallCase> AllCalls() {
  const Json status = {{"gid", "0123456789abcdef"}, {"status", "active"}};
  const OptionMap opts = {{"dir", "/d"}, {"out", "a.bin"}};
  // Generic, so that one lambda serves both the calls that return a value and those that return
  // only a Status.
  auto ok = [](const auto& r) { return r.has_value(); };
  return {
      {"AddURI", [=](Client& c) { return ok(c.AddURI(Ctx(), "http://h/a", {})); },
       "0123456789abcdef", "aria2.addUri", Json::array({Json::array({"http://h/a"})})},
      {"AddURI with options", [=](Client& c) { return ok(c.AddURI(Ctx(), "http://h/a", opts)); },
       "0123456789abcdef", "aria2.addUri",
       Json::array({Json::array({"http://h/a"}), {{"dir", "/d"}, {"out", "a.bin"}}})},
      {"AddTorrent", [=](Client& c) { return ok(c.AddTorrent(Ctx(), "QUJD", {})); },
       "0123456789abcdef", "aria2.addTorrent", Json::array({"QUJD", Json::array()})},
      {"AddTorrent with options",
       [=](Client& c) {
         // Parameters are positional in aria2.addTorrent: the options come third, so an empty list
         // of URIs has to hold the second place even when there are none to send.
         return ok(c.AddTorrent(Ctx(), "QUJD", {{"pause", "true"}}));
       },
       "0123456789abcdef", "aria2.addTorrent",
       Json::array({"QUJD", Json::array(), {{"pause", "true"}}})},
      {"TellStatus", [=](Client& c) { return ok(c.TellStatus(Ctx(), "abc")); }, status,
       "aria2.tellStatus", Json::array({"abc"})},
      {"TellActive", [=](Client& c) { return ok(c.TellActive(Ctx())); }, Json::array({status}),
       "aria2.tellActive", Json::array()},
      {"TellWaiting", [=](Client& c) { return ok(c.TellWaiting(Ctx(), 2, 7)); },
       Json::array({status}), "aria2.tellWaiting", Json::array({2, 7})},
      {"TellStopped", [=](Client& c) { return ok(c.TellStopped(Ctx(), 0, 1000)); }, Json::array(),
       "aria2.tellStopped", Json::array({0, 1000})},
      {"Pause", [=](Client& c) { return ok(c.Pause(Ctx(), "abc")); }, "abc", "aria2.pause",
       Json::array({"abc"})},
      {"Unpause", [=](Client& c) { return ok(c.Unpause(Ctx(), "abc")); }, "abc", "aria2.unpause",
       Json::array({"abc"})},
      {"Remove", [=](Client& c) { return ok(c.Remove(Ctx(), "abc")); }, "abc", "aria2.remove",
       Json::array({"abc"})},
      {"ForceRemove", [=](Client& c) { return ok(c.ForceRemove(Ctx(), "abc")); }, "abc",
       "aria2.forceRemove", Json::array({"abc"})},
      {"ChangeOption", [=](Client& c) { return ok(c.ChangeOption(Ctx(), "abc", opts)); }, "OK",
       "aria2.changeOption", Json::array({"abc", {{"dir", "/d"}, {"out", "a.bin"}}})},
      {"ChangeOption empty", [=](Client& c) { return ok(c.ChangeOption(Ctx(), "abc", {})); }, "OK",
       "aria2.changeOption", Json::array({"abc", Json::object()})},
      {"GetGlobalStat",
       [=](Client& c) { return ok(c.GetGlobalStat(Ctx())); },
       {{"downloadSpeed", "1"}},
       "aria2.getGlobalStat",
       Json::array()},
      {"SaveSession", [=](Client& c) { return ok(c.SaveSession(Ctx())); }, "OK",
       "aria2.saveSession", Json::array()},
      {"Shutdown", [=](Client& c) { return ok(c.Shutdown(Ctx())); }, "OK", "aria2.shutdown",
       Json::array()},
      {"Ping",
       [=](Client& c) { return ok(c.Ping(Ctx())); },
       {{"version", "1.36.0"}},
       "aria2.getVersion",
       Json::array()},
  };
}

TEST(ClientTest, EveryCallSendsItsMethodTokenAndParameters) {
  // Both rounds expect the token element, so a client that dropped it for one of the secrets would
  // shift every later parameter and fail.
  for (const std::string secret : {"", "s3cr3t"}) {
    FakeRpc rpc;
    auto client = NewClient(rpc.Url(), secret);
    for (const CallCase& c : AllCalls()) {
      SCOPED_TRACE(c.name + " secret=" + secret);
      rpc.AnswerResult(c.reply_result);
      // The server keeps all requests of this round, so the count is taken before the call.
      // Exactly one more afterwards shows that the operation neither repeats itself nor makes a
      // second call.
      const size_t before = rpc.Requests().size();
      EXPECT_TRUE(c.call(*client));
      auto requests = rpc.Requests();
      ASSERT_EQ(requests.size(), before + 1);
      const auto& req = requests.back();
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.headers.find("Content-Type")->second, "application/json");
      // Parsed once with ordered_json, which keeps the members as they were sent, to check their
      // order, and once more below to check their values. The false argument makes bad JSON a
      // discarded value instead of an exception.
      auto ordered = OJson::parse(req.body, nullptr, false);
      ASSERT_FALSE(ordered.is_discarded()) << req.body;
      std::vector<std::string> keys;
      for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"jsonrpc", "id", "method", "params"}));
      auto body = ParseJson(req.body);
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["jsonrpc"], "2.0");
      EXPECT_EQ((*body)["method"], c.method);
      const Json& id = (*body)["id"];
      ASSERT_TRUE(id.is_string());
      const std::string id_text = id.get<std::string>();
      ASSERT_FALSE(id_text.empty());
      // The id is a string, but it must hold decimal digits only. The stoll below throws for a
      // number beyond 64 bits, which the digit check alone would let through.
      EXPECT_EQ(id_text.find_first_not_of("0123456789"), std::string::npos) << id_text;
      EXPECT_NO_THROW((void)std::stoll(id_text)) << "fits in a signed 64-bit integer";
      // For Pause with the secret s3cr3t this builds ["token:s3cr3t", "abc"].
      Json want = Json::array({"token:" + secret});
      for (const Json& p : c.params_after_token) want.push_back(p);
      EXPECT_EQ((*body)["params"], want);
    }
  }
}

TEST(ClientTest, OffsetAndCountGoAsJsonIntegers) {
  FakeRpc rpc;
  auto client = NewClient(rpc.Url(), "");
  rpc.AnswerResult(Json::array());
  ASSERT_TRUE(client->TellWaiting(Ctx(), 3, 40));
  // Searches the raw text because parsed JSON numbers compare by value: 3.0 would equal 3, and a
  // parsed comparison could not tell them apart.
  EXPECT_NE(rpc.Requests().back().body.find("\"params\":[\"token:\",3,40]"), std::string::npos)
      << rpc.Requests().back().body;
}

// The body decides the outcome, not the HTTP status: a 400 that carries an error object gives the
// daemon's own code and message. The last two rows show that member names match in any letter
// case, inside the error object too.
TEST(ClientTest, RepliesAreReadWhateverTheirStatus) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_error;  // prefix; "" for success
  };
  const std::vector<Case> cases = {
      {"error object with 400", 400,
       R"({"jsonrpc":"2.0","id":"1","error":{"code":1,"message":"Unauthorized"}})",
       "aria2 error 1: Unauthorized"},
      {"html", 200, "<html><body>hi</body></html>", "decode aria2 response: "},
      {"empty", 200, "", "decode aria2 response: "},
      {"not an object", 200, "[1,2]", "decode aria2 response: "},
      {"capitalised result", 200, R"({"RESULT":[{"gid":"g1"}]})", ""},
      {"capitalised error", 200, R"({"Error":{"Code":7,"Message":"bad"}})", "aria2 error 7: bad"},
  };
  // One client goes through all rows, so a reply that failed to decode must not hinder the calls
  // after it.
  FakeRpc rpc;
  auto client = NewClient(rpc.Url(), "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc.Answer(c.status, c.body);
    auto r = client->TellActive(Ctx());
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].GID, "g1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(c.want_error)) << r.error().Text();
    }
  }
}

// A readable reply whose result has the wrong type gives the bare message, without the "decode
// aria2 response: " prefix that unreadable bodies get.
TEST(ClientTest, ResultsOfTheWrongShapeGiveTheDecodingErrorAlone) {
  FakeRpc rpc;
  auto client = NewClient(rpc.Url(), "");
  rpc.AnswerResult(Json{{"gid", "x"}});
  auto list = client->TellWaiting(Ctx(), 0, 10);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "result is object, not a list");

  // GetGlobalStat is stricter than ParseStatus: a JSON number is refused here, while ParseStatus
  // reads an uploadSpeed of 5 as 5.
  rpc.AnswerResult({{"downloadSpeed", 5}, {"numActive", "1"}});
  auto stat = client->GetGlobalStat(Ctx());
  ASSERT_FALSE(stat);
  EXPECT_EQ(stat.error().Text(), "result member downloadSpeed is number, not a text");

  // Absent counters are no error and read as 0, so only the two members given here differ from an
  // empty GlobalStat.
  rpc.AnswerResult({{"numActive", "2"}, {"downloadSpeed", "300"}});
  auto partial = client->GetGlobalStat(Ctx());
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_EQ(partial->NumActive, 2);
  EXPECT_EQ(partial->DownloadSpeed, 300);
  EXPECT_EQ(partial->UploadSpeed, 0);
  EXPECT_EQ(partial->NumWaiting, 0);
  EXPECT_EQ(partial->NumStopped, 0);
}

// Operations that return data need a result, while those that return a Status need only the
// absence of an error. Ping belongs to the second group, so it succeeds without a version in the
// reply.
TEST(ClientTest, AReplyWithoutResultFailsOnlyWhereAnAnswerIsNeeded) {
  FakeRpc rpc;
  auto client = NewClient(rpc.Url(), "");
  const std::string kNoResult = "decode aria2 response: reply has no result";
  // A missing result and a null one must be treated alike.
  for (const std::string body : {R"({"jsonrpc":"2.0","id":"1"})", R"({"id":"1","result":null})"}) {
    SCOPED_TRACE(body);
    rpc.Answer(200, body);
    EXPECT_EQ(client->AddURI(Ctx(), "http://h/a", {}).error().Text(), kNoResult);
    EXPECT_EQ(client->AddTorrent(Ctx(), "QUJD", {}).error().Text(), kNoResult);
    EXPECT_EQ(client->TellStatus(Ctx(), "g").error().Text(), kNoResult);
    EXPECT_EQ(client->TellActive(Ctx()).error().Text(), kNoResult);
    EXPECT_EQ(client->TellWaiting(Ctx(), 0, 1).error().Text(), kNoResult);
    EXPECT_EQ(client->TellStopped(Ctx(), 0, 1).error().Text(), kNoResult);
    EXPECT_EQ(client->GetGlobalStat(Ctx()).error().Text(), kNoResult);
    EXPECT_TRUE(client->Pause(Ctx(), "g"));
    EXPECT_TRUE(client->Unpause(Ctx(), "g"));
    EXPECT_TRUE(client->Remove(Ctx(), "g"));
    EXPECT_TRUE(client->ForceRemove(Ctx(), "g"));
    EXPECT_TRUE(client->ChangeOption(Ctx(), "g", {}));
    EXPECT_TRUE(client->SaveSession(Ctx()));
    EXPECT_TRUE(client->Ping(Ctx()));
  }
  // Now a result is present, so the check above passes; the add calls still fail, with another
  // message, because it gives them no GID to return.
  rpc.AnswerResult("");
  EXPECT_EQ(client->AddURI(Ctx(), "http://h/a", {}).error().Text(),
            "decode aria2 response: reply has no GID");
  EXPECT_EQ(client->AddTorrent(Ctx(), "QUJD", {}).error().Text(),
            "decode aria2 response: reply has no GID");
}

// The fake daemon never touches the file, so any change of mode comes from the client.
TEST(ClientTest, ASavedSessionIsMadePrivate) {
  testing::TempDir tmp;
  const auto session = tmp / "aria2.session";
  testing::WriteBytes(session, "http://h/a\n header=Cookie: c=1\n", 0644);
  FakeRpc rpc;
  ClientOptions options;
  options.rpc_url = rpc.Url();
  options.session_file = session.string();
  // Built directly because NewClient takes no session file.
  Client client(options);
  // The failing save has to come first: once the mode is 0600, it could no longer show that a
  // failed save leaves the file alone.
  rpc.Answer(200, R"({"id":"1","error":{"code":1,"message":"no"}})");
  EXPECT_FALSE(client.SaveSession(Ctx()));
  EXPECT_EQ(testing::FileMode(session), 0644);
  rpc.AnswerResult("OK");
  ASSERT_TRUE(client.SaveSession(Ctx()));
  EXPECT_EQ(testing::FileMode(session), 0600);
}

// Odd numbers never make ParseStatus fail: text that is no number reads as 0, and values out of
// range stop at the nearest limit.
TEST(ParseStatusTest, ReadsOddValuesAsDocumented) {
  const Json obj = {
      {"gid", "2089b05ecca3d829"},
      {"status", "active"},
      {"totalLength", "abc"},
      {"completedLength", "99999999999999999999"},
      {"downloadSpeed", "-99999999999999999999"},
      {"uploadSpeed", 5},
      {"uploadLength", "-3"},
      {"connections", "-3"},
      {"numSeeders", "99999999999"},
      {"errorMessage", nullptr},
      {"infoHash", true},
      {"files", Json::array({
                    {{"index", "1"}, {"path", "/d/a"}, {"length", "10"}},
                    {{"index", "2"}, {"path", "/d/b"}, {"length", "x"}, {"selected", "true"}},
                    {{"index", "3"}, {"selected", "False"}},
                    {{"index", "-4"}, {"selected", "false"}},
                    "not an object",
                    7,
                })},
  };
  const DownloadStatus st = ParseStatus(obj);
  EXPECT_EQ(st.GID, "2089b05ecca3d829");
  EXPECT_EQ(st.Status, "active");
  EXPECT_EQ(st.TotalLength, 0);
  EXPECT_EQ(st.CompletedLength, std::numeric_limits<int64_t>::max());
  // The 64-bit fields keep their sign, so this one stops at the lowest int64_t and an uploadLength
  // of "-3" stays -3.
  EXPECT_EQ(st.DownloadSpeed, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(st.UploadSpeed, 5);
  EXPECT_EQ(st.UploadLength, -3);
  // The int fields have a floor of 0 as well as a ceiling: "-3" gives 0, and 99999999999 is above
  // INT_MAX, so it gives INT_MAX.
  EXPECT_EQ(st.Connections, 0);
  EXPECT_EQ(st.NumSeeders, INT_MAX);
  EXPECT_EQ(st.ErrorMessage, "");
  EXPECT_EQ(st.InfoHash, "true");
  // Six entries give four files: the text and the number 7 are skipped because they are not
  // objects.
  ASSERT_EQ(st.Files.size(), 4u);
  EXPECT_EQ(st.Files[0].Index, 1);
  EXPECT_EQ(st.Files[0].Path, "/d/a");
  EXPECT_EQ(st.Files[0].Length, 10);
  EXPECT_TRUE(st.Files[0].Selected) << "missing selected";
  EXPECT_EQ(st.Files[1].Length, 0);
  EXPECT_TRUE(st.Files[1].Selected);
  EXPECT_TRUE(st.Files[2].Selected) << "only exactly \"false\" deselects";
  EXPECT_EQ(st.Files[3].Index, 0);
  EXPECT_FALSE(st.Files[3].Selected);
  EXPECT_FALSE(st.IsTorrent);
  EXPECT_FALSE(st.BittorrentInfo);
}

TEST(ParseStatusTest, TorrentsWithAndWithoutMetadata) {
  // An empty bittorrent object is enough to mark a torrent; the info stays unset because there is
  // no name yet.
  const DownloadStatus waiting = ParseStatus({{"bittorrent", Json::object()}});
  EXPECT_TRUE(waiting.IsTorrent);
  EXPECT_FALSE(waiting.BittorrentInfo);
  const DownloadStatus named =
      ParseStatus({{"Bittorrent", {{"info", {{"name", "Game Pack"}}}}}, {"files", "nope"}});
  EXPECT_TRUE(named.IsTorrent);
  ASSERT_TRUE(named.BittorrentInfo);
  EXPECT_EQ(named.BittorrentInfo->Name, "Game Pack");
  EXPECT_TRUE(named.Files.empty());
  // Only an object counts, so a bittorrent member holding a text does not mark the job as a
  // torrent.
  const DownloadStatus not_object = ParseStatus({{"bittorrent", "x"}});
  EXPECT_FALSE(not_object.IsTorrent);
}

TEST(StrValTest, TextOfAnyMember) {
  // A null pointer stands for a member that is not there; a default-constructed Json, next, is a
  // JSON null. Both read as the empty text.
  EXPECT_EQ(StrVal(nullptr), "");
  const Json null_value;
  EXPECT_EQ(StrVal(&null_value), "");
  const Json text = "abc", number = 42, flag = false;
  EXPECT_EQ(StrVal(&text), "abc");
  EXPECT_EQ(StrVal(&number), "42");
  EXPECT_EQ(StrVal(&flag), "false");
}

// Sends the log to a temporary directory so that a test can read back what the client wrote to it.
// TearDown runs before the members are destroyed, so logging is reset while the directory still
// exists.
class ClientTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log::Init(tmp_.path())); }
  void TearDown() override { log::Reset(); }
  std::string LogText() { return testing::ReadBytes(tmp_ / "logs" / "moxel-downloader.log"); }
  testing::TempDir tmp_;
};

TEST_F(ClientTransportTest, AClosedPortOrASilentListenerFailsAsTransport) {
  auto port = testing::FreePort();
  ASSERT_TRUE(port);
  auto closed = NewClient("http://127.0.0.1:" + std::to_string(*port) + "/jsonrpc", "S3CRET-T");
  auto refused = closed->Ping(Ctx());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("aria2 rpc: ")) << refused.error().Text();

  testing::SilentListener silent;
  auto hung =
      NewClient("http://127.0.0.1:" + std::to_string(silent.port()) + "/jsonrpc", "S3CRET-T");
  const auto start = std::chrono::steady_clock::now();
  // The context allows 200 ms and the client's own timeout stays at its default of 30 seconds, so
  // ending within a second shows that the context's deadline cuts the call short.
  auto timed_out =
      hung->AddURI(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200)),
                   "http://h/a?key=BODYKEY", {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Text().starts_with("aria2 rpc: ")) << timed_out.error().Text();
  EXPECT_LT(took, std::chrono::seconds(1));
  // The link travels in the request body next to the token, so neither may be quoted in an error
  // or in the log.
  for (const Error* e : {&refused.error(), &timed_out.error()}) {
    EXPECT_EQ(e->Text().find("S3CRET-T"), std::string::npos);
    EXPECT_EQ(e->Text().find("BODYKEY"), std::string::npos);
  }
  const std::string log_text = LogText();
  EXPECT_EQ(log_text.find("S3CRET-T"), std::string::npos);
  EXPECT_EQ(log_text.find("BODYKEY"), std::string::npos);
}

TEST_F(ClientTransportTest, ProxyVariablesAreNeverUsed) {
  testing::FakeForwardProxy proxy;
  testing::ScopedEnv lower("http_proxy", proxy.Url());
  testing::ScopedEnv upper("HTTP_PROXY", proxy.Url());
  // With these left set, an exemption for the local host could keep the proxy out of use and let
  // the test pass without proving anything.
  testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  FakeRpc rpc;
  rpc.AnswerResult({{"version", "1.36.0"}});
  auto client = NewClient(rpc.Url(), "S3CRET-T");
  ASSERT_TRUE(client->Ping(Ctx()));
  // Both counts matter: the proxy saw nothing, and the endpoint got the one call directly.
  EXPECT_EQ(proxy.Count(), 0u);
  EXPECT_EQ(rpc.Requests().size(), 1u);
  EXPECT_EQ(LogText().find("S3CRET-T"), std::string::npos);
}

}  // namespace
}  // namespace moxel::aria2
