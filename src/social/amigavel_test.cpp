/*
 * Checks how Amigavel turns an extractor's error into the text a user reads, by comparing the
 * text, kind and cause of what goes in and what comes out. A known phrase gives a Portuguese
 * message with the original as its cause, an unknown text comes back as it was, and a deadline
 * kind is decided before any phrase is looked at. The errors are built by hand, so no extractor
 * needs to be registered.
 */
#include "social/amigavel.h"

#include <gtest/gtest.h>

#include <string>

namespace moxel::social {
namespace {

// Repeats the constant of amigavel.cpp, which is local to that file; a new wording must be entered
// in both places.
constexpr std::string_view kDemorou = "o site demorou demais para responder. Tente de novo";

// The expected messages are written out rather than taken from the shared texts, so a changed
// wording or a reordered table row fails here. "private video; log in to watch", for instance,
// fits the first two rows and must get the first one's message.
TEST(AmigavelTest, MapsKnownPhrasesIgnoringCase) {
  struct Case {
    std::string texto;
    std::string want;
  } const cases[] = {
      {"ERROR: [youtube] x: Private video. Sign in if you've been granted access",
       "esse vídeo é privado"},
      {"ERROR: [instagram] x: rate-limit reached or LOGIN REQUIRED",
       "o site só mostra esse post para quem está logado"},
      {"This video is not available in your country",
       "o site bloqueou esse post para a sua região ou rede"},
      {"ERROR: [youtube] x: Sign In To Confirm you're not a bot",
       "o YouTube pediu para confirmar que não é robô. Espere uns minutos e tente de novo"},
      // Both the robot row and the age row match: the earlier row wins.
      {"Sign in to confirm your age",
       "o YouTube pediu para confirmar que não é robô. Espere uns minutos e tente de novo"},
      {"This video is Age-Restricted", "o vídeo tem restrição de idade e pede login"},
      {"ERROR: Unsupported URL: https://example.com/x",
       "o app não reconhece vídeo nem foto nesse link"},
      {"ERROR: unable to download webpage: HTTP Error 404: Not Found",
       "o post não existe mais ou foi removido"},
      {"ERROR: [twitter] 1: No video could be found in this tweet", "o post não tem vídeo"},
      {"This live event will begin in 5 minutes",
       "transmissão ao vivo não dá para baixar enquanto acontece"},
      {"Unable to extract challenge",
       "o site recusou o pedido agora. Tente de novo em alguns minutos"},
      {"This video is DRM protected", "o vídeo é protegido contra cópia (DRM)"},
      {"private video; log in to watch", "esse vídeo é privado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texto);
    const Error original(c.texto);
    const Error got = Amigavel(original);
    EXPECT_EQ(got.Text(), c.want);
    ASSERT_NE(got.Cause(), nullptr);
    // The lower-case text serves for the search alone; the cause keeps the original spelling.
    EXPECT_EQ(got.Cause()->Text(), c.texto);
  }
}

TEST(AmigavelTest, PassesOtherErrorsUnchanged) {
  const Error cancelled(kCancelled, "context canceled");
  const Error wrapped = Wrap(Error("exit status 1"), "yt-dlp");
  for (const Error* err : {&cancelled, &wrapped}) {
    SCOPED_TRACE(err->Text());
    const Error got = Amigavel(*err);
    EXPECT_EQ(got.Text(), err->Text());
    EXPECT_EQ(got.Kind(), err->Kind());
    // This compares addresses: the result must share the very same cause, with no new wrapper
    // around the error.
    EXPECT_EQ(got.Cause(), err->Cause());
  }
  // Unused phrase slots in the table are empty, and an empty string is found in any text. If
  // Amigavel did not skip them, this error would get the first row's message.
  EXPECT_EQ(Amigavel(Error("")).Text(), "");
  EXPECT_TRUE(IsKind(Amigavel(cancelled), kCancelled));
}

TEST(AmigavelTest, DeadlineKindWinsOverText) {
  const Error deadline(kDeadlineExceeded, "context deadline exceeded");
  struct Case {
    std::string name;
    Error err;
    // Stands for both checks below: the time-out message and the deadline kind must appear
    // together or not at all.
    bool timeout;
  } const cases[] = {
      {"bare", deadline, true},
      {"under prefixes", Wrap(Wrap(deadline, "yt-dlp"), "extrair"), true},
      // The kind is tested before any phrase of the text.
      {"text of another row", WrapText(deadline, "ERROR: Private video"), true},
      // The text alone is not a time-out.
      {"text without kind", Error("context deadline exceeded"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error got = Amigavel(c.err);
    EXPECT_EQ(got.Text() == kDemorou, c.timeout) << got.Text();
    EXPECT_EQ(IsKind(got, kDeadlineExceeded), c.timeout);
  }
}

}  // namespace
}  // namespace moxel::social
