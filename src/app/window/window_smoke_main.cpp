// Opens the real window on a loopback page so a script can look at it from outside (xdotool,
// a screenshot), launch it a second time, close it (SIGHUP, as JavaScriptCore takes SIGUSR1 for its
// collector; two downloads count as active) and stop it with a signal. Not part of the program.
//
//   moxel_app_window_smoke <data folder>    (the log is <data folder>/logs/moxel-downloader.log)
//
// Exit status: 0 after a normal end or after handing over to a running window; 1 when the
// window could not run; 2 on bad usage or a toolkit that could not start.
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "app/window/window.h"
#include "base/log.h"
#include "testing/fake_http_server.h"

namespace {

// A colour no boot page or toolkit default uses, so a screenshot shows whether this page painted.
constexpr char kPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>smoke</title>
<style>html,body{margin:0;height:100%;background:#2060c0;color:#fff;font:32px sans-serif}</style>
</head><body><p>janela de teste</p>
<script>localStorage.setItem("moxel_smoke", "guardado");</script></body></html>
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: {} <data folder>\n", argv[0]);
    return 2;
  }
  if (auto opened = moxel::log::Init(argv[1]); !opened) {
    fmt::print(stderr, "log: {}\n", opened.error().Text());
    return 2;
  }

  auto app = moxel::app::DesktopApp::Create();
  if (!app) {
    fmt::print(stderr, "{}\n", app.error().Text());
    return 2;
  }
  auto remote = (*app)->HandOverToRunningInstance();
  if (!remote) {
    fmt::print(stderr, "{}\n", remote.error().Text());
    return 2;
  }
  if (*remote) {
    MOXEL_LOG("smoke: handed over to the running window");
    return 0;
  }

  MOXEL_LOG("smoke: window starting");
  moxel::testing::FakeHttpServer server;
  server.Handle("/", [](const httplib::Request&, httplib::Response& res) {
    MOXEL_LOG("smoke: page served");
    res.set_content(kPage, "text/html; charset=utf-8");
  });

  // SIGHUP closes the window the way a window manager's close button does, which brings up the
  // question: the count below is never zero.
  g_unix_signal_add(
      SIGHUP,
      +[](gpointer) -> gboolean {
        GtkApplication* gtk_app = GTK_APPLICATION(g_application_get_default());
        if (GtkWindow* window = gtk_application_get_active_window(gtk_app)) {
          gtk_window_close(window);
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);

  moxel::app::WindowOptions options;
  options.url = server.Url("/");
  options.active_downloads = [] {
    MOXEL_LOG("smoke: close asked");
    return int64_t{2};
  };
  options.shutdown = [] { MOXEL_LOG("smoke: shutdown ran"); };
  if (auto ran = (*app)->Run(std::move(options)); !ran) {
    MOXEL_LOG("smoke: {}", ran.error().Text());
    return 1;
  }
  MOXEL_LOG("smoke: ended");
  return 0;
}
