#include "app/window/window.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "app/boot_page.h"
#include "app/close_prompt.h"
#include "base/log.h"

namespace moxel::app {

struct DesktopApp::State {
  GtkApplication* app = nullptr;
  bool running = false;  // Run has started: activations may build or show the window
  WindowOptions options;
  GtkWidget* window = nullptr;
  GtkWidget* dialog = nullptr;  // the close question while it is open
  bool quitting = false;        // a signal asked to end: no more questions
  guint sigterm_source = 0;
  guint sigint_source = 0;
};

namespace {

using State = DesktopApp::State;

constexpr char kBootUri[] = "moxel-boot://start/";

Error GLibError(std::string_view what, GError* error) {
  Error err(fmt::format("{}: {}", what, error != nullptr ? error->message : "unknown error"));
  if (error != nullptr) g_error_free(error);
  return err;
}

void ServeBootPage(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::string page = RenderBootPage(state->options.url);
  GBytes* bytes = g_bytes_new(page.data(), page.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The question dialog: returns the label of the chosen button; Escape and the close box answer
// with the cancel button.
Result<std::string> Ask(State* state, const ClosePrompt& prompt) {
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(state->window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", prompt.title.c_str());
  if (dialog == nullptr) return Fail("could not create the dialog");
  gtk_window_set_title(GTK_WINDOW(dialog), prompt.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           prompt.message.c_str());
  int default_response = -1;
  for (size_t i = 0; i < prompt.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), prompt.buttons[i].c_str(), static_cast<int>(i));
    if (prompt.buttons[i] == prompt.default_button) default_response = static_cast<int>(i);
  }
  if (default_response >= 0) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_response);
    // Focus follows the default too, so Space cannot pick the other button by surprise.
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), default_response);
    if (button != nullptr) gtk_widget_grab_focus(button);
  }

  state->dialog = dialog;
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  state->dialog = nullptr;
  gtk_widget_destroy(dialog);

  if (response >= 0 && static_cast<size_t>(response) < prompt.buttons.size()) {
    return prompt.buttons[static_cast<size_t>(response)];
  }
  if (response == GTK_RESPONSE_DELETE_EVENT) return prompt.cancel_button;
  return Fail(fmt::format("dialog ended without an answer ({})", response));
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->quitting) return FALSE;
  int64_t active = state->options.active_downloads ? state->options.active_downloads() : 0;
  CloseDecision decision =
      DecideClose(active, [state](const ClosePrompt& prompt) { return Ask(state, prompt); });
  return decision == CloseDecision::kPrevent ? TRUE : FALSE;
}

void BuildWindow(State* state) {
  GtkWidget* window = gtk_application_window_new(state->app);
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_widget_set_size_request(window, kMinWindowWidth, kMinWindowHeight);

  // The default context keeps website data on disk, so the interface's localStorage survives
  // restarts.
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kBootScheme, ServeBootPage, state, nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  GdkRGBA background{10.0 / 255.0, 10.0 / 255.0, 10.0 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), state);
  // The widget is gone once GTK destroys it; nothing may reach for it afterwards.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<State*>(data)->window = nullptr;
                   }),
                   state);
  state->window = window;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kBootUri);
  gtk_widget_show_all(window);
}

// The first activation is this process's own start and builds the window; each later one is a
// second launch asking for the window.
void OnActivate(GApplication*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->running) return;
  if (state->window == nullptr) {
    BuildWindow(state);
    return;
  }
  MOXEL_LOG("second launch: showing the window");
  gtk_window_deiconify(GTK_WINDOW(state->window));
  gtk_window_present(GTK_WINDOW(state->window));
}

gboolean OnQuitSignal(gpointer data) {
  auto* state = static_cast<State*>(data);
  state->quitting = true;
  // An open question runs its own loop, which must end before the application's can.
  if (state->dialog != nullptr) gtk_dialog_response(GTK_DIALOG(state->dialog), GTK_RESPONSE_NONE);
  g_application_quit(G_APPLICATION(state->app));
  return G_SOURCE_CONTINUE;
}

void OnShutdown(GApplication*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->window != nullptr) {
    // The main loop is blocked while the back end stops; a hidden window cannot look frozen.
    gtk_widget_hide(state->window);
    gdk_display_flush(gdk_display_get_default());
  }
  if (state->options.shutdown) state->options.shutdown();
}

}  // namespace

Result<std::unique_ptr<DesktopApp>> DesktopApp::Create(const std::string& app_id) {
  // The web context names its data folders after the program.
  if (g_get_prgname() == nullptr) g_set_prgname("moxel-downloader");
  g_set_application_name(kWindowTitle);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    return Fail(fmt::format("cannot open display: {}", display != nullptr ? display : ""));
  }
  if (!g_application_id_is_valid(app_id.c_str())) {
    return Fail(fmt::format("invalid application id {}", app_id));
  }
  auto state = std::make_unique<State>();
  state->app = gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(state->app, "activate", G_CALLBACK(OnActivate), state.get());
  g_signal_connect(state->app, "shutdown", G_CALLBACK(OnShutdown), state.get());
  return std::unique_ptr<DesktopApp>(new DesktopApp(std::move(state)));
}

DesktopApp::DesktopApp(std::unique_ptr<State> state) : state_(std::move(state)) {}

DesktopApp::~DesktopApp() {
  if (state_->sigterm_source != 0) g_source_remove(state_->sigterm_source);
  if (state_->sigint_source != 0) g_source_remove(state_->sigint_source);
  g_object_unref(state_->app);
}

Result<bool> DesktopApp::HandOverToRunningInstance() {
  GApplication* app = G_APPLICATION(state_->app);
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    return Fail(GLibError("register the application", error));
  }
  if (!g_application_get_is_remote(app)) return false;
  g_application_activate(app);
  // The activation is a message on the bus; it must leave before this process ends.
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (bus != nullptr) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return true;
}

Status DesktopApp::Run(WindowOptions options) {
  State* state = state_.get();
  state->options = std::move(options);
  state->running = true;
  state->sigterm_source = g_unix_signal_add(SIGTERM, OnQuitSignal, state);
  state->sigint_source = g_unix_signal_add(SIGINT, OnQuitSignal, state);
  int status = g_application_run(G_APPLICATION(state->app), 0, nullptr);
  g_source_remove(state->sigterm_source);
  g_source_remove(state->sigint_source);
  state->sigterm_source = state->sigint_source = 0;
  if (status != 0) return Fail(fmt::format("the window toolkit ended with status {}", status));
  return {};
}

}  // namespace moxel::app
