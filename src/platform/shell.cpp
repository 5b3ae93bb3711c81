#include "platform/shell.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "core/dirs.h"
#include "core/http.h"
#include "core/services.h"
#include "platform/downloads.h"
#include "platform/open_url.h"

namespace platform {

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost/";
constexpr const char* kHandlerName = "sorvane";

// The page's side of the bridge, injected before any page script runs.
// Invocations travel as {name, args: JSON text, id}; the native side answers
// one string: "1" + the JSON answer, or "0" + the rejection text. An answer
// given at once is the reply's value. One given later, after the message
// handler has returned, comes as the reply's error text behind kLaterMark:
// a value would have to be made in a JavaScript context of WebKit's, which
// does not outlive a slow command, while the text needs none.
constexpr const char* kLaterMark = "sorvane-answer:";
constexpr const char* kBridgeScript = R"js(
(function () {
  "use strict";
  if (location.protocol !== "app:" || window.sorvane) return;
  var channel = window.webkit.messageHandlers.sorvane;
  var listeners = new Map();
  var laterMark = "sorvane-answer:";
  // Ids unique to this page load: only calls with one may be answered later.
  var callPrefix = Math.random().toString(36).slice(2) + Date.now().toString(36) + "-";
  var callCount = 0;

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      if (typeof name !== "string") {
        reject("invalid invocation: the command name must be a string");
        return;
      }
      var text;
      try {
        text = args === undefined ? "{}" : JSON.stringify(args);
      } catch (e) {
        reject("invalid args for command `" + name + "`: the arguments cannot be written as JSON: " +
               String(e && e.message !== undefined ? e.message : e));
        return;
      }
      if (typeof text !== "string") {
        reject("invalid args for command `" + name + "`: the arguments cannot be written as JSON");
        return;
      }
      var call = { name: name, resolve: resolve, reject: reject };
      channel.postMessage({ name: name, args: text, id: callPrefix + (++callCount) }).then(function (reply) {
        answer(call, reply);
      }, function (e) {
        var said = String(e && e.message !== undefined ? e.message : e);
        if (said.lastIndexOf(laterMark, 0) === 0) answer(call, said.slice(laterMark.length));
        else reject(said);
      });
    });
  }

  function answer(call, reply) {
    if (typeof reply !== "string" || (reply.charAt(0) !== "1" && reply.charAt(0) !== "0")) {
      call.reject("the answer of command " + call.name + " is malformed");
    } else if (reply.charAt(0) === "0") {
      call.reject(reply.slice(1));
    } else {
      var value;
      try {
        value = JSON.parse(reply.slice(1));
      } catch (e) {
        call.reject("the answer of command " + call.name + " is not valid JSON");
        return;
      }
      call.resolve(value);
    }
  }

  function listen(event, handler) {
    if (typeof event !== "string") throw new TypeError("listen: the event name must be a string");
    if (typeof handler !== "function") throw new TypeError("listen: the handler must be a function");
    var set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    // Each call is its own subscription, even for a function listening twice.
    var entry = { handler: handler };
    set.add(entry);
    return function unlisten() {
      var current = listeners.get(event);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) listeners.delete(event);
    };
  }

  function dispatch(event, payloadText) {
    var set = listeners.get(event);
    if (!set) return;
    var payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      console.error("sorvane: the payload of event " + event + " is not valid JSON");
      return;
    }
    Array.from(set).forEach(function (entry) {
      try {
        entry.handler({ event: event, payload: payload });
      } catch (e) {
        // One failing handler must not keep the event from the others.
        setTimeout(function () { throw e; });
      }
    });
  }

  Object.defineProperty(window, "sorvane", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: true,
  });
  Object.defineProperty(window, "__sorvaneDispatch", { value: dispatch });
})();
)js";

// Runs fn on the main thread: at once when called there, else queued in call
// order. Off the main thread it always queues: g_main_context_invoke_full
// would run fn on the calling thread whenever it catches the context between
// two iterations of the loop, which WebKit does not allow and which breaks
// the order.
std::atomic<GThread*> main_thread{nullptr};  // set by Shell::create

void on_main(std::function<void()> fn) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    fn();
    return;
  }
  if (g_thread_self() == main_thread.load() && g_main_context_acquire(context)) {
    // Before the loop runs (or between its iterations) on the main thread itself.
    fn();
    g_main_context_release(context);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string valid_utf8(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

// A command name exactly as the page sent it. JavaScript strings may hold a
// NUL or a lone surrogate, which the plain string conversion would cut or
// replace, so the name is read through its JSON form (where both show as
// escapes) and refused with that escaped form.
Result<std::string> command_name(JSCValue* name) {
  gchar* json = jsc_value_to_json(name, 0);
  std::string text = json ? json : "\"\"";
  g_free(json);
  std::string escaped = text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
  std::string decoded;
  try {
    decoded = nlohmann::json::parse(text).get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return fail("Command " + escaped + " not found");
  }
  if (decoded.find('\0') != std::string::npos) return fail("Command " + escaped + " not found");
  return decoded;
}

// One invocation, on the main thread. The message's JavaScript context
// belongs to WebKit, which releases it after a while; holding it past the
// message handler and letting our reference be the last crashed the process
// when a slow command answered. So a value is made in it only while the
// handler runs; a call still running then keeps the reply itself, which
// needs no context, and answers through its error text.
struct Call {
  std::string id;  // empty for a message posted without the bridge
  WebKitScriptMessageReply* reply = nullptr;  // borrowed while the handler runs, then held
  JSCContext* context = nullptr;              // borrowed while the handler runs
  bool held = false;
  bool delivered = false;

  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (held) webkit_script_message_reply_unref(reply);
  }

  void reply_now(const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  void deliver(const std::string& text) {
    if (delivered) return;
    delivered = true;
    if (context) {
      reply_now(text);
    } else if (held) {
      webkit_script_message_reply_return_error_message(reply, (kLaterMark + text).c_str());
    }
  }

  // The end of the message handler: a call still running keeps its reply.
  void handler_done() {
    if (!delivered) {
      if (id.empty()) {
        delivered = true;
        reply_now("0invalid invocation: this command answers later, and only a call with an id gets such an answer");
      } else {
        webkit_script_message_reply_ref(reply);
        held = true;
      }
    }
    if (!held) reply = nullptr;
    context = nullptr;
  }
};

// Shared by the copies of one Reply; the last copy to go answers a call that
// got no answer.
struct Answerer {
  std::shared_ptr<Call> call;
  std::atomic<bool> answered{false};

  explicit Answerer(std::shared_ptr<Call> c) : call(std::move(c)) {}
  ~Answerer() {
    if (answered.load()) return;
    on_main([c = call] { c->deliver("0the command ended without an answer"); });
  }
};

Reply make_reply(std::shared_ptr<Answerer> answerer) {
  return [answerer = std::move(answerer)](Result<std::string> answer) {
    if (answerer->answered.exchange(true)) return;
    std::string text = answer ? "1" + *answer : "0" + answer.error();
    on_main([call = answerer->call, text = valid_utf8(std::move(text))] { call->deliver(text); });
  };
}

// The bridge's call ids: short, plain text.
std::string call_id(JSCValue* message) {
  if (!jsc_value_is_object(message)) return {};
  JSCValue* id = jsc_value_object_get_property(message, "id");
  std::string text;
  if (jsc_value_is_string(id)) {
    gchar* raw = jsc_value_to_string(id);
    text = raw ? raw : "";
    g_free(raw);
  }
  g_object_unref(id);
  bool plain = !text.empty() && text.size() <= 64 &&
               std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isalnum(c) || c == '-'; });
  return plain ? text : std::string();
}

bool allowed_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  for (std::string_view scheme : {"app:", "about:", "data:", "blob:"}) {
    if (u.starts_with(scheme)) return true;
  }
  return false;
}

// A link the user followed opens in the system's browser; the opener may take
// a while, so it runs on the blocking pool, never on the main thread.
void open_outside(std::string uri) { open_url_in_background(core::Services::current(), std::move(uri)); }

// Everything but the application's own page stays out of this view: the
// bridge reaches every command. A web address the user asked for goes to the
// browser instead; one asked for by a script alone, or any other scheme, is
// dropped.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed_uri(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  std::string_view address = uri ? uri : "";
  if (!core::http::web_address(address)) {
    std::fprintf(stderr, "[shell] refused to open a link that is not a web address: %.*s\n",
                 static_cast<int>(address.substr(0, address.find(':')).size()), address.data());
  } else if (!webkit_navigation_action_is_user_gesture(action)) {
    std::fprintf(stderr, "[shell] refused to open a web address that no user action asked for\n");
  } else {
    open_outside(std::string(address));
  }
  return TRUE;
}

// A page download goes to the Downloads directory under its suggested name,
// beside any file of that name rather than over it.
void watch_download(WebKitDownload* download) {
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, const gchar* suggested, gpointer) -> gboolean {
                     auto path = download_destination(suggested ? suggested : "");
                     if (!path) {
                       std::fprintf(stderr, "[shell] download cancelled: %s\n", path.error().c_str());
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
                     if (uri) webkit_download_set_destination(d, uri);
                     g_free(uri);
                     return TRUE;
                   }),
                   nullptr);
  // "finished" follows "failed" too.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                     if (g_object_get_data(G_OBJECT(d), "sorvane-failed")) return;
                     const gchar* dest = webkit_download_get_destination(d);
                     gchar* file = dest ? g_filename_from_uri(dest, nullptr, nullptr) : nullptr;
                     std::fprintf(stderr, "[shell] download saved: %s\n", file ? file : (dest ? dest : ""));
                     g_free(file);
                   }),
                   nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer) {
                     g_object_set_data(G_OBJECT(d), "sorvane-failed", GINT_TO_POINTER(1));
                     std::fprintf(stderr, "[shell] download failed: %s\n", error ? error->message : "");
                   }),
                   nullptr);
}

GdkPixbuf* pixbuf_of(const Image& image) {
  // The context keeps the pixels for the life of the process.
  return gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                  image.width * 4, nullptr, nullptr);
}

}  // namespace

struct Shell::Impl {
  ShellOptions options;
  InvokeHandler invoke;
  SetupStep setup;
  SetupStep background_setup;
  AppContext context;
  Shell* self = nullptr;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<TrayIcon> tray;

  bool loop_running = false;
  bool exiting = false;
  int exit_status = 0;

  // Commands may rely on what the setup step registers, so invocations that
  // arrive before it has run wait for it.
  bool setup_done = false;
  struct Waiting {
    std::string name;
    std::string args;
    Reply reply;
  };
  std::vector<Waiting> waiting;

  // The background step on a thread of its own, then run_setup back on the
  // main thread.
  void start_setup() {
    if (!background_setup) {
      run_setup();
      return;
    }
    std::thread([this] {
      Status status = background_setup(*self);
      on_main([this, status = std::move(status)] {
        if (!status) {
          std::fprintf(stderr, "Failed to set up the application: %s\n", status.error().c_str());
          quit(1);
          return;
        }
        run_setup();
      });
    }).detach();
  }

  void run_setup() {
    if (setup) {
      Status status = setup(*self);
      if (!status) {
        std::fprintf(stderr, "Failed to set up the application: %s\n", status.error().c_str());
        quit(1);
        return;
      }
    }
    setup_done = true;
    auto queued = std::move(waiting);
    for (Waiting& w : queued) dispatch_invocation(w.name, std::move(w.args), std::move(w.reply));
  }

  void dispatch_invocation(const std::string& name, std::string args, Reply reply) {
    if (!setup_done) {
      waiting.push_back({name, std::move(args), std::move(reply)});
    } else if (!invoke) {
      reply(fail("Command " + name + " not found"));
    } else {
      invoke(name, std::move(args), std::move(reply));
    }
  }

  void quit(int status) {
    if (!exiting) {
      exiting = true;
      exit_status = status;
    }
    if (loop_running) gtk_main_quit();
  }

  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto call = std::make_shared<Call>();
    call->id = call_id(message);
    call->reply = reply;
    call->context = jsc_value_get_context(message);
    handle_message(message, make_reply(std::make_shared<Answerer>(call)));
    call->handler_done();
  }

  // Runs body in the page with the given names bound to texts; nothing
  // waits for it.
  void call_page(const char* body, std::initializer_list<std::pair<const char*, const std::string&>> texts) {
    if (!view) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, text] : texts) g_variant_builder_add(&args, "{sv}", name, g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }

  void handle_message(JSCValue* message, Reply answer) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri || !std::string_view(uri).starts_with("app:")) {
      answer(fail("the bridge serves only the application's own page"));
      return;
    }
    if (!jsc_value_is_object(message)) {
      answer(fail("invalid invocation: expected an object with the keys name and args"));
      return;
    }
    JSCValue* name = jsc_value_object_get_property(message, "name");
    JSCValue* args = jsc_value_object_get_property(message, "args");
    bool well_formed = jsc_value_is_string(name) && jsc_value_is_string(args);
    Result<std::string> name_text;
    std::string args_text;
    if (well_formed) {
      name_text = command_name(name);
      GBytes* bytes = jsc_value_to_string_as_bytes(args);
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      args_text.assign(data ? data : "", size);
      g_bytes_unref(bytes);
    }
    g_object_unref(name);
    g_object_unref(args);
    if (!well_formed) {
      answer(fail("invalid invocation: name and args must be strings"));
      return;
    }
    if (!name_text) {
      answer(fail(name_text.error()));
      return;
    }
    dispatch_invocation(*name_text, std::move(args_text), std::move(answer));
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    std::string path = raw && *raw ? raw : "/";
    if (path == "/") path = "/" + context.window.page;
    auto it = context.assets.find(path);
    if (it == context.assets.end()) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the application",
                                  path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const Asset& asset = it->second;
    GInputStream* stream = g_memory_input_stream_new_from_data(asset.body.data(),
                                                               static_cast<gssize>(asset.body.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
    std::string mime = asset.mime.substr(0, asset.mime.find(';'));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  void build_web_context() {
    WebKitWebsiteDataManager* data = nullptr;
    if (auto dir = core::app_data_dir()) {
      std::string base = (*dir / "webview").string();
      std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / "sorvanebot" / "webview").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(
        web_context, kScheme,
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    g_signal_connect(web_context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       watch_download(download);
                     }),
                     nullptr);

    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(+[](WebKitWebContext*,
                                                                        WebKitAutomationSession* session,
                                                                        gpointer self) {
                         static_cast<Impl*>(self)->automation_started(session);
                       }),
                       this);
    }

    content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::sorvane",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->on_message(message, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  }

  void automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(context.version[0]),
                                        static_cast<guint64>(context.version[1]),
                                        static_cast<guint64>(context.version[2]));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The driver's new browsing context is the one window the application has.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<Impl*>(self)->view;
                     }),
                     this);
  }

  void open_window() {
    GList* icons = nullptr;
    for (const Image& image : context.icons) icons = g_list_append(icons, pixbuf_of(image));
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);

    const WindowConfig& w = context.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, w.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    gtk_window_set_role(GTK_WINDOW(window), w.label.c_str());

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                        nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    // window.close() and a driver closing its browsing context end here.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       if (impl->window) gtk_widget_destroy(impl->window);
                     }),
                     this);
    // A renderer that dies (a crash, a full disk under its caches, the
    // memory limit) leaves the window blank while the host runs on behind
    // it: load the page again in a new one.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                       static_cast<Impl*>(self)->renderer_ended(reason);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       impl->window = nullptr;
                       impl->view = nullptr;
                       // Closing the one window ends the application.
                       impl->quit(0);
                     }),
                     this);

    webkit_web_view_load_uri(view, (std::string(kOrigin) + w.page).c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  void renderer_ended(WebKitWebProcessTerminationReason reason) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                           : "it was ended";
    std::fprintf(stderr, "[shell] the page's renderer ended (%s); loading the page again\n", why);
    if (!view) return;
    // The page's own address, not the one it showed last: that may be
    // about:blank or a data: page the policy let in.
    webkit_web_view_load_uri(view, (std::string(kOrigin) + context.window.page).c_str());
  }

  void show_window() {
    if (!window) return;
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present_with_time(GTK_WINDOW(window), gtk_get_current_event_time());
    if (view) gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  void dispatch_event(const std::string& event, const std::string& payload) {
    call_page("if (window.__sorvaneDispatch) window.__sorvaneDispatch(event, payload);",
              {{"event", event}, {"payload", payload}});
  }
};

ShellOptions parse_shell_options(int argc, char** argv) {
  ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (arg == "--automation") {
      options.automation = true;
    } else {
      std::fprintf(stderr, "ignoring the unknown argument %s\n", argv[i]);
    }
  }
  return options;
}

Result<std::unique_ptr<Shell>> Shell::create(int& argc, char**& argv) {
  if (!gtk_init_check(&argc, &argv)) return fail("Failed to open the display");
  main_thread = g_thread_self();
  auto impl = std::make_unique<Impl>();
  impl->options = parse_shell_options(argc, argv);
  if (!impl->options.automation) {
    // A remote inspector would let any local program script the page and so
    // run every command; only --automation opens the window to a driver.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }
Shell::~Shell() = default;

void Shell::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
void Shell::set_setup(SetupStep step) { impl_->setup = std::move(step); }
void Shell::set_background_setup(SetupStep step) { impl_->background_setup = std::move(step); }

int Shell::run(AppContext context) {
  Impl& impl = *impl_;
  impl.context = std::move(context);
  impl.build_web_context();
  impl.open_window();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->start_setup();
        return G_SOURCE_REMOVE;
      },
      &impl, nullptr);

  impl.loop_running = !impl.exiting;
  if (impl.loop_running) gtk_main();
  impl.loop_running = false;
  impl.tray.reset();
  if (impl.window) gtk_widget_destroy(impl.window);
  return impl.exit_status;
}

Status Shell::create_tray(TrayOptions options) {
  auto tray = TrayIcon::create(std::move(options));
  if (!tray) return fail(tray.error());
  impl_->tray = std::move(*tray);
  return {};
}

const std::vector<Image>& Shell::default_window_icon() const { return impl_->context.icons; }

void Shell::emit(std::string_view event, std::string payload_json) {
  std::string name(event);
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
      !nlohmann::json::accept(payload_json)) {
    std::fprintf(stderr, "[shell] dropped the event %s: its payload is not JSON text\n", valid_utf8(name).c_str());
    return;
  }
  Impl* impl = impl_.get();
  on_main([impl, name = std::move(name), payload = std::move(payload_json)] { impl->dispatch_event(name, payload); });
}

std::optional<std::filesystem::path> Shell::app_data_dir() const { return core::app_data_dir(); }

void Shell::show_main_window() {
  Impl* impl = impl_.get();
  on_main([impl] { impl->show_window(); });
}

void Shell::exit(int status) {
  Impl* impl = impl_.get();
  on_main([impl, status] { impl->quit(status); });
}

}  // namespace platform
