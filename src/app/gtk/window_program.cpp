#include "app/gtk/window_program.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/command.h"
#include "app/commands/quit.h"
#include "app/commands/settings.h"
#include "app/dispatcher.h"
#include "app/gtk/app_icon.h"
#include "app/gtk/tray.h"
#include "app/services.h"
#include "app/startup.h"
#include "app/window_shell.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "runtime/runtime.h"

// The embedded front end, compiled in by glib-compile-resources.
extern "C" void vn_frontend_register_resource(void);

namespace vn::app::gtk {
namespace {

constexpr std::string_view kLogTarget = "varnitude_lib::window";
constexpr const char* kScheme = "varnitude";
constexpr const char* kOrigin = "varnitude://app/";
constexpr const char* kEntryPage = "varnitude://app/index.html";
constexpr const char* kResourceRoot = "/com/varnitude/app/frontend";
// Not an embedded file: written from the command table, so the page suggests exactly the
// commands the back end answers.
constexpr std::string_view kCommandsScript = "/commands.js";
constexpr const char* kMessageHandler = "varnitude";
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr auto kHandOverTimeout = std::chrono::seconds(5);

// The page may load only its own files; frames, plugins and outside connections are refused.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self' varnitude:; script-src 'self' varnitude:; style-src 'self' varnitude:; "
    "img-src 'self' varnitude: data:; connect-src 'none'; "
    "frame-src 'none'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The window configuration the shell builds the window from.
struct AppContext {
  const char* title = "Varnitude";
  int width = 1280;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  std::string entry = kEntryPage;
};

std::thread::id g_main_thread;

bool on_main_thread() {
  return std::this_thread::get_id() == g_main_thread;
}

// Runs `fn` on the GTK thread: at once when already there, else queued to its loop (never
// run by whichever thread happens to grab the context).
void on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string js_string(std::string_view text) {
  json::Writer w;
  w.write_string(text);
  return w.take();
}

class Shell final : public WindowShell, public EventEmitter {
 public:
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Tray> tray;
  AppServices* services = nullptr;
  int exit_code = 0;
  bool quitting = false;
  std::atomic<bool> window_alive{false};
  std::atomic<bool> tray_alive{false};

  bool has_main_window() override { return window_alive.load(); }
  bool has_tray() override { return tray_alive.load(); }

  Result<void> show_main_window() override {
    on_main([this] {
      if (window) gtk_widget_show(window);
    });
    return ok();
  }
  Result<void> focus_main_window() override {
    on_main([this] {
      // Focus brings a shown window to the front; a hidden one stays hidden.
      if (window && gtk_widget_get_visible(window)) gtk_window_present(GTK_WINDOW(window));
    });
    return ok();
  }
  Result<void> hide_main_window() override {
    on_main([this] {
      if (window) gtk_widget_hide(window);
    });
    return ok();
  }
  Result<void> set_zoom(double scale) override {
    on_main([this, scale] {
      if (view) webkit_web_view_set_zoom_level(view, scale);
    });
    return ok();
  }

  void emit(std::string_view event, std::string payload_json) override {
    std::string script = "window.__varnitudeEvent && window.__varnitudeEvent(" + js_string(event) + "," +
                         js_string(payload_json) + ");";
    on_main([this, script = std::move(script)] {
      if (view == nullptr || quitting) return;
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  void request_exit(int code) {
    on_main([this, code] {
      if (quitting) return;
      quitting = true;
      exit_code = code;
      gtk_main_quit();
    });
  }

  void show_and_focus() {
    if (!window) return;
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }
};

// ---- the embedded front end

const char* content_type_of(const std::string& path) {
  auto ends = [&](const char* ext) { return path.size() >= std::strlen(ext) && path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

GBytes* commands_script() {
  json::Writer w;
  w.begin_array();
  for (const CommandEntry& entry : command_table()) w.write_string(entry.name);
  w.end_array();
  std::string script = "window.__varnitudeCommands = Object.freeze(" + w.take() + ");\n";
  return g_bytes_new(script.data(), script.size());
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = nullptr;
  if (!uri.starts_with(kOrigin) || path.find("..") != std::string::npos) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  log::debug(kLogTarget, "[Window] asset {} ({})", path, uri);
  GBytes* bytes = path == kCommandsScript
                      ? commands_script()
                      : g_resources_lookup_data((std::string(kResourceRoot) + path).c_str(),
                                                G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == nullptr) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type_of(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The header set replaces the response's own, so it carries the type as well.
  soup_message_headers_append(headers, "Content-Type", content_type_of(path));
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- commands from the page

struct ReplyTarget {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(const std::shared_ptr<ReplyTarget>& target, const std::string& text) {
  JSCValue* value = jsc_value_new_string(target->context, text.c_str());
  webkit_script_message_reply_return_value(target->reply, value);
  g_object_unref(value);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto target =
      std::shared_ptr<ReplyTarget>(new ReplyTarget{webkit_script_message_reply_ref(reply),
                                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))},
                                   [](ReplyTarget* t) {
                                     webkit_script_message_reply_unref(t->reply);
                                     g_object_unref(t->context);
                                     delete t;
                                   });

  // Commands are taken only from our own page: every navigation elsewhere is refused, and
  // the policy forbids frames, so the main frame on our scheme is the only sender.
  const char* page = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
  if (page == nullptr || !std::string_view(page).starts_with(kOrigin) || !jsc_value_is_string(message)) {
    send_reply(target, R"({"err":"commands are accepted only from the application's own page"})");
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  std::string text(raw ? raw : "");
  g_free(raw);

  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string() ||
      repeated_request_member(text)) {
    send_reply(target, R"({"err":"invalid command message"})");
    return TRUE;
  }
  Arguments args;
  if (auto it = parsed.find("args"); it != parsed.end() && !it->is_null()) {
    args = Arguments(std::move(*it));
    args.note_repeated_key(repeated_argument_key(text, "args"));
  }
  Request request{parsed["cmd"].get<std::string>(), std::move(args), ReplyChannel([target](Answer answer) {
                    std::string line =
                        std::string(answer.ok ? R"({"ok":)" : R"({"err":)") + answer.json + "}";
                    on_main([target, line = std::move(line)] { send_reply(target, line); });
                  })};
  deliver_call(std::move(request), *shell->services);
  return TRUE;
}

// ---- navigation

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kOrigin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Leaving our page is refused; a link the user followed goes to the system's opener.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && commands::is_openable_link(uri)) {
    (void)platform::open_with_default_program(uri);
  }
  return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  log::info(kLogTarget, "[Window] Page title: {}", title ? title : "");
  // The page has answered once: what building the window and loading the page freed goes back
  // to the system instead of staying in this process's heap.
  static bool trimmed = false;
  if (!trimmed && title != nullptr && *title != '\0') {
    trimmed = true;
    malloc_trim(0);
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The close is turned into hiding (or, with no tray to bring the window back, a quit).
  return on_close_request(*shell->services) ? TRUE : FALSE;
}

// ---- building

Result<AppContext> build_context() {
  vn_frontend_register_resource();
  GBytes* entry = g_resources_lookup_data((std::string(kResourceRoot) + "/index.html").c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (entry == nullptr) return err("the embedded front end has no index.html");
  g_bytes_unref(entry);
  return AppContext{};
}

// The context is built on its own thread with a large stack, as the window shell requires.
Result<AppContext> build_context_on_big_stack(bool& thread_failed) {
  struct Job {
    Result<AppContext> result = err("not built");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        static_cast<Job*>(p)->result = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    thread_failed = true;
    return err("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// The web view is a data client for one page of our own, so its settings trade what a browser
// needs for memory and start-up time:
//   - ephemeral website data: no disk cache, cookies or storage written below the user's cache
//     and data folders (the page keeps its state in the back end, not in the view);
//   - the document-viewer cache model: no memory cache of resources and no back/forward page
//     cache, which only pay off when navigating between pages of outside sites;
//   - no hardware acceleration: no GL context, compositor buffers or shader cache in the web
//     process (the page is text and tables; software painting is fast enough for it);
//   - no WebGL, Web Audio, media playback or media source: none of them is used, and each
//     brings its own engine into the web process when a page touches it;
//   - no site-specific quirks: they exist for outside sites.
// The process model is WebKit's fixed one: one web process for the one view, one network
// process.
WebKitWebContext* create_web_context() {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void apply_lean_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
}

WebKitWebView* create_web_view(Shell& shell) {
  WebKitWebContext* context = create_web_context();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_script_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  apply_lean_settings(settings);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), &shell);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), &shell);
  return view;
}

void create_window(Shell& shell, const AppContext& context) {
  GdkPixbuf* icon = app_icon();
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(shell.window, "main");
  gtk_window_set_title(GTK_WINDOW(shell.window), context.title);
  gtk_window_set_default_size(GTK_WINDOW(shell.window), context.width, context.height);
  GdkGeometry hints{};
  hints.min_width = context.min_width;
  hints.min_height = context.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete_event), &shell);

  shell.view = create_web_view(shell);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  shell.window_alive = true;
}

Result<void> create_tray(Shell& shell) {
  auto folder = platform::user_runtime_dir();
  if (!folder) return Err{folder.error()};
  Tray::Handlers handlers;
  handlers.show = [&shell] { shell.show_and_focus(); };
  handlers.quit = [&shell] { quit_from_tray(*shell.services); };
  auto tray = VN_TRY(Tray::create(std::move(handlers), *folder / "com.varnitude.app-icons"));
  shell.tray = std::move(tray);
  shell.tray_alive = true;
  return ok();
}

// A later start asked for the window: it gets the focus. Without a tray a hidden window
// could not come back otherwise, so then it is shown as well.
void on_second_instance(Shell& shell) {
  if (!shell.window) return;
  if (!shell.has_tray()) {
    shell.show_and_focus();
    return;
  }
  if (gtk_widget_get_visible(shell.window)) gtk_window_present(GTK_WINDOW(shell.window));
}

// WebKit takes one of its switches as on when it is set to anything but "0".
bool webkit_switch_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "0") != 0;
}

// The render node the web process is told of: the first one the kernel offers (the one WebKit
// would find itself), or, on a machine with none (a virtual display, a server), the name the
// first would have, which opens nothing.
std::string first_render_node() {
  std::string first;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD") && (first.empty() || name < first)) first = name;
  }
  return "/dev/dri/" + (first.empty() ? std::string("renderD128") : first);
}

// The web view paints in software (hardware acceleration is off), and nothing in this process
// needs GL then; yet three things would open a GL display here, each mapping Mesa's software
// driver and its LLVM (about 18 MiB of this process's memory):
//   - the buffer-sharing renderer, which takes the web process's frames as GL buffers: off, the
//     frames come as shared memory;
//   - GDK, which opens GLX when it opens the display to choose its visuals: off, the X server's
//     own visuals serve a window that draws with cairo;
//   - WebKit, which asks a GL display here for the render node to hand the web process: it is
//     named instead. With the buffer-sharing renderer off the web process opens no render node
//     (nothing that would use one, WebGL, media or buffer sharing, is on).
// The web process keeps its own GL display, which WebKit requires. A value the user set is kept,
// and a user who turns the buffer-sharing renderer back on keeps GL in this process as well.
void paint_without_gl_in_this_process() {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!webkit_switch_on("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", first_render_node().c_str(), 0);
}

}  // namespace

int run_window_program(int argc, char** argv) {
  g_main_thread = std::this_thread::get_id();
  // Every thread that allocates would otherwise get a heap of its own (up to eight per core),
  // each keeping freed memory: the window's threads share two.
  mallopt(M_ARENA_MAX, 2);
  prepare_environment();

  // One instance per user: a later start hands over and ends with 0.
  std::optional<platform::SingleInstance> instance;
  if (auto dir = platform::user_runtime_dir()) {
    auto acquired = platform::SingleInstance::acquire(*dir);
    if (acquired && !acquired->primary()) {
      std::vector<std::string> args(argv, argv + argc);
      char cwd[4096] = {};
      (void)acquired->hand_over(args, ::getcwd(cwd, sizeof cwd) ? cwd : "", kHandOverTimeout);
      return 0;
    }
    if (acquired) {
      instance.emplace(std::move(*acquired));
    } else {
      log::warn(kLogTarget, "Single-instance lock unavailable: {}", acquired.error());
    }
  }

  bool thread_failed = false;
  auto context = build_context_on_big_stack(thread_failed);
  if (!context) {
    if (thread_failed) {
      std::fprintf(stderr, "%s\n", context.error().c_str());
    } else {
      std::fprintf(stderr, "error while creating the generated application context: %s\n",
                   context.error().c_str());
    }
    return 101;
  }

  paint_without_gl_in_this_process();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running the application: cannot open the display\n");
    return 1;
  }

  int code = 0;
  {
    runtime::Runtime runtime;
    Shell shell;
    Application app(runtime, shell);
    shell.services = &app.services;
    app.services.window = &shell;
    app.services.exit_app = [&shell](int c) { shell.request_exit(c); };

    create_window(shell, *context);
    auto setup = setup_application(app, [&shell] { return create_tray(shell); });
    if (!setup) {
      std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
      // The work the setup started holds the application's state: it ends before the state goes.
      runtime.join(std::chrono::seconds(5));
      return 1;
    }

    guint watch = 0;
    std::pair<platform::SingleInstance*, Shell*> handover_target(instance ? &*instance : nullptr, &shell);
    if (instance) {
      watch = g_unix_fd_add(
          instance->listen_fd(), G_IO_IN,
          +[](gint, GIOCondition, gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<platform::SingleInstance*, Shell*>*>(data);
            while (pair->first->accept_handover()) on_second_instance(*pair->second);
            return G_SOURCE_CONTINUE;
          },
          &handover_target);
    }

    webkit_web_view_load_uri(shell.view, context->entry.c_str());
    gtk_widget_show_all(shell.window);
    gtk_main();

    if (watch) g_source_remove(watch);
    code = shell.exit_code;
    shell.window_alive = false;
    runtime.join(std::chrono::seconds(5));
    log::flush();
  }
  return code;
}

}  // namespace vn::app::gtk
