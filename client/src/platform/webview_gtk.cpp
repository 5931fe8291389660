// The web-view host on WebKitGTK 4.1 (GTK 3). Every GTK and WebKit call happens on the
// event-loop thread; other threads post their work to it through the loop gate, which refuses
// work once the loop has ended so that nobody waits for a loop that will never run again.
#include "platform/webview.hpp"

#include "platform/single_instance.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

namespace ambrell::platform {

namespace {

// The pages' own origin: every packaged path is served below it.
constexpr const char* appScheme = "ambrell";
constexpr const char* appOrigin = "ambrell://app/";
// The name under which page scripts post to the native side.
constexpr const char* bridgeName = "ambrell";

// Drops one reference instead of deleting, so a GObjectPtr must be made from a reference its maker
// owns; a borrowed pointer needs g_object_ref first.
template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
using GString = std::unique_ptr<char, GFreeDeleter>;

// substr stops at the end of a shorter text, so "am" against "ambrell:" compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The colon is part of the comparison, so a longer scheme that merely starts with the same letters
// does not match.
bool isAppUri(std::string_view uri) {
  return startsWith(uri, std::string(appScheme) + ":");
}

// Runs one piece of posted work; an exception must not cross GLib's C frames.
void runGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    std::cerr << "ambrell: " << error.what() << std::endl;
  }
}

}  // namespace

namespace detail {

// The way from any thread onto the event-loop thread.
class LoopGate {
 public:
  // The gate belongs to the thread that calls App::build, so run() has to be called on that same
  // thread.
  explicit LoopGate(std::thread::id loopThread) : loopThread_(loopThread) {}

  bool onLoopThread() const { return std::this_thread::get_id() == loopThread_; }

  // The answer can be out of date as soon as the lock is released; waiting callers therefore ask
  // again and again, and post() makes its own check under the lock.
  bool isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

  // Queues `work` for the event loop; false once the loop has ended.
  bool post(std::function<void()> work) {
    // The lock covers both the check and the queueing, so against close() a piece of work is
    // either queued before the gate closes or refused; it cannot slip in afterwards.
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    // The source owns a heap copy of the work, and its destroy callback deletes that copy whether
    // the work ran or the source was removed unrun. The priority is the default one, not the lower
    // idle one, so that busy redrawing does not hold posted work back.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          runGuarded(*static_cast<std::function<void()>*>(data));
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

  // Runs `work` on the loop thread and returns its result, or nothing when the loop ends
  // before it ran; then it never runs. Whoever claims the work first decides: the loop runs
  // it, or the caller, seeing the loop end first, withdraws it.
  template <typename T>
  std::optional<T> call(std::function<T()> work) {
    // Waiting here on the loop thread would block the very loop that has to run the work, so it
    // runs in place.
    if (onLoopThread()) return work();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // Shared by the queued closure and the caller, because either may outlast the other: a caller
    // that gave up returns while the closure may still sit in the queue.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    if (!post([promise, claimed, work] {
          if (!claimed->exchange(true)) promise->set_value(work());
        })) {
      return std::nullopt;
    }
    // Nothing wakes a waiter when the loop ends, so the wait goes in slices of 100 ms with a look
    // at the gate after each.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      // If the gate is closed and the flag was still false, the caller has withdrawn the work, and
      // a late run finds the flag set and skips it. If the flag was already true, the loop has
      // begun the work, so the caller goes on waiting for its result.
      if (!isOpen() && !claimed->exchange(true)) return std::nullopt;
    }
    return future.get();
  }

 private:
  mutable std::mutex mutex_;
  bool open_ = true;
  std::thread::id loopThread_;
};

// The state behind every Window handle of one window. Host::windows and the handles share it, so
// the label stays readable after the window is gone. GTK and WebKit signal handlers get it as a
// raw pointer and rely on the host's entry to keep it alive.
struct WindowState {
  WindowSettings settings;
  std::shared_ptr<LoopGate> gate;
  Host* host = nullptr;
  // Lets code that holds only a reference, such as dispatchCommand, make a Window handle. It is
  // weak because a shared pointer to itself would keep the state alive forever.
  std::weak_ptr<WindowState> self;
  // Touched only on the event-loop thread; null once the window is gone.
  GtkWindow* window = nullptr;
  // Not an owned reference: the view is a child of the window and goes with it, so both pointers
  // are cleared together in onDestroy.
  WebKitWebView* view = nullptr;
  std::function<void(WindowEvent&)> listener;
};

// One page message waiting for its answer, shared by the ReplyChannel, a pending delivery and an
// open confirm dialog. The settled flag may be set from any thread, while the WebKit objects are
// used in the delivery on the loop thread.
struct ReplyState {
  std::string command;
  std::shared_ptr<LoopGate> gate;
  // Both owned and released on the loop thread; the reply's value must belong to the context
  // of the message it answers.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> settled{false};

  // The reply is still set here only when no answer was delivered; delivery releases it and sets
  // it to null, so it is not released twice. The context is kept until this point in both cases.
  ~ReplyState() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
  }
};

void settleReply(const std::shared_ptr<ReplyState>& state, bool ok, const nlohmann::json& value) {
  // The first answer wins and later ones are dropped without a word. That lets error paths reject
  // without first checking whether the handler has already answered.
  if (state->settled.exchange(true)) return;
  // The page's script unwraps this envelope and resolves or rejects with the value itself.
  auto envelope = nlohmann::json{{"ok", ok}, {"value", value}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Holds the state, so the message and its context live until the loop runs this, even if the
  // channel is gone by then. Resolving with 5 sends the page the text {"ok":true,"value":5}.
  auto deliver = [state, envelope] {
    if (!state->reply) return;
    auto* result = jsc_value_new_string(state->context, envelope.c_str());
    webkit_script_message_reply_return_value(state->reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(state->reply);
    state->reply = nullptr;
  };
  if (state->gate->onLoopThread()) {
    deliver();
  } else {
    // A refused post is ignored: the loop has ended, so the answer can no longer be delivered.
    state->gate->post(deliver);
  }
}

// Everything behind one App. The scheme handler, the window states and the instance watch keep its
// raw address, so it must not move: build() creates it on the heap and from then on only the
// owning pointer changes hands.
class Host {
 public:
  AppSettings settings;
  AssetSource assets;
  CommandHandler commands;
  std::shared_ptr<LoopGate> gate;
  GObjectPtr<WebKitWebContext> context;
  // Entries stay after their window is destroyed, so code walking this list has to check the
  // state's window pointer first.
  std::vector<std::shared_ptr<WindowState>> windows;
  GMainLoop* loop = nullptr;
  // Raised in createWindow and lowered in onDestroy; reaching zero ends the event loop. A window
  // that is never shown counts too.
  int openWindows = 0;
  // The GLib source id of the watch on the instance socket; 0 means there is none.
  guint instanceRequestWatch = 0;

  ~Host();
};

// What a termination signal does, for the process's one App. The signal watches stay for the
// whole life of the process: removing the last one gives the signal its default action back,
// and a second SIGTERM of a logout would then end the program in the middle of its exit.
// Touched only on the event-loop thread.
struct TerminationStop {
  Host* host = nullptr;
  std::function<void()> stop;
  // Set by the first signal and makes later ones do nothing, so the stop function runs once.
  bool stopping = false;
  // Guards against installing the signal sources twice; a further call replaces only the host and
  // the stop function.
  bool watching = false;
};

TerminationStop& terminationStop() {
  static TerminationStop* state = new TerminationStop;  // outlives the static destructors
  return *state;
}

Host::~Host() {
  // The signal watches outlive the host. With the pointer cleared, a signal that comes later finds
  // no host and is swallowed.
  if (terminationStop().host == this) terminationStop().host = nullptr;
  // The watch's callback holds a raw pointer to this host, so it must go first; 0 is not a valid
  // source id and is skipped.
  if (instanceRequestWatch) g_source_remove(instanceRequestWatch);
  if (loop) g_main_loop_unref(loop);
}

}  // namespace detail

using detail::Host;
using detail::LoopGate;
using detail::ReplyState;
using detail::TerminationStop;
using detail::WindowState;

namespace {

// The page API object, the command bridge's page half and the link policy's click watcher. It
// runs before any page script, only on the packaged pages.
constexpr const char* pageApiScript = R"JS((function () {
  if (location.protocol !== 'ambrell:' || window.__AMBRELL__) return;
  var bridge = window.webkit.messageHandlers.ambrell;
  function send(message) {
    return bridge.postMessage(JSON.stringify(message)).then(function (text) {
      var envelope = JSON.parse(text);
      if (envelope.ok) return envelope.value;
      throw envelope.value;
    });
  }
  function invoke(command, args) {
    try {
      return send({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
  }
  var currentWindow = Object.freeze({
    label: __LABEL__,
    close: function () { return send({ kind: 'close' }); }
  });
  Object.defineProperty(window, '__AMBRELL__', {
    value: Object.freeze({
      invoke: invoke,
      service: Object.freeze(__SERVICE__),
      window: Object.freeze({ getCurrent: function () { return currentWindow; } }),
      dialog: Object.freeze({
        confirm: function (message, title) {
          return send({ kind: 'confirm', message: String(message),
                        title: title === undefined ? document.title : String(title) });
        }
      })
    })
  });
  function linkTarget(link) {
    if (link.target) return link.target;
    var base = document.querySelector('base[target]');
    return base ? base.target : '';
  }
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || !(event.target instanceof Element)) return;
    var link = event.target.closest('a[href]');
    if (!link || linkTarget(link) !== '_blank') return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(link.href)) return;
    event.preventDefault();
    send({ kind: 'open', url: link.href }).catch(function () {});
  });
})();)JS";

// Fills the script's two placeholders with JSON, which is valid as a JavaScript expression: a
// label main turns the line into label: "main". Both placeholders have to stay in the script,
// since replace() throws when find() comes back empty-handed.
std::string pageApiScriptFor(const WindowSettings& window) {
  std::string script = pageApiScript;
  const std::string marker = "__LABEL__";
  script.replace(script.find(marker), marker.size(), nlohmann::json(window.label).dump());
  const std::string service = "__SERVICE__";
  script.replace(script.find(service), service.size(), window.pageSettings.dump());
  return script;
}

// The result may point into the argument, so it is good only as long as that string lives and is
// unchanged.
const char* mimeOrDefault(const std::string& mime) {
  return mime.empty() ? "application/octet-stream" : mime.c_str();
}

void serveAsset(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<Host*>(data);
  // The asset source sees the decoded path: "/a%20b.png" is looked up as "/a b.png". A broken
  // escape gives null, which ends in the not-found answer below.
  GString path(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
  std::optional<Asset> asset;
  if (path) {
    try {
      // An exception from the source is logged and leaves the asset empty, so the page sees the
      // same error as for a missing file and the request is still finished.
      asset = host->assets(path.get());
    } catch (const std::exception& error) {
      std::cerr << "ambrell: " << error.what() << std::endl;
    }
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not a packaged file",
                                path ? path.get() : "(invalid path)");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copies the content, because WebKit may read the stream after this function has returned and
  // the asset is gone.
  auto* bytes = g_bytes_new(asset->content.data(), asset->content.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream.get(),
                                   static_cast<gint64>(asset->content.size()),
                                   mimeOrDefault(asset->mimeType));
}

// Answers on the event-loop thread; `done` gets the answer once.
void showYesNo(GtkWindow* parent, std::string_view title, std::string_view text, DialogLevel level,
               std::function<void(DialogAnswer)> done) {
  GtkMessageType type = level == DialogLevel::error     ? GTK_MESSAGE_ERROR
                        : level == DialogLevel::warning ? GTK_MESSAGE_WARNING
                                                        : GTK_MESSAGE_INFO;
  // The text goes through "%s", so a percent sign in a page's message is shown and not read as a
  // format. With no answer awaited here, the function returns while the dialog is still open.
  auto* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_YES_NO, "%s", std::string(text).c_str());
  // GTK 3 no longer puts the message type's icon in the dialog by itself.
  const char* iconName = level == DialogLevel::error     ? "dialog-error"
                         : level == DialogLevel::warning ? "dialog-warning"
                                                         : "dialog-information";
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), iconName)) {
    GtkWidget* icon = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  // The callback lives on the heap because the response comes after this function has returned;
  // the signal connection owns it and deletes it when the closure is released.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto& callback = *static_cast<std::function<void(DialogAnswer)>*>(data);
        // Only the Yes button means yes. The No button, Escape or closing the dialog give other
        // responses and count as No.
        runGuarded(
            [&] { callback(response == GTK_RESPONSE_YES ? DialogAnswer::yes : DialogAnswer::no); });
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      new std::function<void(DialogAnswer)>(std::move(done)),
      [](gpointer data, GClosure*) {
        delete static_cast<std::function<void(DialogAnswer)>*>(data);
      },
      GConnectFlags{});
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// The address has to pass both the fixed list of schemes and the configured pattern. A refused
// address is dropped silently; only a handler that fails to start is logged.
void openIfAllowed(const Host& host, std::string_view url) {
  if (is_outside_link(url) && matches_link_pattern(host.settings.linkPattern, url)) {
    if (!open_in_system_handler(url)) std::cerr << "ambrell: cannot open " << url << std::endl;
  }
}

// Destroying the widget skips "delete-event", so no listener can refuse. onDestroy runs before
// this returns and clears the pointer, which makes a second call harmless.
void closeWindowNow(WindowState& state) {
  if (state.window) gtk_widget_destroy(GTK_WIDGET(state.window));
}

void dispatchCommand(WindowState& state, const nlohmann::json& message,
                     std::shared_ptr<ReplyState> reply) {
  // Stored before the handler runs, because a channel dropped without an answer names the command
  // in its rejection. A command that is not a string throws here, and onBridgeMessage turns that
  // into a rejection.
  reply->command = message.value("command", std::string());
  // The handler may move the reply out and answer later from another thread. If it neither answers
  // nor moves it, the channel in this call rejects when the function returns.
  CommandCall call{reply->command,
                   message.contains("args") ? message["args"] : nlohmann::json::object(),
                   Window(state.self.lock()), ReplyChannel(reply)};
  try {
    state.host->commands(call);
  } catch (const std::exception& error) {
    call.reply.reject(std::string(error.what()));
  }
}

// One message of a page: a command for the handler, or one of the host's own operations.
void handleBridgeMessage(WindowState& state, const std::string& text,
                         std::shared_ptr<ReplyState> reply) {
  // With exceptions off, unreadable text gives a discarded value, which is not an object, so it is
  // refused in the same way as valid JSON such as [1].
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return settleReply(reply, false, "malformed bridge message");
  const auto kind = message.value("kind", std::string());
  if (kind == "invoke") return dispatchCommand(state, message, std::move(reply));
  if (kind == "close") {
    // The window is gone before the answer is sent. That works because the reply state holds its
    // own references to the message and its context.
    closeWindowNow(state);
    return settleReply(reply, true, nullptr);
  }
  if (kind == "open") {
    openIfAllowed(*state.host, message.value("url", std::string()));
    // The page gets a success whether or not the address was opened; it learns nothing of the link
    // policy from the answer.
    return settleReply(reply, true, nullptr);
  }
  if (kind == "confirm") {
    // Returns while the dialog is open, so the loop keeps running. The callback holds the reply,
    // and the page's promise resolves with true for Yes and false for No.
    return showYesNo(
        state.window, message.value("title", std::string()),
        message.value("message", std::string()), DialogLevel::info,
        [reply](DialogAnswer answer) { settleReply(reply, true, answer == DialogAnswer::yes); });
  }
  settleReply(reply, false, "unknown bridge message " + kind);
}

// Every path returns TRUE, which tells WebKit that the message is handled and its reply will come,
// now or later.
gboolean onBridgeMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  auto replyState = std::make_shared<ReplyState>();
  replyState->gate = state.gate;
  // WebKit lends the reply only for the length of this call; the extra references to it and to the
  // context allow an answer after the return.
  replyState->reply = webkit_script_message_reply_ref(reply);
  replyState->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Only the packaged pages may reach the native side; a page of another origin that found
  // its way into the window gets nothing.
  const char* uri = state.view ? webkit_web_view_get_uri(state.view) : nullptr;
  // A missing address, as when the view is already gone, is refused like a foreign one.
  if (!uri || !isAppUri(uri)) {
    settleReply(replyState, false, "commands are served to the packaged pages only");
    return TRUE;
  }
  GString text(jsc_value_to_string(value));
  try {
    handleBridgeMessage(state, text ? text.get() : "", replyState);
  } catch (const std::exception& error) {
    // A message of the wrong shape still settles its promise.
    settleReply(replyState, false, std::string(error.what()));
  }
  return TRUE;
}

// A "_blank" navigation that the page's click watcher did not take (a script's window.open, a
// click stopped by the page): the same policy, decided here.
gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // FALSE leaves the decision to WebKit's default handling.
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (isAppUri(uri)) {
      // The host opens no second window for a page: a packaged page asked for in a new window
      // replaces the one in this view.
      webkit_web_view_load_uri(view, uri.c_str());
    } else {
      openIfAllowed(*state.host, uri);
    }
    // Without this WebKit would go on to ask for a new web view, which nothing here supplies.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A file dropped on the window would replace the page with it.
  if (startsWith(uri, "file:")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// TRUE stops GTK and keeps the window; FALSE lets it go on to destroy the window, which leads to
// onDestroy. closeWindowNow does not pass through here.
gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  WindowEvent event(WindowEventKind::closeRequested);
  if (state.listener) runGuarded([&] { state.listener(event); });
  return event.closePrevented() ? TRUE : FALSE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  // Cleared before the listener runs, so a listener that calls back into the window finds it gone
  // instead of using a widget under destruction.
  state.window = nullptr;
  state.view = nullptr;
  WindowEvent event(WindowEventKind::destroyed);
  if (state.listener) runGuarded([&] { state.listener(event); });
  // The listener may hold a handle of this very window.
  state.listener = nullptr;
  // With two windows the first destruction leaves 1 and the loop runs on; the second reaches 0 and
  // ends it.
  if (--state.host->openWindows == 0 && state.host->loop) g_main_loop_quit(state.host->loop);
}

// Null for empty or undecodable data, and the window then simply has no icon of its own.
GdkPixbuf* pixbufFromPng(const std::string& png) {
  if (png.empty()) return nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                               png.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return nullptr;
  }
  auto* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // The loader owns the pixbuf and is released on return, so the caller gets a reference of its
  // own.
  return pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

WebKitWebView* createWebView(Host& host, WindowState& state) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), bridgeName,
                                                                         nullptr);
  // The part after "::" is the signal's detail and has to equal bridgeName; with a different name
  // the messages would not arrive here.
  g_signal_connect(content.get(), "script-message-with-reply-received::ambrell",
                   G_CALLBACK(onBridgeMessage), &state);
  const auto source = pageApiScriptFor(state.settings);
  // Injected into the top frame only, so embedded frames get no page API. No address lists are
  // given, so the script itself checks the protocol.
  auto* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  // The new view carries a floating reference, which gtk_container_add in createWindow takes over.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.context.get(),
                                            "user-content-manager", content.get(), nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &state);
  return view;
}

void createWindow(Host& host, WindowState& state) {
  const auto& settings = state.settings;
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_decorated(window, settings.decorated);
  gtk_window_set_default_size(window, settings.width, settings.height);
  if (GObjectPtr<GdkPixbuf> icon{pixbufFromPng(host.settings.iconPng)}) {
    gtk_window_set_icon(window, icon.get());
  }
  auto* view = createWebView(host, state);
  // A window that cannot be resized takes its content's requested size, so the request is
  // what fixes the inner size.
  if (!settings.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view), settings.width, settings.height);
  // Set after the view's size request, which decides the size of a window that cannot be resized.
  gtk_window_set_resizable(window, settings.resizable);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), &state);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), &state);
  // Both are set before loading starts, because the bridge and the policy handler need them as
  // soon as the page runs.
  state.window = window;
  state.view = view;
  ++host.openWindows;
  webkit_web_view_load_uri(view, (std::string(appOrigin) + settings.startPage).c_str());
}

// Called only after the setup has succeeded, so a failed start shows no window. The setup may
// already have closed one, hence the null check.
void showWindow(WindowState& state) {
  if (!state.window || !state.settings.visible) return;
  gtk_widget_show_all(GTK_WIDGET(state.window));
  if (state.settings.focused) gtk_window_present(state.window);
}

// A later start of the application asked for this one: its windows come to the front.
gboolean onInstanceRequest(gint, GIOCondition, gpointer data) {
  auto& host = *static_cast<Host*>(data);
  if (take_instance_requests()) {
    for (const auto& state : host.windows) {
      // Windows configured as invisible are not brought up by a second start.
      if (state->window && state->settings.visible) gtk_window_present(state->window);
    }
  }
  if (instance_request_socket() >= 0) return G_SOURCE_CONTINUE;
  // Returning G_SOURCE_REMOVE drops the source, so the id is cleared to keep ~Host from removing
  // it again.
  host.instanceRequestWatch = 0;  // the way in failed; later starts only end
  return G_SOURCE_REMOVE;
}

std::string dataFolder(const std::string& base, const std::string& identifier) {
  GString path(g_build_filename(base.c_str(), identifier.c_str(), nullptr));
  return path.get();
}

// Storage and cache lie in folders named after the identifier, so a changed identifier starts the
// pages with empty storage. The host's settings must be filled in before this runs.
GObjectPtr<WebKitWebContext> createWebContext(Host& host) {
  const auto& identifier = host.settings.identifier;
  const auto data = dataFolder(g_get_user_data_dir(), identifier);
  const auto cache = dataFolder(g_get_user_cache_dir(), identifier);
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  webkit_web_context_register_uri_scheme(context.get(), appScheme, serveAsset, &host, nullptr);
  auto* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, appScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, appScheme);
  return context;
}

}  // namespace

// --- Window ---------------------------------------------------------------------------------

const std::string& Window::label() const {
  return state_->settings.label;
}

// From another thread the listener is only queued, so events raised before the loop gets to it
// still go to the previous one. Once the loop has ended it is dropped.
void Window::onWindowEvent(std::function<void(WindowEvent&)> listener) const {
  auto state = state_;
  auto install = [state, listener = std::move(listener)]() mutable {
    state->listener = std::move(listener);
  };
  if (state->gate->onLoopThread()) {
    install();
  } else {
    state->gate->post(std::move(install));
  }
}

boost::system::error_code Window::close() const {
  auto state = state_;
  if (state->gate->onLoopThread()) {
    closeWindowNow(*state);
    return {};
  }
  // Success from another thread means the closing is queued, not that the window is already gone.
  if (!state->gate->post([state] { closeWindowNow(*state); })) {
    return make_error_code(boost::system::errc::operation_canceled);
  }
  return {};
}

boost::system::error_code Window::setInnerSize(std::uint32_t width, std::uint32_t height) const {
  auto state = state_;
  // Three outcomes: no value when the loop ended first, false when the window is already gone,
  // true when the size was set. The first two become different error codes below.
  auto done = state->gate->call<bool>([state, width, height] {
    if (!state->window) return false;
    // GTK measures in logical pixels; the caller gives physical ones.
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(state->window)));
    // Division cuts off the rest: at scale 2, 1601 by 900 physical pixels become 800 by 450
    // logical ones.
    const int logicalWidth = static_cast<int>(width / scale);
    const int logicalHeight = static_cast<int>(height / scale);
    // The request is what sizes a window that cannot be resized, and it also becomes the minimum
    // for one that can; the resize below serves the latter. That call needs at least 1, while a
    // request of 0 is allowed.
    gtk_widget_set_size_request(GTK_WIDGET(state->view), logicalWidth, logicalHeight);
    gtk_window_resize(state->window, std::max(1, logicalWidth), std::max(1, logicalHeight));
    return true;
  });
  if (!done) return make_error_code(boost::system::errc::operation_canceled);
  if (!*done) return make_error_code(boost::system::errc::no_such_device);
  return {};
}

boost::system::error_code Window::runOnLoopThread(std::function<void()> work) const {
  // The value true only marks that the work ran, since call() reports "not run" by an empty
  // optional.
  const auto ran = state_->gate->call<bool>([work = std::move(work)] {
    work();
    return true;
  });
  return ran ? boost::system::error_code()
             : make_error_code(boost::system::errc::operation_canceled);
}

DialogAnswer Window::askYesNo(std::string_view title, std::string_view text,
                              DialogLevel level) const {
  auto state = state_;
  if (state->gate->onLoopThread()) return DialogAnswer::no;
  auto answer = std::make_shared<std::promise<DialogAnswer>>();
  auto future = answer->get_future();
  // Title and text are copied because the caller stops waiting when the loop ends, and its views
  // could then be dead while the closure still exists.
  const bool posted = state->gate->post(
      [state, answer, title = std::string(title), text = std::string(text), level] {
        // The window may have closed between posting and running; without a parent the answer is
        // No.
        if (!state->window) return answer->set_value(DialogAnswer::no);
        showYesNo(state->window, title, text, level,
                  [answer](DialogAnswer result) { answer->set_value(result); });
      });
  if (!posted) return DialogAnswer::no;
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!state->gate->isOpen()) return DialogAnswer::no;
  }
  return future.get();
}

// --- ReplyChannel ---------------------------------------------------------------------------

ReplyChannel::~ReplyChannel() {
  // Moving a channel leaves the old one without state, so only the last holder can reject for want
  // of an answer.
  if (state_ && !state_->settled) {
    reject("command " + state_->command + " gave no reply");
  }
}

void ReplyChannel::resolve(const nlohmann::json& value) {
  detail::settleReply(state_, true, value);
}
void ReplyChannel::reject(const nlohmann::json& value) {
  detail::settleReply(state_, false, value);
}
bool ReplyChannel::settled() const {
  // A moved-from channel counts as settled: it has nothing left to answer.
  return !state_ || state_->settled;
}

// --- App ------------------------------------------------------------------------------------

App::App(std::unique_ptr<Host> host) : host_(std::move(host)) {}

// Defined here because the header only declares Host, and deleting it through unique_ptr needs the
// complete type.
App::~App() = default;

BuildResult App::build(AppSettings settings, AssetSource assets, SetupHook setup,
                       CommandHandler commands) {
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // gets an error text.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return {nullptr, std::string("cannot open display: ") + (display ? display : "")};
  }
  auto host = std::make_unique<Host>();
  host->settings = std::move(settings);
  host->assets = std::move(assets);
  host->commands = std::move(commands);
  // Must exist before any window state is made, as each one shares it.
  host->gate = std::make_shared<LoopGate>(std::this_thread::get_id());
  host->context = createWebContext(*host);
  host->loop = g_main_loop_new(nullptr, FALSE);
  for (const auto& windowSettings : host->settings.windows) {
    auto state = std::make_shared<WindowState>();
    state->settings = windowSettings;
    state->gate = host->gate;
    state->host = host.get();
    state->self = state;
    // Listed before createWindow, which hands the state's raw address to signal handlers.
    host->windows.push_back(state);
    createWindow(*host, *state);
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<App> app(new App(std::move(host)));
  if (setup) {
    if (auto error = setup(*app)) return {nullptr, *error};
  }
  for (const auto& state : app->host_->windows) showWindow(*state);
  // A negative descriptor means there is no socket to watch.
  if (const int requests = instance_request_socket(); requests >= 0) {
    app->host_->instanceRequestWatch =
        g_unix_fd_add(requests, G_IO_IN, onInstanceRequest, app->host_.get());
  }
  return {std::move(app), {}};
}

void App::stopOnTerminationSignals(std::function<void()> stop) {
  TerminationStop& state = detail::terminationStop();
  state.host = host_.get();
  state.stop = std::move(stop);
  if (state.watching) return;
  state.watching = true;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib's handler only notes the signal; this callback runs later on the event loop.
    g_unix_signal_add(
        signal,
        [](gpointer) -> gboolean {
          TerminationStop& state = detail::terminationStop();
          if (state.host == nullptr || state.stopping) return G_SOURCE_CONTINUE;
          state.stopping = true;
          // Runs while the windows still exist; they close only afterwards, even if the function
          // throws a standard exception.
          if (state.stop) runGuarded(state.stop);
          // No close request is raised, so no listener can refuse. Destroying the last window ends
          // the loop and lets run() return.
          for (const auto& window : state.host->windows) closeWindowNow(*window);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

// A closed window is still found, and its handle then reports the loss, as setInnerSize does with
// no_such_device. With equal labels the first one created wins.
std::optional<Window> App::getWindow(std::string_view label) const {
  for (const auto& state : host_->windows) {
    if (state->settings.label == label) return Window(state);
  }
  return std::nullopt;
}

void App::run() {
  // A quit sent before the loop runs has no effect on it, so if the setup closed every window,
  // running it would never end.
  if (host_->openWindows > 0) g_main_loop_run(host_->loop);
  // Releases the other threads: those waiting in call() or askYesNo() notice the closed gate
  // within about 100 ms.
  host_->gate->close();
}

// --- Links ----------------------------------------------------------------------------------

bool is_outside_link(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (startsWith(url, scheme)) return true;
  }
  return false;
}

bool matches_link_pattern(std::string_view pattern, std::string_view url) {
  try {
    // A search, not a full match: the pattern may hit anywhere in the address unless it carries
    // its own ^ and $. A pattern that does not compile matches nothing, so no link opens.
    return std::regex_search(url.begin(), url.end(), std::regex(pattern.begin(), pattern.end()));
  } catch (const std::regex_error&) {
    return false;
  }
}

bool open_in_system_handler(std::string_view url) {
  std::string target(url);
  // The address is a single argument, so characters such as & or ; have no special meaning. The
  // copy in target supplies the closing null that a string_view need not have.
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  // True means only that the program started; whether it could open the address is not known here.
  return g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                       nullptr, nullptr, nullptr);
}

}  // namespace ambrell::platform
