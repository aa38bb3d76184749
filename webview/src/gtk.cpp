// The shell on GTK 3 and WebKitGTK 4.1, with the tray icon as a StatusNotifierItem.
//
// Assets are served on our own scheme (host "localhost", registered secure), brotli-decoded per
// request, with the content security policy as a response header. IPC is one script message
// handler with reply; the page's API object is injected into the top frame only, and a call is
// taken only while its view shows a page of our own scheme.
#include "webview/gtk.hpp"

#include <brotli/decode.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "status_notifier.hpp"
#include "webview/desktop_files.hpp"

namespace webview::gtk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScheme = "corvane";
constexpr std::string_view kHandler = "corvane";
constexpr std::string_view kOrigin = "corvane://localhost/";

// The global API object of our pages: __CORVANE__.invoke(command, args) resolves with the
// command's value or rejects with its error text, exactly as the program answered.
constexpr const char* kApiScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.corvane;
  if (!channel) return;
  const invoke = (command, args) =>
    channel.postMessage(JSON.stringify({ command: String(command), args: args ?? {} }))
      .then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
  Object.defineProperty(window, "__CORVANE__", {
    value: Object.freeze({ invoke }), enumerable: false, configurable: false, writable: false,
  });
})();)JS";

base::Result<std::string> brotli_decode(std::string_view compressed) {
  std::string out;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return base::fail("brotli: no memory");
  std::size_t in_left = compressed.size();
  const auto* in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buf[16384];
    std::size_t out_left = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - out_left);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return base::fail("brotli: corrupt asset");
  return out;
}

class GtkShell;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkShell& shell, WindowOptions options)
      : shell_(shell), options_(std::move(options)) {}

  const std::string& label() const override { return options_.label; }
  base::Result<void> show() override;
  base::Result<void> hide() override;
  base::Result<void> set_focus() override;
  base::Result<void> set_size(std::uint32_t width, std::uint32_t height) override;
  base::Result<void> set_position(std::int32_t x, std::int32_t y) override;
  base::Result<bool> is_visible() const override { return visible_.load(); }
  base::Result<bool> is_focused() const override { return focused_.load(); }
  base::Result<bool> is_always_on_top() const override { return options_.always_on_top; }
  base::Result<std::optional<Monitor>> current_monitor() const override;

  void build(WebKitWebContext* context);
  const WindowOptions& options() const { return options_; }
  WebKitWebView* view() const { return view_; }

 private:
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_visibility(GtkWidget* widget, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  void deliver(WindowEvent event) {
    if (options_.on_event) options_.on_event(event);
  }
  int scale() const;

  GtkShell& shell_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Kept by the main thread so any thread can ask without waiting for it.
  std::atomic<bool> visible_{false};
  std::atomic<bool> focused_{false};
};

class GtkTray final : public Tray {
 public:
  GtkTray(GtkShell& shell, TrayOptions options) : shell_(shell), options_(std::move(options)) {}
  base::Result<void> build(const fs::path& icon_folder);
  std::vector<MenuItem> menu() const override { return options_.menu; }
  void activate(std::string_view item) override;

 private:
  GtkShell& shell_;
  TrayOptions options_;
  std::unique_ptr<StatusNotifier> item_;
};

class GtkShell final : public Shell {
 public:
  GtkShell(Context context, desktop_files::InstanceSocket instance)
      : context_(std::move(context)),
        instance_(std::move(instance)),
        main_thread_(std::this_thread::get_id()) {}
  ~GtkShell() override {
    if (instance_source_ != 0) g_source_remove(instance_source_);
    for (guint s : signal_sources_) g_source_remove(s);
    std::error_code ec;
    if (!icon_folder_.empty()) fs::remove_all(icon_folder_, ec);
  }

  base::Result<void> init();

  base::Result<std::shared_ptr<Window>> create_window(WindowOptions options) override {
    auto w = std::make_shared<GtkWindowImpl>(*this, std::move(options));
    w->build(web_context_);
    std::lock_guard lk(mutex_);
    windows_[w->label()] = w;
    return std::shared_ptr<Window>(w);
  }
  base::Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) override {
    auto t = std::make_shared<GtkTray>(*this, std::move(options));
    if (auto r = t->build(icon_folder_); !r) return std::unexpected(r.error());
    tray_ = t;
    return std::shared_ptr<Tray>(t);
  }
  base::Result<std::optional<Monitor>> monitor_from_point(double x, double y) const override;
  void on_command(std::function<bool(const Call&, Reply)> handler) override {
    command_ = std::move(handler);
  }
  void on_second_launch(
      std::function<void(std::vector<std::string>, std::string)> handler) override {
    second_launch_ = std::move(handler);
  }
  void on_exit_requested(std::function<bool(int)> handler) override {
    exit_requested_ = std::move(handler);
  }
  int run() override {
    if (!quit_) gtk_main();
    return exit_code_;
  }

  std::shared_ptr<Window> window(std::string_view label) const override {
    std::lock_guard lk(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  void post(std::function<void()> fn) override {
    if (on_main_thread()) {
      fn();
      return;
    }
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  void request_exit(int code) override {
    // Always through the loop, so a handler that requests an exit is not re-entered.
    auto* boxed = new std::pair<GtkShell*, int>(this, code);
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<GtkShell*, int>*>(data);
          p->first->exit_now(p->second);
          delete p;
          return G_SOURCE_REMOVE;
        },
        boxed);
  }
  base::Result<void> open(std::string_view target) override;
  base::Result<void> enable_login_item() override {
    const fs::path home = BASE_TRY(desktop_files::config_home());
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail("cannot find the program: " + ec.message());
    const desktop_files::Entry entry{.name = context_.product_name,
                                     .program = program,
                                     .arguments = {"--autostart"},
                                     .icon = bundle_png(program),
                                     .comment = context_.description,
                                     .wm_class = context_.product_name,
                                     .package = context_.package_name,
                                     .version = context_.version};
    return desktop_files::enable_autostart(desktop_files::autostart_file(home, context_.app_id),
                                           desktop_files::autostart_entry(entry));
  }
  base::Result<void> disable_login_item() override {
    const fs::path home = BASE_TRY(desktop_files::config_home());
    return desktop_files::disable_autostart(desktop_files::autostart_file(home, context_.app_id));
  }
  base::Result<bool> login_item_enabled() const override {
    const fs::path home = BASE_TRY(desktop_files::config_home());
    return desktop_files::autostart_enabled(desktop_files::autostart_file(home, context_.app_id));
  }
  base::Result<fs::path> config_dir() const override {
    return desktop_files::config_dir(context_.app_id);
  }
  std::string_view app_scheme() const override { return kScheme; }

  // The first PNG of the bundle's icons that lies beside the program.
  std::optional<fs::path> bundle_png(const fs::path& program) const {
    for (const std::string& icon : context_.bundle_icons) {
      const fs::path file = program.parent_path() / icon;
      std::error_code ec;
      if (file.extension() == ".png" && fs::is_regular_file(file, ec)) return file;
    }
    return std::nullopt;
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void dispatch(Call call, Reply reply) {
    if (!command_ || !command_(call, reply)) {
      reply(base::fail("unknown command " + call.command));
    }
  }

 private:
  void exit_now(int code) {
    if (exit_requested_ && exit_requested_(code)) return;
    exit_code_ = code;
    if (!quit_) {
      quit_ = true;
      if (gtk_main_level() > 0) gtk_main_quit();
    }
  }
  void set_window_icon() {
    const Image& icon = context_.window_icon;
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
      return;
    }
    // The pixels are the program's own constants: the picture borrows them.
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* picture = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height), int(icon.width) * 4);
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(picture);
    g_object_unref(picture);
  }
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_instance(gint fd, GIOCondition, gpointer self);
  static gboolean on_signal(gpointer self) {
    static_cast<GtkShell*>(self)->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  Context context_;
  desktop_files::InstanceSocket instance_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  fs::path icon_folder_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;
  std::shared_ptr<GtkTray> tray_;
  std::function<bool(const Call&, Reply)> command_;
  std::function<void(std::vector<std::string>, std::string)> second_launch_;
  std::function<bool(int)> exit_requested_;
  guint instance_source_ = 0;
  std::vector<guint> signal_sources_;
  int exit_code_ = 0;
  bool quit_ = false;
};

// ---------------------------------------------------------------- shell

base::Result<void> GtkShell::init() {
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), &serve, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  set_window_icon();
  instance_source_ = g_unix_fd_add(instance_.fd(), G_IO_IN, &on_instance, this);
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, &on_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGINT, &on_signal, this));
  // The tray image goes to a private folder of ours, where the indicator looks it up by name.
  const char* runtime_dir = g_get_user_runtime_dir();
  icon_folder_ = fs::path(runtime_dir) / (context_.app_id + "-" + std::to_string(::getpid()));
  // This is the only instance (it holds the instance socket): the folders of killed ones go.
  desktop_files::remove_stale_instance_folders(runtime_dir, context_.app_id, icon_folder_);
  return {};
}

void GtkShell::serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::string host = parsed != nullptr && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = nullptr;
  if (host == "localhost") {
    for (const Asset& a : self->context_.assets) {
      if (a.path == path) asset = &a;
    }
  }
  base::Result<std::string> body =
      asset != nullptr ? brotli_decode(asset->brotli) : base::fail("not found");
  if (!body) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", body.error().text().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes_owner = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      bytes_owner->data(), bytes_owner->size(),
      [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_owner);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", self->context_.csp.c_str());
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_instance(gint, GIOCondition, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  while (auto launch = self->instance_.accept()) {
    if (self->second_launch_) self->second_launch_(std::move(launch->args), std::move(launch->cwd));
  }
  return G_SOURCE_CONTINUE;
}

base::Result<std::optional<Monitor>> GtkShell::monitor_from_point(double x, double y) const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return base::fail("no display");
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(m, &geometry);
    const int scale = gdk_monitor_get_scale_factor(m);
    const double left = double(geometry.x) * scale;
    const double top = double(geometry.y) * scale;
    // Edges count as inside: the panel's anchor is the work area's right edge.
    if (x >= left && x <= left + double(geometry.width) * scale && y >= top &&
        y <= top + double(geometry.height) * scale) {
      GdkRectangle work;
      gdk_monitor_get_workarea(m, &work);
      return Monitor{.x = work.x * scale,
                     .y = work.y * scale,
                     .width = static_cast<std::uint32_t>(work.width * scale),
                     .height = static_cast<std::uint32_t>(work.height * scale),
                     .scale = double(scale)};
    }
  }
  return std::optional<Monitor>();
}

base::Result<void> GtkShell::open(std::string_view target) {
  std::string uri(target);
  if (!uri.empty() && uri.front() == '/') {
    gchar* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
    if (file_uri == nullptr) return base::fail("cannot open " + uri + ": not a path");
    uri = file_uri;
    g_free(file_uri);
  }
  GError* error = nullptr;
  // GIO's default handler for the address; no handler or a failed launch is the error.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string why = error != nullptr ? error->message : "no handler";
    if (error != nullptr) g_error_free(error);
    return base::fail("cannot open " + uri + ": " + why);
  }
  return {};
}

// ---------------------------------------------------------------- window

void GtkWindowImpl::build(WebKitWebContext* context) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), int(options_.width), int(options_.height));
  gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), options_.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window_), options_.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(window_), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), options_.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), options_.skip_taskbar);
  if (options_.always_on_top)
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
  if (options_.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* api =
      webkit_user_script_new(kApiScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(api);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kHandler).c_str(), nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvane", G_CALLBACK(on_message),
                   this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_widget_set_size_request(GTK_WIDGET(view_), int(options_.width), int(options_.height));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "show", G_CALLBACK(on_visibility), this);
  g_signal_connect(window_, "hide", G_CALLBACK(on_visibility), this);

  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
  const std::string url = std::string(kOrigin) + options_.page;
  webkit_web_view_load_uri(view_, url.c_str());
  if (options_.visible) gtk_widget_show(window_);
}

int GtkWindowImpl::scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

base::Result<void> GtkWindowImpl::show() {
  shell_.post([this] { gtk_widget_show(window_); });
  return {};
}
base::Result<void> GtkWindowImpl::hide() {
  shell_.post([this] { gtk_widget_hide(window_); });
  return {};
}
base::Result<void> GtkWindowImpl::set_focus() {
  shell_.post([this] { gtk_window_present(GTK_WINDOW(window_)); });
  return {};
}
base::Result<void> GtkWindowImpl::set_size(std::uint32_t width, std::uint32_t height) {
  shell_.post([this, width, height] {
    const int s = scale();
    const int w = std::max(1, int(width / std::uint32_t(s)));
    const int h = std::max(1, int(height / std::uint32_t(s)));
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
  });
  return {};
}
base::Result<void> GtkWindowImpl::set_position(std::int32_t x, std::int32_t y) {
  shell_.post([this, x, y] {
    const int s = scale();
    gtk_window_move(GTK_WINDOW(window_), x / s, y / s);
  });
  return {};
}

base::Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() const {
  if (!shell_.on_main_thread()) return base::fail("monitor questions are for the main thread");
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkDisplay* display = gdk_display_get_default();
  if (gdk == nullptr || display == nullptr) return std::optional<Monitor>();
  GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk);
  if (m == nullptr) return std::optional<Monitor>();
  GdkRectangle work;
  gdk_monitor_get_workarea(m, &work);
  const int s = gdk_monitor_get_scale_factor(m);
  return Monitor{.x = work.x * s,
                 .y = work.y * s,
                 .width = static_cast<std::uint32_t>(work.width * s),
                 .height = static_cast<std::uint32_t>(work.height * s),
                 .scale = double(s)};
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  self->focused_ = true;
  self->deliver(WindowEvent::FocusGained);
  return FALSE;
}
gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  self->focused_ = false;
  self->deliver(WindowEvent::FocusLost);
  return FALSE;
}
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  static_cast<GtkWindowImpl*>(self_ptr)->deliver(WindowEvent::CloseRequested);
  return TRUE;  // windows are never destroyed while the program runs
}
void GtkWindowImpl::on_visibility(GtkWidget* widget, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  self->visible_ = gtk_widget_get_visible(widget);
  if (!self->visible_) self->focused_ = false;
}

namespace {
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  std::string s(url.substr(0, colon));
  for (char& c : s) c = char(g_ascii_tolower(c));
  return s;
}
bool external_scheme(std::string_view url) {
  const std::string s = scheme_of(url);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}
}  // namespace

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool modified_click = webkit_navigation_action_get_mouse_button(action) == 1 &&
                              (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  // New windows and Ctrl/Shift clicks on web, mail and phone links go to the system's handler;
  // every other new window is refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || modified_click) {
    if (external_scheme(url)) (void)self->shell_.open(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (self->options_.navigation && !self->options_.navigation(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  GtkShell& shell = self->shell_;
  // Answered once, on the main thread, whichever thread the command finishes on.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply answer = [&shell, js, reply, answered](base::Result<nlohmann::ordered_json> result) {
    if (answered->exchange(true)) return;
    nlohmann::ordered_json envelope;
    envelope["ok"] = result.has_value();
    if (result) {
      envelope["value"] = std::move(*result);
    } else {
      envelope["error"] = result.error().text();
    }
    std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    shell.post([js, reply, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  Call call;
  call.window = self->options_.label;
  const char* uri = webkit_web_view_get_uri(self->view_);
  call.url = uri != nullptr ? uri : "";
  // Frames are refused by the page's policy, and the API object lives in the top frame only.
  call.top_frame = true;
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  const auto j = text != nullptr ? base::json::parse_nlohmann(text).value_or(nlohmann::json())
                                 : nlohmann::json();
  g_free(text);
  if (!j.is_object() || !j.contains("command") || !j["command"].is_string()) {
    answer(base::fail("invalid call"));
    return TRUE;
  }
  call.command = j["command"].get<std::string>();
  if (j.contains("args")) call.args = j["args"];
  self->shell_.dispatch(std::move(call), std::move(answer));
  return TRUE;
}

// ---------------------------------------------------------------- tray

base::Result<void> GtkTray::build(const fs::path& icon_folder) {
  std::error_code ec;
  fs::create_directories(icon_folder, ec);
  fs::permissions(icon_folder, fs::perms::owner_all, ec);
  const std::string icon_name = options_.id + "-tray";
  {
    std::ofstream out(icon_folder / (icon_name + ".png"), std::ios::binary | std::ios::trunc);
    out.write(options_.icon_png.data(), std::streamsize(options_.icon_png.size()));
    if (!out) return base::fail("cannot write the tray image");
  }
  auto pixmap = icon_pixmap(options_.icon_png);
  if (!pixmap) return base::fail("cannot read the tray image: " + pixmap.error().text());
  // The menu's "activate" is delivered on the main thread like every other tray handler.
  auto started = StatusNotifier::start(StatusNotifierOptions{
      .id = options_.id,
      .title = options_.tooltip,
      .icon_name = icon_name,
      .icon_theme_path = icon_folder.string(),
      .pixmap = std::move(*pixmap),
      .menu = options_.menu,
      .item_is_menu = options_.menu_on_left_click,
      .on_menu =
          [this](std::string_view item) {
            if (options_.on_menu) options_.on_menu(item);
          },
      .on_event =
          [this](const TrayEvent& event) {
            if (options_.on_event) options_.on_event(event);
          },
  });
  if (!started) {
    // Without a session bus no desktop can show a tray icon; the panel still works.
    std::fprintf(stderr, "no tray icon: %s\n", started.error().text().c_str());
    return {};
  }
  item_ = std::move(*started);
  return {};
}

void GtkTray::activate(std::string_view item) {
  std::string id(item);
  shell_.post([this, id] {
    for (const MenuItem& m : options_.menu) {
      if (m.id == id && m.enabled && options_.on_menu) options_.on_menu(id);
    }
  });
}

}  // namespace

base::Result<Launch> start(Context context, std::vector<std::string> args) {
  const fs::path socket = BASE_TRY(desktop_files::instance_socket_path(context.app_id));
  std::error_code ec;
  desktop_files::SecondLaunch launch{.args = std::move(args), .cwd = fs::current_path(ec).string()};
  auto claimed = BASE_TRY(desktop_files::InstanceSocket::claim(socket, launch));
  if (!claimed) return Launch{};
  // Windows carry the package's name and the product's as their instance and class names
  // (WM_CLASS), which desktops match with the login item's StartupWMClass.
  if (!context.package_name.empty()) g_set_prgname(context.package_name.c_str());
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the display");
  gdk_set_program_class(context.product_name.c_str());  // after the start-up, which sets its own
  auto shell = std::make_unique<GtkShell>(std::move(context), std::move(*claimed));
  BASE_TRY(shell->init());
  return Launch{.shell = std::move(shell)};
}

}  // namespace webview::gtk
