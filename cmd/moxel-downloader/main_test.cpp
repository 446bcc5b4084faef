// Runs the built program headless, with every folder it touches inside a temporary one: start-up,
// the port fallback, what the server answers, the event feed, the stop on a signal, the second
// launch and the fatal path.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/app_process.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"
#include "testing/ws_client.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::AppProcess;
using moxel::testing::AppProcessOptions;
using moxel::testing::FileMode;
using moxel::testing::ReadBytes;
using moxel::testing::SplitInterfaceAddress;
using moxel::testing::WriteBytes;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(20);
constexpr char kFakeYtDlpVersion[] = "2099.01.02";

// A listening socket that keeps a port taken for as long as it lives.
class HeldPort {
 public:
  explicit HeldPort(const std::string& ip = "127.0.0.1") {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }  // 0 when the port could not be taken

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An IPv4 address of this machine's own network interfaces other than loopback, if any.
std::optional<std::string> OwnLanAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

// The window toolkit's libraries by file name: GTK, GDK, WebKit and JavaScriptCore.
const std::regex kToolkitLibrary(R"((^|/)lib(gtk|gdk|webkit|javascriptcore)[^/]*\.so)");

// The share and transfer libraries, which the program opens on first use.
const std::regex kLazyLibrary(R"((^|/)lib(curl|smbclient)[^/]*\.so)");

std::vector<std::string> LibrariesIn(const std::vector<std::string>& names,
                                     const std::regex& pattern) {
  std::vector<std::string> found;
  for (const std::string& name : names) {
    if (std::regex_search(name, pattern)) found.push_back(name);
  }
  return found;
}

// The shared libraries in the NEEDED entries of an ELF file, as readelf shows them.
std::vector<std::string> NeededLibraries(const std::string& path) {
  std::vector<std::string> needed;
  FILE* out = ::popen(("/usr/bin/readelf -d '" + path + "'").c_str(), "r");
  if (out == nullptr) return needed;
  static const std::regex kNeeded(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::cmatch m;
    if (std::regex_search(line, m, kNeeded)) needed.push_back(m[1]);
  }
  ::pclose(out);
  return needed;
}

// The files a running process has mapped, from /proc/<pid>/maps.
std::vector<std::string> MappedFiles(pid_t pid) {
  std::vector<std::string> files;
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos) files.push_back(line.substr(slash));
  }
  return files;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ProgramTest : public moxel::testing::TempDirTest {
 protected:
  AppProcessOptions Options(std::string name = "app") const {
    return AppProcessOptions{.program = MOXEL_PROGRAM_PATH, .root = tmp_.path(), .name = name};
  }

  // A yt-dlp on PATH that only knows its version.
  std::string PathWithFakeYtDlp() const {
    fs::path bin = tmp_ / "bin";
    fs::create_directories(bin);
    WriteBytes(bin / "yt-dlp", fmt::format("#!/bin/sh\necho {}\n", kFakeYtDlpVersion), 0755);
    return bin.string() + ":/usr/bin:/bin";
  }

  // Starts the program and returns the address it serves; the test fails when it does not.
  static std::optional<moxel::testing::HostPort> StartAndWait(AppProcess& app) {
    auto started = app.Start();
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    if (!started) return std::nullopt;
    auto url = app.WaitForInterface(kStartLimit);
    EXPECT_TRUE(url.has_value()) << url.error().Text();
    if (!url) return std::nullopt;
    auto split = SplitInterfaceAddress(*url);
    EXPECT_TRUE(split.has_value()) << *url;
    if (!split) return std::nullopt;
    return *split;
  }
};

TEST_F(ProgramTest, StartsLogsOpensDatabaseAndStopsOnCtrlC) {
  AppProcess app(Options());
  auto served = StartAndWait(app);
  ASSERT_TRUE(served);
  ASSERT_TRUE(app.Signal(SIGINT));
  auto status = app.Wait(kStopLimit);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 0) << app.Stderr();

  std::string log = app.Log();
  std::regex start_line(
      R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} run_desktop\.cpp:\d+: Moxel Downloader \(app\) starting\n)");
  EXPECT_TRUE(std::regex_search(log, start_line)) << log;
  EXPECT_EQ(FileMode(app.DataDir() / "quorlin.db"), 0600);
  EXPECT_EQ(FileMode(app.DataDir()), 0700);
  EXPECT_EQ(app.Stderr(), "");
}

TEST_F(ProgramTest, DirectoryInPlaceOfDatabaseFailsWithStatusOne) {
  AppProcess app(Options());
  fs::create_directories(app.DataDir() / "quorlin.db");
  ASSERT_TRUE(app.Start());
  auto status = app.Wait(kStartLimit);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 1);

  EXPECT_THAT(app.Log(), HasSubstr("erro fatal: abrir o banco: open sqlite: "));
  std::regex one_line(
      "Não foi possível abrir o Moxel Downloader: abrir o banco: open sqlite: [^\n]+\n");
  EXPECT_TRUE(std::regex_match(app.Stderr(), one_line)) << app.Stderr();
  // Nothing after the database started.
  EXPECT_THAT(app.Log(), Not(HasSubstr("interface em")));
  EXPECT_FALSE(fs::exists(app.DataDir() / "native-session.json"));
}

TEST_F(ProgramTest, HeadlessServesEverythingAfterThePortFallbackAndStopsOnSigterm) {
  HeldPort taken;
  ASSERT_NE(taken.port(), 0);
  AppProcessOptions options = Options();
  options.port = taken.port();
  options.env = {{"PATH", PathWithFakeYtDlp()}};
  AppProcess app(options);
  auto served = StartAndWait(app);
  ASSERT_TRUE(served);

  std::string log = app.Log();
  EXPECT_THAT(log, HasSubstr(fmt::format("porta {} ocupada (", taken.port())));
  EXPECT_THAT(log, HasSubstr("), usando outra"));
  EXPECT_EQ(served->host, "127.0.0.1");
  EXPECT_NE(served->port, taken.port());
  EXPECT_THAT(log, HasSubstr(fmt::format("interface em http://127.0.0.1:{}/", served->port)));

  httplib::Client http = moxel::testing::ProgramClient(served->host, served->port);
  for (const char* path : {"/healthz", "/api/healthz"}) {
    SCOPED_TRACE(path);
    auto res = http.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    nlohmann::json want = {{"aria2", "connected"}, {"ok", true}, {"ytdlp", kFakeYtDlpVersion}};
    EXPECT_EQ(nlohmann::json::parse(res->body, nullptr, false), want) << res->body;
  }

  auto index = http.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_THAT(index->get_header_value("Content-Type"), HasSubstr("text/html"));
  EXPECT_EQ(index->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(index->body, ReadBytes(fs::path(MOXEL_WEB_DIR) / "index.html"));

  auto css = http.Get("/app.css", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(css->body, ReadBytes(fs::path(MOXEL_WEB_DIR) / "app.css"));  // inflated by the client

  {
    auto ws = moxel::testing::WsClient::Connect(served->host, served->port);
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    auto first = (*ws)->Read();
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(nlohmann::json::parse(*first, nullptr, false).value("type", ""), "connected");
    // The poll loop's totals arrive on their own, with nothing queued.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool got_stat = false;
    while (!got_stat && std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      auto message = (*ws)->Read(left);
      if (!message) break;
      got_stat = nlohmann::json::parse(*message, nullptr, false).value("type", "") == "global_stat";
    }
    EXPECT_TRUE(got_stat);
  }

  auto list = http.Get("/api/downloads");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(nlohmann::json::parse(list->body, nullptr, false), nlohmann::json::array());

  auto status = app.Stop(kStopLimit);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 0) << app.Stderr();
  EXPECT_TRUE(fs::exists(app.DataDir() / "native-session.json"));
}

// The Drive explorer's index status and covers answer from local state alone: a root never
// crawled and a category without covers need nothing from outside the machine.
TEST_F(ProgramTest, HeadlessDriveIndexAndCoverAnswerWithoutTheNetwork) {
  AppProcessOptions options = Options();
  options.env = {{"PATH", PathWithFakeYtDlp()}};
  AppProcess app(options);
  auto served = StartAndWait(app);
  ASSERT_TRUE(served);
  httplib::Client http = moxel::testing::ProgramClient(served->host, served->port);
  auto index = http.Get("/api/drive/indice?id=abcdefghijk");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  nlohmann::json never = {{"root", "abcdefghijk"}, {"running", false}, {"folders", 0},
                          {"queued", 0},           {"files", 0},       {"bytes", 0},
                          {"failed", 0},           {"partial", 0},     {"capped", false},
                          {"finished", 0}};
  EXPECT_EQ(nlohmann::json::parse(index->body, nullptr, false), never) << index->body;
  auto cover = http.Get("/api/capa?cat=Outros&nome=x");
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->status, 404);
  auto status = app.Stop(kStopLimit);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 0) << app.Stderr();
}

// The fallback listener is on loopback, so the address must be too, whatever the bind address
// named.
TEST_F(ProgramTest, FallbackAddressIsLoopbackWhateverTheBindAddress) {
  struct Case {
    std::string label;
    std::string bind;
    bool hold_on_bind;  // the port is taken on the bind address itself
  };
  std::vector<Case> cases = {{"address of no interface here", "203.0.113.77", false}};
  if (auto own = OwnLanAddress()) {
    cases.push_back({"this machine's address, port taken there", *own, true});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    HeldPort taken(c.hold_on_bind ? c.bind : "127.0.0.1");
    ASSERT_NE(taken.port(), 0);
    AppProcessOptions options = Options();
    options.root = tmp_ / ("case" + std::to_string(i));
    options.port = taken.port();
    options.env = {{"QUORLIN_BIND", c.bind}};
    AppProcess app(options);
    auto served = StartAndWait(app);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->host, "127.0.0.1");
    EXPECT_THAT(app.Log(), HasSubstr(fmt::format("porta {} ocupada (", taken.port())));

    httplib::Client http = moxel::testing::ProgramClient(served->host, served->port);
    auto res = http.Get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    auto status = app.Stop(kStopLimit);
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(*status, 0) << app.Stderr();
  }
}

TEST_F(ProgramTest, SecondLaunchOnTheSameDataFolderLeavesTheFirstRunning) {
  AppProcess first(Options("first"));
  auto served = StartAndWait(first);
  ASSERT_TRUE(served);

  AppProcessOptions second_options = Options("second");
  second_options.port = first.port();
  AppProcess second(second_options);
  ASSERT_TRUE(second.Start());
  auto second_status = second.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(second_status.has_value()) << second_status.error().Text();
  EXPECT_EQ(*second_status, 0);
  EXPECT_EQ(second.Stderr(), "Moxel Downloader já está aberto\n");

  httplib::Client http = moxel::testing::ProgramClient(served->host, served->port);
  auto res = http.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(CountOf(first.Log(), "Moxel Downloader (app) starting"), 1u) << first.Log();

  auto status = first.Stop(kStopLimit);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 0) << first.Stderr();
}

// A home server has no display: the back end alone must stay free of the window toolkit, on disk
// and in memory.
TEST_F(ProgramTest, HeadlessNeitherLinksNorMapsTheWindowToolkit) {
  std::vector<std::string> needed = NeededLibraries(MOXEL_PROGRAM_PATH);
  ASSERT_THAT(needed, ::testing::Contains("libc.so.6"));
  EXPECT_THAT(LibrariesIn(needed, kToolkitLibrary), ::testing::IsEmpty());
  // The window module beside the program is where they went.
  std::vector<std::string> window_needed = NeededLibraries(MOXEL_WINDOW_MODULE_PATH);
  EXPECT_THAT(window_needed, ::testing::Contains("libgtk-3.so.0"));
  EXPECT_THAT(window_needed, ::testing::Contains("libwebkit2gtk-4.1.so.0"));

  AppProcess app(Options());
  auto served = StartAndWait(app);
  ASSERT_TRUE(served);
  std::vector<std::string> mapped = MappedFiles(app.pid());
  ASSERT_THAT(mapped, ::testing::Contains(::testing::HasSubstr("libc.so.6")));
  EXPECT_THAT(LibrariesIn(mapped, kToolkitLibrary), ::testing::IsEmpty());
  EXPECT_THAT(mapped, Not(::testing::Contains(::testing::HasSubstr("moxel-downloader-window"))));
  auto status = app.Stop(kStopLimit);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 0) << app.Stderr();
}

// The share and transfer libraries are opened on first use: an idle program maps neither, nor
// what they load.
TEST_F(ProgramTest, IdleProgramMapsNeitherTheShareNorTheTransferLibrary) {
  std::vector<std::string> needed = NeededLibraries(MOXEL_PROGRAM_PATH);
  ASSERT_THAT(needed, ::testing::Contains("libc.so.6"));
  EXPECT_THAT(LibrariesIn(needed, kLazyLibrary), ::testing::IsEmpty());

  AppProcess app(Options());
  auto served = StartAndWait(app);
  ASSERT_TRUE(served);
  std::vector<std::string> mapped = MappedFiles(app.pid());
  ASSERT_THAT(mapped, ::testing::Contains(::testing::HasSubstr("libc.so.6")));
  EXPECT_THAT(LibrariesIn(mapped, kLazyLibrary), ::testing::IsEmpty());
  auto status = app.Stop(kStopLimit);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 0) << app.Stderr();
}

// Without a display and without the headless switch the program cannot open its window; the
// message names the way to run it without one.
TEST_F(ProgramTest, NoDisplayFailsNamingTheHeadlessMode) {
  AppProcessOptions options = Options();
  options.env = {{"QUORLIN_HEADLESS", std::nullopt}};
  AppProcess app(options);
  ASSERT_TRUE(app.Start());
  auto status = app.Wait(kStartLimit);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 1);
  // Before the log file is open, the log's own line goes to standard error too.
  std::regex last_line(
      "(^|\n)Não foi possível abrir o Moxel Downloader: cannot open display: [^\n]*; com "
      "QUORLIN_HEADLESS=1 o programa roda sem janela e serve a interface no endereço mostrado "
      "no log\n$");
  EXPECT_TRUE(std::regex_search(app.Stderr(), last_line)) << app.Stderr();
  EXPECT_FALSE(fs::exists(app.DataDir() / "quorlin.db"));
}

}  // namespace
