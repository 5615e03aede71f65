#include <string.h>

#include <atomic>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/assets.hpp"
#include "shell/gtk_window.hpp"

namespace vessaro::shell {

namespace {

constexpr std::string_view kOrigin = "app://localhost";

// GTK thread only: the window events go to, and the table the app:// scheme serves from (one per
// process: WebKit keeps a scheme for the life of its context).
ShellWindow* g_main_window = nullptr;
AssetTable g_assets;

// At document start in the main frame: the page's way to the commands and the events. The
// message handler itself is visible to every frame, and WebKit does not say which frame posted a
// message, so the bridge signs its messages with a key that only this script, injected into the
// main frame alone, holds in its closure.
constexpr std::string_view kBridgeKeyPlaceholder = "\"@BRIDGE_KEY@\"";
constexpr std::string_view kBridgeScript = R"js((() => {
  if (window.__VESSARO_INTERNALS__) return;
  const key = "@BRIDGE_KEY@";
  const listeners = new Map();
  let nextId = 1;
  const internals = {
    invoke(cmd, args) {
      const message = { cmd: String(cmd), args: args === undefined ? {} : args, key };
      return window.webkit.messageHandlers.vessaro.postMessage(message).then((reply) => {
        const outcome = JSON.parse(reply);
        if ('error' in outcome) throw outcome.error;
        return outcome.ok;
      });
    },
    listen(event, handler) {
      const id = nextId++;
      let handlers = listeners.get(event);
      if (!handlers) {
        handlers = new Map();
        listeners.set(event, handlers);
      }
      handlers.set(id, handler);
      return Promise.resolve(() => { handlers.delete(id); });
    },
    emit(event, payload) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      for (const handler of [...handlers.values()]) {
        try { handler({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  };
  Object.defineProperty(window, '__VESSARO_INTERNALS__', {
    value: Object.freeze(internals), writable: false, configurable: false,
  });
})();)js";

// 128 bits from the system's random source, as hexadecimal.
std::string new_bridge_key() {
  std::random_device source;
  std::string key;
  for (int i = 0; i < 4; ++i)
    key += fmt::format("{:08x}", source());
  return key;
}

std::string bridge_script(std::string_view key) {
  std::string script(kBridgeScript);
  script.replace(script.find(kBridgeKeyPlaceholder), kBridgeKeyPlaceholder.size(),
                 fmt::format("\"{}\"", key));
  return script;
}

// Returns the text as a JSON string literal with its quotes: say "hi" becomes "say \"hi\"".
// Invalid UTF-8 is replaced, where the default handler would throw.
std::string quote(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `code` must be a G_IO_ERROR value, since the error is created in that domain. WebKit does not
// take the error over, so it is freed here.
void finish_with_error(WebKitURISchemeRequest* request, int code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    finish_with_error(request, G_IO_ERROR_INVALID_ARGUMENT, error->message);
    g_error_free(error);
    return;
  }
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  if (host != "localhost") {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "unknown host " + host);
    return;
  }
  auto served = serve(g_assets, path);
  if (!served) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, served.error());
    return;
  }
  const auto size = static_cast<gint64>(served->body.size());
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  const std::string content_type(served->content_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Stated as a header too, or the page's fetch() sees no Content-Type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  soup_message_headers_replace(headers, "Content-Security-Policy",
                               std::string(kContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A later call swaps the table that requests are served from but leaves the context's registration
// as it is.
void register_app_scheme(AssetTable assets) {
  static bool registered = false;
  g_assets = assets;
  if (registered)
    return;
  registered = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  // One local page and no navigation: neither a page cache nor a browser-sized memory cache is
  // worth its memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "app", serve_app_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

// Schemes a link may hand to the system's handler; the window itself never leaves the UI.
bool opens_externally(std::string_view uri) {
  // The colon is part of each prefix, so "telnet:" does not pass as "tel:".
  for (std::string_view scheme : {"https:", "http:", "mailto:", "tel:"}) {
    if (uri.starts_with(scheme))
      return true;
  }
  return false;
}

}  // namespace

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin))
    return false;
  const auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// ----- command replies -----

struct PendingReply {
  std::string command;
  WebKitScriptMessageReply* reply = nullptr;  // owned; touched on the GTK thread only
  JSCContext* js = nullptr;                   // owned; the page's context for the reply value
  // Exchanged atomically, so of several threads answering at once exactly one gets to send.
  std::atomic<bool> answered = false;

  // Runs on whichever thread drops the last copy. If an answer was given, send has the two
  // references to release and nothing is left to do here.
  ~PendingReply() {
    if (answered.exchange(true))
      return;
    // Every copy of the reply was dropped without an answer: say so rather than leave the page
    // waiting.
    auto* reply_ = reply;
    auto* js_ = js;
    auto text = fmt::format("command {} ended without a reply", command);
    // The lambda takes the raw pointers and the finished text, not `this`, because this object is
    // gone by the time it runs. send then releases both references.
    dispatch([reply_, js_, text = std::move(text)] {
      send(reply_, js_, CommandResult(std::unexpected(text)));
    });
  }

  // Must run on the GTK thread and once per call, because it releases both references it is given.
  // The page's invoke() expects an object with either "ok" or "error": a result of [1,2] becomes
  // {"ok":[1,2]}.
  static void send(WebKitScriptMessageReply* reply, JSCContext* js, const CommandResult& result) {
    std::string envelope;
    if (!result) {
      envelope = R"({"error":)" + quote(result.error()) + "}";
    } else if (nlohmann::json::accept(*result)) {
      // The result is spliced in as raw text, so it must be valid JSON or the page's JSON.parse
      // would fail on the whole envelope. An empty result is not valid; a command with nothing to
      // return has to give "null".
      envelope = R"({"ok":)" + *result + "}";
    } else {
      envelope = R"({"error":"the command gave no valid JSON result"})";
    }
    JSCValue* value = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

void CommandReply::operator()(CommandResult result) const {
  if (!pending_ || pending_->answered.exchange(true))
    return;
  // The closure holds the shared pointer, so the reply and its context stay alive until the GTK
  // thread sends, even if the caller drops its copy at once.
  dispatch([pending = pending_, result = std::move(result)] {
    PendingReply::send(pending->reply, pending->js, result);
  });
}

gboolean ShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<ShellWindow*>(self_ptr);
  const char* page = webkit_web_view_get_uri(self->web_view_);
  // Only the UI's own pages reach the commands; anything else gets no answer.
  if (page == nullptr || !is_own_origin(page))
    return TRUE;

  gchar* json_text = jsc_value_to_json(value, 0);
  const auto message = nlohmann::json::parse(json_text ? json_text : "", nullptr, false);
  g_free(json_text);
  // Without the bridge's key the message came from another frame (or round the bridge): no
  // answer either.
  const auto key = message.is_object() ? message.find("key") : message.end();
  if (key == message.end() || !key->is_string() || *key != self->bridge_key_)
    return TRUE;

  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  CommandReply answer(pending);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    pending->command = "(unnamed)";
    answer(std::unexpected(std::string("malformed command call")));
    return TRUE;
  }
  pending->command = message["cmd"].get<std::string>();
  const auto args = message.value("args", nlohmann::json::object());
  if (!args.is_object()) {
    answer(std::unexpected(std::string("command arguments must be a JSON object")));
    return TRUE;
  }
  if (!self->on_command_) {
    answer(std::unexpected(fmt::format("unknown command: {}", pending->command)));
    return TRUE;
  }
  const std::string name = pending->command;
  // An exception must not unwind through WebKit's C frames; the page hears of it instead.
  try {
    self->on_command_(name, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      answer);
  } catch (const std::exception& e) {
    answer(std::unexpected(fmt::format("command {} failed: {}", name, e.what())));
  }
  return TRUE;
}

// ----- navigation -----

gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self_ptr) {
  // FALSE leaves responses to WebKit's default. The cast below also depends on this return, since
  // only the other two types carry a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  auto* self = static_cast<ShellWindow*>(self_ptr);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_origin(uri) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The view stays where it is for everything else. A user's click on an https: link goes to the
  // system's handler, while a script sending the page to the same address, or a click on a file:
  // link, has no effect. A new-window request for one of the UI's own pages is dropped too.
  webkit_policy_decision_ignore(decision);
  const bool clicked =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (clicked && webkit_navigation_action_is_user_gesture(action) && !is_own_origin(uri) &&
      opens_externally(uri)) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(self->window_, uri.c_str(), GDK_CURRENT_TIME, &error)) {
      g_warning("cannot open a link: %s", error->message);
      g_error_free(error);
    }
  }
  return TRUE;
}

// ----- the window -----

std::expected<std::unique_ptr<ShellWindow>, std::string> ShellWindow::create(
    const AppContext& context, CommandHandler on_command) {
  register_app_scheme(context.assets);
  std::unique_ptr<ShellWindow> self(new ShellWindow());
  self->on_command_ = std::move(on_command);

  self->bridge_key_ = new_bridge_key();

  self->content_ = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script(self->bridge_key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(self->content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(self->content_, "script-message-with-reply-received::vessaro",
                   G_CALLBACK(on_script_message), self.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content_,
                                                                              "vessaro", nullptr)) {
    return std::unexpected(std::string("cannot register the command bridge"));
  }

  self->web_view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", self->content_, nullptr));
  // Forms and lists draw well without the GPU compositor, which costs both processes their GL
  // threads and tens of megabytes at rest.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(self->web_view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(self->web_view_, "decide-policy", G_CALLBACK(on_decide_policy), self.get());

  const WindowConfig& config = context.window;
  self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(self->window_);
  gtk_window_set_title(self->window_, std::string(config.title).c_str());
  gtk_window_set_role(self->window_, std::string(config.label).c_str());
  gtk_window_set_default_size(self->window_, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(self->window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (config.centred)
    gtk_window_set_position(self->window_, GTK_WIN_POS_CENTER);

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader != nullptr) {
    if (gdk_pixbuf_loader_write(loader, context.window_icon.data(), context.window_icon.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(self->window_, gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
  }

  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->web_view_));
  const std::string entry = fmt::format("{}/{}", kOrigin, config.entry);
  webkit_web_view_load_uri(self->web_view_, entry.c_str());
  gtk_widget_show_all(GTK_WIDGET(self->window_));
  gtk_window_present(self->window_);
  g_main_window = self.get();
  return self;
}

ShellWindow::~ShellWindow() {
  // A newer window may have taken the slot, and its events must keep flowing.
  if (g_main_window == this)
    g_main_window = nullptr;
  if (content_ != nullptr) {
    // The handler holds `this` as a raw pointer and the view has its own reference to the manager,
    // so it is cut off before the manager can outlive this object.
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, "vessaro");
  }
  if (web_view_ != nullptr)
    g_signal_handlers_disconnect_by_data(web_view_, this);
  if (window_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  if (content_ != nullptr)
    g_object_unref(content_);
}

void ShellWindow::emit(std::string_view name, std::string_view payload_json) {
  const char* page = webkit_web_view_get_uri(web_view_);
  if (page == nullptr || !is_own_origin(page))
    return;
  // Name and payload travel as arguments, never spliced into the script's text.
  gchar* name_text = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  // GVariant strings must be valid UTF-8 and end in NUL, neither of which a view promises; the
  // copies made here do both.
  gchar* payload_text =
      g_utf8_make_valid(payload_json.data(), static_cast<gssize>(payload_json.size()));
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", name_text);
  g_variant_dict_insert(&args, "payload", "s", payload_text);
  // The dictionary has taken its own copies.
  g_free(name_text);
  g_free(payload_text);
  // The dictionary's entries become the variables `name` and `payload` inside the function. No
  // callback is given, so a payload that does not parse delivers nothing and is not reported back.
  webkit_web_view_call_async_javascript_function(
      web_view_,
      "const internals = window.__VESSARO_INTERNALS__;"
      "if (internals) internals.emit(name, JSON.parse(payload));",
      -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ----- the doors in -----

void dispatch(std::function<void()> fn) {
  // The default priority puts the job level with ordinary events instead of behind them, and
  // sources of equal priority run in the order they were added. The destroy notify frees the job,
  // even if its source is removed before it runs.
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void EventEmitter::emit(std::string_view name, std::string_view payload_json) {
  // The views may be dead when the job runs, so both texts are copied. The window is looked up
  // inside the job, on the GTK thread, because it can go away between the call and the delivery.
  dispatch([name = std::string(name), payload = std::string(payload_json)] {
    if (g_main_window != nullptr)
      g_main_window->emit(name, payload);
  });
}

}  // namespace vessaro::shell
