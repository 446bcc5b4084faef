// The joiner against real encoder output, with ffprobe and ffmpeg as outside oracles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/process.h"
#include "mp4mux/internal.h"
#include "mp4mux/test_files.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace moxel::mp4mux {
namespace {

namespace fs = std::filesystem;

fs::path Fixture(const std::string& name) {
  const char* root = std::getenv("MOXEL_SOURCE_DIR");
  return fs::path(root ? root : ".") / "src/mp4mux/testdata" / name;
}

std::string RunTool(std::vector<std::string> argv) {
  auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)),
                      ProcessOptions(std::move(argv), 16 << 20, 64 << 10));
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  if (!r) return {};
  EXPECT_TRUE(r->Succeeded()) << r->err;
  return r->out + r->err;
}

fs::path Tool(const char* name) {
  auto p = testing::FindTool(name, "ffmpeg");
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? *p : fs::path(name);
}

struct Stream {
  std::string type;
  size_t packets = 0;
  double duration = 0;
};

std::vector<Stream> Streams(const fs::path& file) {
  auto text = RunTool({Tool("ffprobe").string(), "-v", "error", "-count_packets", "-show_entries",
                       "stream=codec_type,nb_read_packets,duration", "-of", "json", file.string()});
  std::vector<Stream> out;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return out;
  for (const auto& s : doc["streams"]) {
    Stream st;
    st.type = s.value("codec_type", "");
    st.packets = std::stoul(s.value("nb_read_packets", "0"));
    st.duration = std::stod(s.value("duration", "0"));
    out.push_back(st);
  }
  return out;
}

std::vector<std::string> Hashes(const fs::path& file, const char* stream) {
  auto text = RunTool({Tool("ffprobe").string(), "-v", "error", "-select_streams", stream,
                       "-show_packets", "-show_data_hash", "sha256", "-of", "csv", file.string()});
  std::vector<std::string> out;
  std::regex re("SHA256:[0-9a-f]{64}");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(it->str());
  }
  return out;
}

Result<Trilha> ReadFile(const fs::path& p) {
  auto bytes = std::make_shared<std::vector<std::byte>>(Slurp(p));
  MemoryView view(*bytes);
  return LerTrilha(view, static_cast<int64_t>(bytes->size()));
}

TEST(FixturesTest, SampleCountsMatchFfprobe) {
  for (const char* name :
       {"video_plain.mp4", "video_frag.mp4", "audio_plain.mp4", "audio_frag.mp4"}) {
    SCOPED_TRACE(name);
    auto t = ReadFile(Fixture(name));
    ASSERT_TRUE(t) << t.error().Text();
    auto streams = Streams(Fixture(name));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(t->amostras.size(), streams[0].packets);
  }
  auto first = ReadFile(Fixture("audio_then_video.mp4"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->handler, "soun");
  auto streams = Streams(Fixture("audio_then_video.mp4"));
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].type, "audio");
  EXPECT_EQ(first->amostras.size(), streams[0].packets);
}

class FixturePairTest : public testing::TempDirTest,
                        public ::testing::WithParamInterface<std::pair<const char*, const char*>> {
};

TEST_P(FixturePairTest, JoinedFileMatchesTheInputs) {
  auto [vname, aname] = GetParam();
  fs::path v = Fixture(vname), a = Fixture(aname), out = tmp_ / "joined.mp4";
  ASSERT_TRUE(Juntar(Context::Background(), v, a, out));

  auto vt = ReadFile(v);
  auto at = ReadFile(a);
  ASSERT_TRUE(vt && at);
  auto streams = Streams(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].type, "video");
  EXPECT_EQ(streams[1].type, "audio");
  EXPECT_EQ(streams[0].packets, vt->amostras.size());
  EXPECT_EQ(streams[1].packets, at->amostras.size());
  EXPECT_NEAR(streams[0].duration, double(vt->Duracao()) / vt->escala, 0.05);
  EXPECT_NEAR(streams[1].duration, double(at->Duracao()) / at->escala, 0.05);

  EXPECT_EQ(Hashes(out, "v:0"), Hashes(v, "v:0"));
  EXPECT_EQ(Hashes(out, "a:0"), Hashes(a, "a:0"));
  auto hashes = Hashes(out, "v:0");
  EXPECT_EQ(hashes.size(), vt->amostras.size());

  EXPECT_EQ(RunTool({Tool("ffmpeg").string(), "-nostdin", "-v", "error", "-i", out.string(), "-f",
                     "null", "-"}),
            "");

  auto back = ReadFile(out);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->amostras.size(), vt->amostras.size());
  for (size_t i = 0; i < vt->amostras.size(); ++i) {
    const auto &x = back->amostras[i], &y = vt->amostras[i];
    EXPECT_EQ(x.tam, y.tam) << i;
    EXPECT_EQ(x.dur, y.dur) << i;
    EXPECT_EQ(x.cto, y.cto) << i;
    EXPECT_EQ(x.sync, y.sync) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, FixturePairTest,
                         ::testing::Values(std::pair{"video_plain.mp4", "audio_plain.mp4"},
                                           std::pair{"video_plain.mp4", "audio_frag.mp4"},
                                           std::pair{"video_frag.mp4", "audio_plain.mp4"},
                                           std::pair{"video_frag.mp4", "audio_frag.mp4"}));

TEST(FixturesTest, AudioFirstFileIsNotAVideo) {
  testing::TempDir tmp;
  auto r = Juntar(Context::Background(), Fixture("audio_then_video.mp4"),
                  Fixture("audio_plain.mp4"), tmp / "out.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mp4: o primeiro arquivo não é vídeo");
}

}  // namespace
}  // namespace moxel::mp4mux
