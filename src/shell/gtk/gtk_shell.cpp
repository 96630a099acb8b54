#include "shell/gtk/gtk_shell.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/user_dirs.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/permissions.hpp"
#include "shell/reveal.hpp"
#include "shell/tray_icon.hpp"

namespace quarvo::shell {
namespace {

constexpr const char* kScheme = "quarvo";
constexpr const char* kOrigin = "quarvo://app/";
constexpr const char* kHandlerName = "quarvo";

// Starts the desktop's own handler of an address or a file, as GTK programs do (GIO), without
// waiting for it. When there is none or it can't be started, the error is the system's reason.
Status launch_desktop_handler(const std::string& target) {
  std::string uri = target;
  if (target.starts_with("/")) {
    gchar* file = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (file != nullptr) uri = file;
    g_free(file);
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  const std::string why = error != nullptr ? error->message : "no program could be started";
  g_clear_error(&error);
  return fail(why);
}

// Why nothing opened `target` when the desktop has no program set up to open its kind (GIO
// then says only "Operation not supported"): no browser for links, no file manager for
// folders, nothing for this kind of file. None when there is a handler (which failed to start).
std::optional<std::string> missing_handler(const std::string& target) {
  if (!target.starts_with("/")) {
    gchar* scheme = g_uri_parse_scheme(target.c_str());
    if (scheme == nullptr) return std::nullopt;
    const std::string name = scheme;
    g_free(scheme);
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(name.c_str());
    if (app != nullptr) {
      g_object_unref(app);
      return std::nullopt;
    }
    if (name == "http" || name == "https") return "no web browser is set up to open links on this computer.";
    return fmt::format("no program is set up to open {} links on this computer.", name);
  }
  GFile* file = g_file_new_for_path(target.c_str());
  GAppInfo* app = g_file_query_default_handler(file, nullptr, nullptr);
  const bool folder = g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY;
  g_object_unref(file);
  if (app != nullptr) {
    g_object_unref(app);
    return std::nullopt;
  }
  if (folder) return "no file manager is set up to open folders on this computer.";
  return "no program is set up to open this kind of file on this computer.";
}

// Opens an address or a file with the desktop's handler: "Couldn't open {target}: {why}" when
// it can't, where why says that no program is set up to open it, or else is the system's
// reason.
Status open_with_desktop_handler(const std::string& target) {
  if (auto launched = launch_desktop_handler(target); !launched) {
    const auto missing = missing_handler(target);
    return fail(fmt::format("Couldn't open {}: {}", target, missing ? *missing : launched.error()));
  }
  return {};
}

// Asks the file manager on the session bus (org.freedesktop.FileManager1) to show an item
// selected; false when none answered.
bool show_in_file_manager(const std::filesystem::path& item) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool shown = false;
  if (gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr)) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (r != nullptr) {
      shown = true;
      g_variant_unref(r);
    }
    g_free(uri);
  }
  g_object_unref(bus);
  return shown;
}

// Runs a function on the GTK main loop (the UI thread).
void run_on_ui(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Connects `fn` to a signal of `instance` with the handler's C signature `Signature` (without
// its user-data pointer). The closure owns `fn`: GLib destroys it with the connection, when the
// object is finalised or the handler disconnected, so nothing a handler holds can leak or be
// freed while the handler may still run.
template <class Signature>
struct OwnedHandler;
template <class R, class... A>
struct OwnedHandler<R(A...)> {
  template <class Fn>
  static gulong connect(gpointer instance, const char* signal, Fn fn) {
    auto* owned = new Fn(std::move(fn));
    return g_signal_connect_data(
        instance, signal,
        G_CALLBACK(+[](A... args, gpointer data) -> R { return (*static_cast<Fn*>(data))(args...); }), owned,
        +[](gpointer data, GClosure*) { delete static_cast<Fn*>(data); }, G_CONNECT_DEFAULT);
  }
};
template <class Signature, class Fn>
gulong connect_owned(gpointer instance, const char* signal, Fn fn) {
  return OwnedHandler<Signature>::connect(instance, signal, std::move(fn));
}

std::string envelope_ok(const std::string& json_text) { return "{\"ok\":" + json_text + "}"; }
std::string envelope_err(const std::string& text) { return "{\"err\":" + json::quote(text) + "}"; }

// One pending answer to the page: the script message's reply, kept alive with its context until
// the answer is sent (on the UI thread, exactly once).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void send(const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

class ReplyResponder : public Responder {
 public:
  explicit ReplyResponder(std::shared_ptr<PendingReply> pending) : pending_(std::move(pending)) {}
  ~ReplyResponder() override {
    // Dropped without an answer: the page's call still ends.
    if (!done_.load()) reject("The command ended without an answer.");
  }
  void resolve(std::string json_text) override { finish(envelope_ok(json_text)); }
  void reject(std::string text) override { finish(envelope_err(text)); }

 private:
  void finish(std::string envelope) {
    if (done_.exchange(true)) return;
    run_on_ui([pending = pending_, envelope = std::move(envelope)] { pending->send(envelope); });
  }
  std::shared_ptr<PendingReply> pending_;
  std::atomic<bool> done_{false};
};

// A function of the page's engine, compiled once per context and kept on it.
JSCValue* page_function(JSCContext* context, const char* key, const char* code) {
  if (auto* fn = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(context), key))) return fn;
  JSCValue* fn = jsc_context_evaluate(context, code, -1);
  g_object_set_data_full(G_OBJECT(context), key, fn, g_object_unref);
  return fn;
}

// The JSON text of a value, made by the page's own JSON.stringify and left in the page's engine
// (a new reference; undefined when it can't be written).
JSCValue* json_text_in_page(JSCContext* context, JSCValue* value) {
  JSCValue* fn = page_function(context, "quarvo-json-text",
                               "(v) => { try { return JSON.stringify(v); } catch (e) { return undefined; } }");
  return jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
}

// The UTF-8 length of a string of the page's engine, without copying it out. Past `limit` it
// only says so: a UTF-16 unit takes at least one byte, so more units than that are too many.
size_t utf8_length_in_page(JSCContext* context, JSCValue* text, size_t limit) {
  JSCValue* units_fn = page_function(context, "quarvo-units", "(t) => t.length");
  JSCValue* units = jsc_value_function_call(units_fn, JSC_TYPE_VALUE, text, G_TYPE_NONE);
  const double n = jsc_value_to_double(units);
  g_object_unref(units);
  if (n > static_cast<double>(limit)) return limit + 1;
  JSCValue* bytes_fn = page_function(
      context, "quarvo-utf8-bytes",
      "(t) => { let n = 0; for (let i = 0; i < t.length; i++) { const c = t.charCodeAt(i);"
      " if (c < 0x80) n += 1; else if (c < 0x800) n += 2;"
      " else if (c >= 0xd800 && c < 0xdc00 && i + 1 < t.length) { n += 4; i++; } else n += 3; } return n; }");
  JSCValue* bytes = jsc_value_function_call(bytes_fn, JSC_TYPE_VALUE, text, G_TYPE_NONE);
  const double b = jsc_value_to_double(bytes);
  g_object_unref(bytes);
  return static_cast<size_t>(b);
}

const char* const kTooLarge = "A message from the page can be at most 16 MiB; this one was larger, so it wasn't read.";

bool has_tray_host_on_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (r != nullptr) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned;
}

GdkPixbuf* pixbuf_from_png(const std::string& png) {
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

// The page is one small local interface: no media, no WebGL, no audio, no page cache, and drawn
// without a GPU context. Each of these costs the web process memory and start-up time whether
// the page uses it or not.
void trim_web_settings(WebKitSettings* s) {
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_2d_canvas_acceleration(s, FALSE);
  webkit_settings_set_enable_media(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_mediasource(s, FALSE);
  webkit_settings_set_enable_encrypted_media(s, FALSE);
  webkit_settings_set_enable_media_capabilities(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_html5_database(s, FALSE);
  webkit_settings_set_enable_site_specific_quirks(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_enable_fullscreen(s, FALSE);
}

// Memory-pressure levels for a page of a few megabytes: caches are released and the JavaScript
// heap collected early instead of at a share of the machine's memory. Nothing is ever killed.
WebKitMemoryPressureSettings* small_memory_pressure() {
  WebKitMemoryPressureSettings* m = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(m, 128);  // MB
  webkit_memory_pressure_settings_set_strict_threshold(m, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(m, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(m, 0);
  webkit_memory_pressure_settings_set_poll_interval(m, 5);
  return m;
}

// The web context of the one window: WebKit's own files (storage, HSTS, media keys, caches) in
// `data_dir` when one is given, the smallest caches (everything the page loads is in memory
// already), no spell checking, and the memory-pressure levels above for the web and the network
// process. The page never leaves its own origin, so it keeps one web process.
WebKitWebContext* new_small_web_context(const std::filesystem::path& data_dir) {
  WebKitMemoryPressureSettings* pressure = small_memory_pressure();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* data = nullptr;
  if (!data_dir.empty()) {
    const std::string base = data_dir.string();
    const std::string cache = (data_dir / "cache").string();
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                    base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  }
  auto* context = WEBKIT_WEB_CONTEXT(
      data != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure,
                         nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  if (data != nullptr) g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  return context;
}

// The GL driver, loaded ahead on a thread of its own while the web context and the view are made.
// WebKit opens an EGL display on the UI thread when it starts the web process (even with the page
// drawn on the CPU: it tells the web process what the display offers), and loading the driver
// there (Mesa's software rasteriser pulls in LLVM) held webkit_web_view_load_uri for ~200 ms of
// the way to the first paint. Loaded meanwhile, it is in the process when WebKit asks for it; the
// display opened here (a connection of its own, not GDK's) is closed again. It starts once GTK
// has opened its display: a connection opened at the same moment as GDK's made GDK's fail now and
// then (4 starts in 15 on two busy cores). Nothing fails without it: where there is no EGL the
// thread just ends.
class GlDriverWarmup {
 public:
  GlDriverWarmup() : thread_(load) {}
  ~GlDriverWarmup() { wait(); }
  GlDriverWarmup(const GlDriverWarmup&) = delete;
  GlDriverWarmup& operator=(const GlDriverWarmup&) = delete;
  // Before WebKit's own use of EGL: the two never run at once.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void load() {
    void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (egl == nullptr) return;
    using GetDisplay = void* (*)(void*);
    using Initialize = unsigned (*)(void*, int*, int*);
    using Terminate = unsigned (*)(void*);
    const auto get_display = reinterpret_cast<GetDisplay>(dlsym(egl, "eglGetDisplay"));
    const auto initialize = reinterpret_cast<Initialize>(dlsym(egl, "eglInitialize"));
    const auto terminate = reinterpret_cast<Terminate>(dlsym(egl, "eglTerminate"));
    if (get_display == nullptr || initialize == nullptr || terminate == nullptr) return;
    void* display = get_display(nullptr);  // EGL_DEFAULT_DISPLAY
    int major = 0;
    int minor = 0;
    if (display != nullptr && initialize(display, &major, &minor) != 0) terminate(display);
    // The library stays loaded (no dlclose): WebKit's EGL is this one.
  }
  std::thread thread_;
};

class GtkShell : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)) {}
  ~GtkShell() override { remove_icon_file(); }
  // The tray icon's file goes with the loop (the shell itself lives until the process ends).
  void remove_icon_file() {
    if (!icon_file_) return;
    std::error_code ignored;
    std::filesystem::remove(*icon_file_, ignored);
    icon_file_.reset();
  }

  // The web process takes the longest of the start-up (it loads WebKit, the GL driver and the
  // fonts before it asks for the page), so it is started as soon as GTK is up: before the window,
  // and before the program sets up its commands. Nothing the page sends is taken before run()'s
  // loop, which has the handlers by then. The load waits for the GL driver's warm-up.
  void start_page(GlDriverWarmup& gl_driver);

  int run(Handlers handlers) override;
  bool request_exit(int code) override;
  void post_to_ui(std::function<void()> fn) override { run_on_ui(std::move(fn)); }

  bool has_window(std::string_view label) override { return window_ != nullptr && label == options_.window.label; }
  Status hide_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  Status show_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Status unminimize_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Status minimize_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_window_iconify(w); });
  }
  Status focus_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_window_present(w); });
  }

  Status create_tray(TrayConfig config) override;
  bool has_tray_host() override { return tray_host_; }

  Result<std::optional<std::filesystem::path>> pick_folder_blocking() override;
  Status open_url(std::string_view url) override { return open_with_desktop_handler(std::string(url)); }
  Status open_path(const std::filesystem::path& path) override { return open_with_desktop_handler(path.string()); }
  Result<std::filesystem::path> app_data_dir() override { return platform::user_data_dir(); }

  void emit_to_all(std::string_view event, const std::string& payload_json) override;

 private:
  template <class F>
  Status with_window(std::string_view label, F&& f) {
    if (!has_window(label)) return fail(fmt::format("There is no window \"{}\".", label));
    f(window_);
    return {};
  }

  // The window in the order it is put together: the web context with the app's scheme, the
  // page's content manager with the bridge, the view and the page's load, which starts the web
  // process (start_page above); then, while that process starts, the frame and the view in it.
  WebKitWebContext* new_web_context();
  WebKitUserContentManager* new_content_manager();
  void create_view(WebKitWebContext* context, WebKitUserContentManager* content);
  void build_window();
  void style_window();
  void place_view();
  void add_resize_grips(GtkOverlay* overlay);

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_page_operation(PageOp op, const json::Value& args, std::shared_ptr<PendingReply> pending);
  Status window_operation(PageOp op);
  void hide_tooltip();
  void show_message(const std::string& message);
  void ask(bool yes_no, const std::string& message, std::shared_ptr<PendingReply> pending);
  void choose_file(bool save, bool folder, std::shared_ptr<PendingReply> pending);
  void serve(WebKitURISchemeRequest* request);
  gboolean on_delete();
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

  GtkShellOptions options_;
  Handlers handlers_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // The tray icon's file, removed with the shell.
  std::optional<std::filesystem::path> icon_file_;
  TrayConfig tray_;
  bool tray_host_ = false;
  // The page's tooltip was put away (hide_tooltip) and waits for the pointer to move.
  bool tooltip_hidden_ = false;
  bool loop_running_ = false;
  int exit_code_ = 0;
  std::atomic<bool> exiting_{false};
};

int GtkShell::run(Handlers handlers) {
  handlers_ = std::move(handlers);
  build_window();
  tray_host_ = has_tray_host_on_bus();
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);

  if (!run_setup(handlers_)) return 101;
  if (!exiting_.load()) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  run_exit_events(handlers_, exit_code_);
  remove_icon_file();
  return exit_code_;
}

bool GtkShell::request_exit(int code) {
  if (exiting_.exchange(true)) return true;
  run_on_ui([this, code] {
    exit_code_ = code;
    // The loop ends a moment later, so that answers already given (the quit command's own among
    // them) still reach the page.
    g_timeout_add(
        150,
        [](gpointer self) -> gboolean {
          if (static_cast<GtkShell*>(self)->loop_running_) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        this);
  });
  return true;
}

void GtkShell::start_page(GlDriverWarmup& gl_driver) {
  WebKitWebContext* context = new_web_context();
  WebKitUserContentManager* content = new_content_manager();
  create_view(context, content);
  g_object_unref(content);
  g_object_unref(context);
  // The load starts the web process, and with it WebKit's own use of EGL: the driver's load
  // runs alongside the context and the view, not alongside that.
  gl_driver.wait();
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "index.html").c_str());
}

void GtkShell::build_window() {
  style_window();
  place_view();
}

// The frameless top-level window: title, sizes, background and icons.
void GtkShell::style_window() {
  const WindowOptions& w = options_.window;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window_, w.decorations ? TRUE : FALSE);
  gtk_widget_set_name(GTK_WIDGET(window_), "quarvo-main");

  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("#quarvo-main {{ background-color: {}; }}", w.background);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GList* icons = nullptr;
  for (const auto& png : options_.icon_pngs) {
    if (GdkPixbuf* pb = pixbuf_from_png(png)) icons = g_list_append(icons, pb);
  }
  if (icons != nullptr) {
    gtk_window_set_icon_list(window_, icons);
    g_list_free_full(icons, g_object_unref);
  }
}

// The web context (see new_small_web_context), the application's scheme served from memory and
// trusted like https, and the automation hook for the tests.
WebKitWebContext* GtkShell::new_web_context() {
  WebKitWebContext* context = new_small_web_context(options_.web_data_dir);
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Quarvo");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                          return static_cast<GtkShell*>(s)->view_;
                                        }),
                                        self);
                     }),
                     this);
  }
  return context;
}

// The bridge script in the top frame of the app's own pages, and the message handler that
// answers the page's calls.
WebKitUserContentManager* GtkShell::new_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"quarvo://*/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quarvo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->handle_message(value, reply);
                     return TRUE;
                   }),
                   this);
  return content;
}

// The view with its settings, background, navigation policy and no context menu of its own.
void GtkShell::create_view(WebKitWebContext* context, WebKitUserContentManager* content) {
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  trim_web_settings(settings);
  GdkRGBA bg;
  if (gdk_rgba_parse(&bg, options_.window.background.c_str())) webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkShell*>(self)->on_decide_policy(d, t);
                   }),
                   this);
  // A tooltip put away for a dialog comes back with the pointer's next move: WebKit has told
  // the view what is under it by the time GTK asks.
  g_signal_connect(view_, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget* view, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (shell->tooltip_hidden_) {
                       shell->tooltip_hidden_ = false;
                       gtk_widget_set_has_tooltip(view, TRUE);
                     }
                     return FALSE;
                   }),
                   this);
  // The page's own context menu, not the browser's.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                  -> gboolean { return TRUE; }),
                   nullptr);
}

// The view in the window under the resize grips, and the window's close and destroy handlers.
void GtkShell::place_view() {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  add_resize_grips(GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(window_), overlay);

  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<GtkShell*>(self)->on_delete();
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                     // The last window closed: the application exits with code 0.
                     shell->request_exit(0);
                   }),
                   this);
}

// Thin input-only strips along the edges and corners of the frameless window start a resize.
void GtkShell::add_resize_grips(GtkOverlay* overlay) {
  struct Grip {
    GdkWindowEdge edge;
    GtkAlign halign, valign;
    int width, height;
    const char* cursor;
  };
  constexpr int kEdge = 5;
  constexpr int kCorner = 12;
  const Grip grips[] = {
      {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kEdge, "n-resize"},
      {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kEdge, "s-resize"},
      {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, kEdge, -1, "w-resize"},
      {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, kEdge, -1, "e-resize"},
      {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, kCorner, kCorner, "nw-resize"},
      {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, kCorner, kCorner, "ne-resize"},
      {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, kCorner, kCorner, "sw-resize"},
      {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, kCorner, kCorner, "se-resize"},
  };
  for (const auto& g : grips) {
    GtkWidget* box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_widget_set_halign(box, g.halign);
    gtk_widget_set_valign(box, g.valign);
    gtk_widget_set_size_request(box, g.width, g.height);
    g_object_set_data(G_OBJECT(box), "edge", GINT_TO_POINTER(g.edge));
    g_object_set_data(G_OBJECT(box), "cursor", const_cast<char*>(g.cursor));
    g_signal_connect(box, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       GdkWindow* win = gtk_widget_get_window(w);
                       const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "cursor"));
                       GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(win), name);
                       if (c != nullptr) {
                         gdk_window_set_cursor(win, c);
                         g_object_unref(c);
                       }
                     }),
                     nullptr);
    g_signal_connect(box, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (e->button != 1 || shell->window_ == nullptr) return FALSE;
                       if (gtk_window_is_maximized(shell->window_)) return FALSE;
                       const auto edge = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "edge")));
                       gtk_window_begin_resize_drag(shell->window_, edge, static_cast<gint>(e->button),
                                                    static_cast<gint>(e->x_root), static_cast<gint>(e->y_root),
                                                    e->time);
                       return TRUE;
                     }),
                     this);
    gtk_overlay_add_overlay(overlay, box);
    gtk_overlay_set_overlay_pass_through(overlay, box, FALSE);
  }
}

gboolean GtkShell::on_delete() {
  WindowEvent event{options_.window.label, WindowEventKind::CloseRequested, false};
  if (handlers_.on_window_event) handlers_.on_window_event(event);
  return event.close_vetoed ? TRUE : FALSE;
}

gboolean GtkShell::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // Frames of the page's own origin (and blank ones, which inherit it) may load; nothing else
  // ever loads in the window, so no frame of another origin can reach the bridge.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (uri.starts_with(kOrigin) || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link to the outside goes to the system's handler when its scheme may be opened.
  const auto nav = webkit_navigation_action_get_navigation_type(action);
  if ((type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || nav == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) &&
      webkit_navigation_action_is_user_gesture(action) && check_open_url(uri)) {
    (void)open_with_desktop_handler(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = options_.assets ? options_.assets(path != nullptr ? path : "/")
                                : Result<AssetResponse>(fail("no assets"));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(served->bytes));
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void GtkShell::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Calls are taken only from the page of the application's own origin.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (uri == nullptr || !std::string_view(uri).starts_with(kOrigin)) {
    pending->send(envelope_err("Commands are only taken from Quarvo's own page."));
    return;
  }
  // The message is measured in the page's engine before anything is copied out of it: one over
  // the limit is refused without being held here.
  JSCContext* context = jsc_value_get_context(value);
  size_t total = 0;
  std::string cmd;
  if (JSCValue* c = jsc_value_object_get_property(value, "cmd")) {
    if (jsc_value_is_string(c)) {
      total += utf8_length_in_page(context, c, kMaxMessageBytes);
      if (total <= kMaxMessageBytes) {
        char* text = jsc_value_to_string(c);
        cmd = text;
        g_free(text);
      }
    }
    g_object_unref(c);
  }
  std::variant<json::Value, RawBody> payload = json::Value();
  if (JSCValue* a = jsc_value_object_get_property(value, "args"); a != nullptr && total <= kMaxMessageBytes) {
    if (jsc_value_is_typed_array(a) || jsc_value_is_array_buffer(a)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(jsc_value_is_typed_array(a)
                                                      ? jsc_value_typed_array_get_data(a, &size)
                                                      : jsc_value_array_buffer_get_data(a, &size));
      total += size;
      if (total <= kMaxMessageBytes) payload = RawBody{std::string(data != nullptr ? data : "", size)};
    } else if (!jsc_value_is_undefined(a)) {
      JSCValue* json_text = json_text_in_page(context, a);
      if (jsc_value_is_string(json_text)) {
        total += utf8_length_in_page(context, json_text, kMaxMessageBytes - total);
        if (total <= kMaxMessageBytes) {
          char* text = jsc_value_to_string(json_text);
          if (auto parsed = json::parse(text)) payload = std::move(*parsed);
          g_free(text);
        }
      }
      g_object_unref(json_text);
    }
    g_object_unref(a);
  } else if (a != nullptr) {
    g_object_unref(a);
  }
  if (total > kMaxMessageBytes) {
    pending->send(envelope_err(kTooLarge));
    return;
  }
  if (cmd.starts_with("shell:")) {
    auto op = page_operation(cmd);
    if (!op) {
      pending->send(envelope_err(op.error()));
      return;
    }
    const json::Value* args = std::get_if<json::Value>(&payload);
    handle_page_operation(*op, args != nullptr ? *args : json::Value(), std::move(pending));
    return;
  }
  auto responder = std::make_shared<ReplyResponder>(pending);
  InvokeMessage message{cmd, std::move(payload), responder};
  if (!handlers_.invoke || !handlers_.invoke(std::move(message))) {
    responder->reject(fmt::format("Command {} not found", cmd));
  }
}

void GtkShell::handle_page_operation(PageOp op, const json::Value& args,
                                     std::shared_ptr<PendingReply> pending) {
  const auto text_arg = [&](std::string_view key) -> std::string {
    const json::Value* v = args.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  const auto done = [&](const Status& s) {
    pending->send(s ? envelope_ok("null") : envelope_err(s.error()));
  };
  switch (op) {
    case PageOp::WindowMinimize:
    case PageOp::WindowToggleMaximize:
    case PageOp::WindowClose:
    case PageOp::WindowStartDragging:
      return done(window_operation(op));
    case PageOp::WindowIsMaximized:
      pending->send(envelope_ok(window_ != nullptr && gtk_window_is_maximized(window_) ? "true" : "false"));
      return;
    case PageOp::WindowHideTooltip:
      hide_tooltip();
      return done({});
    case PageOp::OpenUrl: {
      const std::string url = text_arg("url");
      if (auto allowed = check_open_url(url); !allowed) return done(allowed);
      return done(open_with_desktop_handler(url));
    }
    case PageOp::RevealItem:
      return done(reveal_item(text_arg("path"),
                              {show_in_file_manager, [](const std::filesystem::path& folder) {
                                 return launch_desktop_handler(folder.string());
                               }}));
    case PageOp::DialogMessage:
      show_message(text_arg("message"));
      return done({});  // answered at once; the dialog stays until the user closes it
    case PageOp::DialogAsk:
    case PageOp::DialogConfirm:
      return ask(op == PageOp::DialogAsk, text_arg("message"), std::move(pending));
    case PageOp::DialogOpen:
    case PageOp::DialogSave: {
      const bool save = op == PageOp::DialogSave;
      const json::Value* dir = args.find("directory");
      const bool folder = !save && dir != nullptr && dir->is_bool() && dir->as_bool();
      return choose_file(save, folder, std::move(pending));
    }
  }
}

// A dialog opened: the tooltip of what opened it goes. GTK puts a tooltip away at a press or a
// key, but a click that reaches the page another way (an assistive technology's, an automated
// one) leaves it over the dialog, as WebKit asks for another one only when the pointer moves.
void GtkShell::hide_tooltip() {
  if (view_ == nullptr) return;
  gtk_widget_set_has_tooltip(GTK_WIDGET(view_), FALSE);
  gtk_widget_trigger_tooltip_query(GTK_WIDGET(view_));
  tooltip_hidden_ = true;
}

// Minimise, maximise or restore, close (through the close handler, as the window manager's
// button does) and move-drag; nothing happens once the window is gone.
Status GtkShell::window_operation(PageOp op) {
  if (window_ == nullptr) return {};
  switch (op) {
    case PageOp::WindowMinimize:
      gtk_window_iconify(window_);
      break;
    case PageOp::WindowToggleMaximize:
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
      break;
    case PageOp::WindowClose:
      gtk_window_close(window_);
      break;
    case PageOp::WindowStartDragging: {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
      break;
    }
    default:
      break;
  }
  return {};
}

void GtkShell::show_message(const std::string& message) {
  GtkWidget* d = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                        GTK_BUTTONS_OK, "%s", message.c_str());
  g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(d);
}

// A modal question; the page's answer is true for Yes or OK.
void GtkShell::ask(bool yes_no, const std::string& message, std::shared_ptr<PendingReply> pending) {
  GtkWidget* d = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                        yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
  connect_owned<void(GtkDialog*, gint)>(d, "response", [pending = std::move(pending)](GtkDialog* dialog, gint response) {
    const bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    pending->send(envelope_ok(yes ? "true" : "false"));
    gtk_widget_destroy(GTK_WIDGET(dialog));
  });
  gtk_widget_show(d);
}

// The system's file chooser; the page's answer is the chosen path, or null.
void GtkShell::choose_file(bool save, bool folder, std::shared_ptr<PendingReply> pending) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, window_,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : (folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
      nullptr, nullptr);
  connect_owned<void(GtkNativeDialog*, gint)>(
      chooser, "response", [pending = std::move(pending)](GtkNativeDialog* dialog, gint response) {
        std::string answer = "null";
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            answer = json::quote(file);
            g_free(file);
          }
        }
        pending->send(envelope_ok(answer));
        g_object_unref(dialog);
      });
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Status GtkShell::create_tray(TrayConfig config) {
  tray_ = std::move(config);
  // The tray host needs the icon as a file.
  std::string icon_path;
  if (!options_.icon_pngs.empty()) {
    auto written = write_tray_icon(options_.icon_pngs.back(), platform::user_runtime_dir(), core::data_root());
    if (written) {
      icon_file_ = *written;
      icon_path = written->string();
    } else {
      fmt::print(stderr, "[quarvo] {}\n", written.error());
      std::fflush(stderr);
    }
  }
  indicator_ = app_indicator_new(fmt::format("quarvo-{}", tray_.id).c_str(),
                                 icon_path.empty() ? "application-x-executable" : icon_path.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator_ == nullptr) return fail("The tray icon couldn't be created.");
  app_indicator_set_title(indicator_, tray_.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray_.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(entry), "id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "id"));
                       if (shell->tray_.on_menu_event && id != nullptr) shell->tray_.on_menu_event(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Result<std::optional<std::filesystem::path>> GtkShell::pick_folder_blocking() {
  auto promise = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto future = promise->get_future();
  run_on_ui([promise] {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    connect_owned<void(GtkNativeDialog*, gint)>(
        chooser, "response", [promise](GtkNativeDialog* dialog, gint response) {
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              chosen = std::filesystem::path(file);
              g_free(file);
            }
          }
          promise->set_value(std::move(chosen));
          g_object_unref(dialog);
        });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("The folder dialog closed without an answer.");
  }
}

void GtkShell::emit_to_all(std::string_view event, const std::string& payload_json) {
  std::string script = fmt::format("window.__QUARVO__ && window.__QUARVO__.dispatch({}, {});",
                                   json::quote(event), payload_json);
  run_on_ui([this, script = std::move(script)] {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace

Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options) {
  // The window draws nothing with OpenGL itself (the page draws without a GPU context), so GDK
  // need not load and probe the GL driver while it opens the display. A value the user set wins.
  g_setenv("GDK_GL", "disable", FALSE);
  // Nor does the page need WebKit's DMA-BUF renderer, which hands the page's frames to the window
  // as GPU buffers: with it, this process opens an EGL display (loading the GL driver) while the
  // web context is made, before the web process can start, and the web process prepares for GPU
  // buffers before it asks for the page, which then comes much later. Without it the frames,
  // drawn on the CPU anyway, come in shared memory. A value the user set wins here too.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("there is no display to open the window on (start Quarvo with --ipc-stdio to run without one)");
  }
  GlDriverWarmup gl_driver;
  auto shell = std::make_unique<GtkShell>(std::move(options));
  shell->start_page(gl_driver);
  return std::unique_ptr<Shell>(std::move(shell));
}

bool show_start_failure(const std::string& title, const std::string& sentence) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             sentence.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Lets the window go from the screen before the program ends.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace quarvo::shell
