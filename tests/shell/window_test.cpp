// The window, the web view and the bridge in a real GTK/WebKit process (under Xvfb).
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/gtk_window.hpp"

namespace {

using vessaro::shell::CommandReply;
using vessaro::shell::ShellWindow;

// GTK is initialised at the first call and the outcome kept for the rest of the process, so tests
// can ask as often as they like.
bool gtk_ready() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test body. With the environment variable set, a missing display fails the
// test instead of skipping it, so a run meant to have a display cannot pass by skipping.
#define REQUIRE_DISPLAY()                                               \
  do {                                                                  \
    if (!gtk_ready()) {                                                 \
      if (std::getenv("VESSARO_SHELL_TESTS_NEED_DISPLAY") != nullptr) { \
        FAIL() << "a display was provided but GTK cannot open it";      \
      }                                                                 \
      GTEST_SKIP() << "no display";                                     \
    }                                                                   \
  } while (false)

// Runs the main loop until `done` or the time is up.
template <typename Done>
bool pump_until(Done done, int timeout_ms = 10000) {
  // The timer holds a pointer to this local, so the timer must be gone before the function
  // returns.
  bool expired = false;
  // It also wakes the loop: the iterations below block until something happens, and without it a
  // condition that never comes true could block for good.
  const guint timer = g_timeout_add(
      timeout_ms,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        // Removes the source once it has fired, which is why it is removed by hand below only when
        // it has not.
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired)
    g_main_context_iteration(nullptr, TRUE);
  if (!expired)
    g_source_remove(timer);
  // Asked once more, so a condition met in the very iteration in which time ran out still counts
  // as success.
  return done();
}

// Keeps the main loop turning for the given time, for checks that something does not happen, where
// there is no condition to wait for.
void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// What a script came to. One of the two texts is filled, and done is set last, so a script that
// has not finished leaves both empty.
struct JsOutcome {
  bool done = false;
  std::string json;   // the value as JSON, on success
  std::string error;  // the exception's text, on failure
};

// Runs `body` as an async function in the page and waits for its promise.
JsOutcome run_js(WebKitWebView* view, const std::string& body) {
  JsOutcome outcome;
  // Returns at once; the callback runs later from the main loop on this same thread, so outcome
  // needs no locking.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<JsOutcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        // No value means that the script threw or its promise was rejected, and the error then
        // belongs to this callback and is freed here.
        if (value == nullptr) {
          out->error = error->message;
          g_error_free(error);
        } else {
          gchar* json = jsc_value_to_json(value, 0);
          // A result with no JSON form, such as undefined from a script without a return, gives
          // null here and is written as a word that no JSON text equals.
          out->json = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  // Turns the asynchronous call into a waiting one, for at most the default ten seconds.
  pump_until([&] { return outcome.done; });
  return outcome;
}

// Counts its calls and answers each with "answered".
vessaro::shell::CommandHandler answering(int& calls) {
  // Replies before it returns, on the thread that called it; the tests below cover a late reply
  // and a missing one.
  return [&calls](std::string_view, std::string_view, CommandReply reply) {
    ++calls;
    reply(R"("answered")");
  };
}

class ShellWindowTest : public testing::Test {
 protected:
  // Runs before the test body and so before REQUIRE_DISPLAY can skip; it has to check for the
  // display itself.
  void SetUp() override {
    if (!gtk_ready())
      return;
    context_ = vessaro::shell::build_app_context(vessaro::shell::embedded_assets());
  }

  ShellWindow& open(vessaro::shell::CommandHandler handler = {}) {
    auto created = ShellWindow::create(context_, std::move(handler));
    // A function that returns a reference cannot use ASSERT, which needs a void return, so
    // failures here are recorded with EXPECT.
    EXPECT_TRUE(created.has_value()) << created.error();
    window_ = std::move(*created);
    // Waits for the page and for the window to be mapped, because size and position settle only
    // once the window is on screen.
    const bool loaded = pump_until([&] {
      return !webkit_web_view_is_loading(window_->web_view()) &&
             gtk_widget_get_mapped(GTK_WIDGET(window_->window()));
    });
    EXPECT_TRUE(loaded);
    return *window_;
  }

  // Asks the page for a flag its own script sets, up to 100 times with 50 ms between, so for about
  // five seconds or more before the test is failed.
  void wait_for_fixture() {
    for (int i = 0; i < 100; ++i) {
      if (run_js(window_->web_view(), "return window.__fixtureLoaded === true").json == "true") {
        return;
      }
      pump_for(50);
    }
    ADD_FAILURE() << "the fixture's module script never ran";
  }

  void TearDown() override {
    // The window goes first, then the loop runs briefly so that GTK and WebKit can handle the
    // events its destruction leaves behind before the next test opens a window.
    window_.reset();
    if (gtk_ready())
      pump_for(50);
  }

  vessaro::shell::AppContext context_;
  // Declared after context_, so it is destroyed before the context it was created from.
  std::unique_ptr<ShellWindow> window_;
};

TEST_F(ShellWindowTest, OpensTheWindow900By640CentredAndTitledVessaro) {
  REQUIRE_DISPLAY();
  ShellWindow& shell = open();
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(shell.window(), &width, &height);
  gtk_window_get_position(shell.window(), &x, &y);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 640);
  GdkRectangle area{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
  // Centred on the primary monitor: at 1280 pixels wide with its left edge at 0, x should be (1280
  // - 900) / 2 = 190. Two pixels of slack allow for rounding and placement.
  EXPECT_NEAR(x, area.x + (area.width - 900) / 2, 2);
  EXPECT_NEAR(y, area.y + (area.height - 640) / 2, 2);
  EXPECT_STREQ(gtk_window_get_title(shell.window()), "Vessaro");
  EXPECT_TRUE(gtk_window_get_resizable(shell.window()));
  EXPECT_NE(gtk_window_get_icon(shell.window()), nullptr);
}

TEST_F(ShellWindowTest, CannotBeMadeSmallerThan600By480) {
  REQUIRE_DISPLAY();
  ShellWindow& shell = open();
  // Both sides are below the minimum, so each has to be raised on its own, to 600 and to 480.
  gtk_window_resize(shell.window(), 200, 100);
  pump_for(300);
  int width = 0, height = 0;
  gtk_window_get_size(shell.window(), &width, &height);
  EXPECT_EQ(width, 600);
  EXPECT_EQ(height, 480);
  gtk_window_resize(shell.window(), 1000, 700);
  // A resize takes effect only as the loop runs. The lambda writes into width and height, so the
  // checks below see its last reading.
  pump_until([&] {
    gtk_window_get_size(shell.window(), &width, &height);
    return width == 1000;
  });
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(height, 700);
}

TEST_F(ShellWindowTest, ShowsTheEmbeddedEntryDocumentWithItsScriptAndStyleSheet) {
  REQUIRE_DISPLAY();
  ShellWindow& shell = open();
  wait_for_fixture();
  EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view()), "app://localhost/index.html");
  // The text is put there by the script, so this shows that it ran and that the dash and the tick
  // came through as UTF-8.
  EXPECT_EQ(run_js(shell.web_view(), "return document.getElementById('app').textContent").json,
            R"("fixture loaded — ✓")");
  // The computed colour comes from the style sheet, so it proves that the sheet was applied and
  // not merely fetched.
  EXPECT_EQ(
      run_js(shell.web_view(), "return getComputedStyle(document.getElementById('app')).color")
          .json,
      R"js("rgb(1, 2, 3)")js");
}

TEST_F(ShellWindowTest, ServesRoutesAndMissingFilesAsTheEntryDocumentUnderThePolicy) {
  REQUIRE_DISPLAY();
  ShellWindow& shell = open();
  const auto fetched = run_js(shell.web_view(), R"js(
    const out = {};
    for (const path of ['/settings', '/assets/missing-1.js', '/assets/index-Fx7test2.css',
                        '/assets/logo.png']) {
      const response = await fetch(path);
      out[path] = {
        status: response.status,
        type: response.headers.get('content-type'),
        csp: response.headers.get('content-security-policy'),
        title: (await response.text()).includes('<title>Vessaro</title>'),
      };
    }
    return out;
  )js");
  // Must stop here on a script error: json would be empty and the parse below would throw.
  ASSERT_TRUE(fetched.error.empty()) << fetched.error;
  const auto out = nlohmann::json::parse(fetched.json);
  // Both get the entry document with status 200, even the missing .js file, so a caller cannot
  // tell a missing asset by its status.
  for (const char* path : {"/settings", "/assets/missing-1.js"}) {
    EXPECT_EQ(out[path]["status"], 200) << path;
    EXPECT_EQ(out[path]["type"], "text/html") << path;
    EXPECT_EQ(out[path]["title"], true) << path;
  }
  EXPECT_EQ(out["/assets/index-Fx7test2.css"]["type"], "text/css");
  EXPECT_EQ(out["/assets/logo.png"]["type"], "image/png");
  // The policy header goes out with the style sheet and the image too, not just with documents.
  for (const auto& [path, answer] : out.items()) {
    EXPECT_EQ(answer["csp"], "default-src 'self'; frame-src 'none'; object-src 'none'") << path;
  }
}

// The module script and the style sheet of the fixture load (the test above): the policy's
// 'self' is app://localhost. What the UI never does is refused.
TEST_F(ShellWindowTest, RefusesInlineScriptsEvalFramesAndPlugins) {
  REQUIRE_DISPLAY();
  ShellWindow& shell = open();
  wait_for_fixture();
  // The listener is added before anything is tried, and the 300 ms wait gives the violation
  // events, which arrive later, time to be collected.
  const auto result = run_js(shell.web_view(), R"js(
    const refused = [];
    document.addEventListener('securitypolicyviolation',
        (event) => refused.push(event.effectiveDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true';
    document.head.append(inline);
    let evaluated = true;
    try { eval('1'); } catch (error) { evaluated = false; }
    const frame = document.createElement('iframe');
    frame.src = '/about.html';
    document.body.append(frame);
    const plugin = document.createElement('object');
    plugin.data = '/assets/logo.png';
    document.body.append(plugin);
    await new Promise((resolve) => setTimeout(resolve, 300));
    return { inlineRan: window.__inlineRan === true, evaluated,
             framed: frame.contentDocument?.title === 'About', refused: refused.sort() };
  )js");
  ASSERT_TRUE(result.error.empty()) << result.error;
  const auto out = nlohmann::json::parse(result.json);
  EXPECT_EQ(out["inlineRan"], false);
  EXPECT_EQ(out["evaluated"], false);
  EXPECT_EQ(out["framed"], false);
  // Only these three are required, because inline code and eval may each report a violation and
  // further ones do no harm.
  EXPECT_THAT(out["refused"].get<std::vector<std::string>>(),
              testing::IsSupersetOf({"frame-src", "object-src", "script-src"}));
}

TEST_F(ShellWindowTest, StaysOnItsOwnOriginWhenThePageTriesToNavigateAway) {
  REQUIRE_DISPLAY();
  ShellWindow& shell = open();
  // The script itself finishes; it is the navigation it starts that has to be refused, hence the
  // wait before the address is checked.
  run_js(shell.web_view(), "location.href = 'http://127.0.0.1:9/elsewhere'");
  pump_for(300);
  EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view()), "app://localhost/index.html");
  // A reload at a route of the page's own origin is let through, and is answered with the entry
  // document, as the title below shows.
  run_js(shell.web_view(), "history.pushState({}, '', '/settings'); location.reload()");
  pump_until([&] { return !webkit_web_view_is_loading(shell.web_view()); });
  pump_for(100);
  EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view()), "app://localhost/settings");
  EXPECT_EQ(run_js(shell.web_view(), "return document.title").json, R"("Vessaro")");
}

TEST_F(ShellWindowTest, ResolvesAnInvokeWithTheResultAnsweredFromAnotherThread) {
  REQUIRE_DISPLAY();
  std::string seen_name, seen_args;
  std::thread worker;
  ShellWindow& shell = open([&](std::string_view name, std::string_view args, CommandReply reply) {
    // The arguments are views, so they are copied into strings to be read after the handler has
    // returned.
    seen_name = name;
    seen_args = args;
    // The reply is copied into the thread and called there, while the main thread keeps its loop
    // turning inside run_js and so can pass the answer to the page.
    worker = std::thread([reply] { reply(R"({"relay_id":"relay_1","counts":[1,2]})"); });
  });
  const auto result = run_js(shell.web_view(), R"js(
    return await window.__VESSARO_INTERNALS__.invoke('get_relay_status', { flowId: 'f1', n: 2 })
  )js");
  // The page has its answer only once the handler has run, so the thread has been started by now.
  worker.join();
  EXPECT_EQ(seen_name, "get_relay_status");
  // Compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(nlohmann::json::parse(seen_args), nlohmann::json::parse(R"({"flowId":"f1","n":2})"));
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_EQ(nlohmann::json::parse(result.json),
            nlohmann::json::parse(R"({"relay_id":"relay_1","counts":[1,2]})"));
}

TEST_F(ShellWindowTest, RejectsAnInvokeWithThePlainErrorText) {
  REQUIRE_DISPLAY();
  ShellWindow& shell = open([](std::string_view, std::string_view args, CommandReply reply) {
    // The page passes no arguments at all, and the handler still gets an empty object.
    EXPECT_EQ(args, "{}");
    reply(std::unexpected(std::string("No API key configured")));
    // Only the first reply settles the promise; a second one on the same call has no effect.
    reply(R"("a second answer is ignored")");
  });
  const auto result = run_js(shell.web_view(), R"js(
    try {
      await window.__VESSARO_INTERNALS__.invoke('ping');
      return 'resolved';
    } catch (error) {
      return { type: typeof error, text: error };
    }
  )js");
  // The rejected value is a plain string and not an Error object, so the UI can show it as it is.
  EXPECT_EQ(nlohmann::json::parse(result.json),
            nlohmann::json::parse(R"({"type":"string","text":"No API key configured"})"));
}

TEST_F(ShellWindowTest, AnswersEveryCallEvenWhenTheHandlerDropsItsReply) {
  REQUIRE_DISPLAY();
  // The reply is taken by value and destroyed unused when the handler returns. That is what must
  // trigger the rejection; without it the page would wait for ever.
  ShellWindow& shell = open([](std::string_view, std::string_view, CommandReply) {});
  const auto result = run_js(shell.web_view(), R"js(
    return await window.__VESSARO_INTERNALS__.invoke('get_logs', {}).catch((error) => 'rejected: ' + error)
  )js");
  EXPECT_EQ(result.json, R"("rejected: command get_logs ended without a reply")");
}

TEST_F(ShellWindowTest, RefusesArgumentsThatAreNotAnObjectWithoutCallingTheHandler) {
  REQUIRE_DISPLAY();
  int calls = 0;
  ShellWindow& shell = open([&](std::string_view, std::string_view, CommandReply reply) {
    ++calls;
    reply("null");
  });
  // An array is valid JSON but not an object, so the bridge rejects it before the handler could
  // count a call.
  const auto result = run_js(shell.web_view(), R"js(
    return await window.__VESSARO_INTERNALS__.invoke('ping', [1, 2]).catch((error) => error)
  )js");
  EXPECT_EQ(result.json, R"("command arguments must be a JSON object")");
  EXPECT_EQ(calls, 0);
}

TEST_F(ShellWindowTest, DeliversAnEmittedEventToItsListenersUntilTheyUnlisten) {
  REQUIRE_DISPLAY();
  ShellWindow& shell = open();
  wait_for_fixture();
  // The results are kept on window because each run_js body is a function of its own whose locals
  // are gone afterwards. The second listener checks that events are told apart by name.
  run_js(shell.web_view(), R"js(
    window.__got = [];
    window.__unlisten = await window.__VESSARO_INTERNALS__.listen('relay:ping_ok',
        (event) => window.__got.push(event));
    await window.__VESSARO_INTERNALS__.listen('relay:other', () => window.__got.push('wrong'));
  )js");
  // Joining at once blocks the main thread, so emit must hand the event over and return without
  // waiting for the loop.
  std::thread([] {
    vessaro::shell::EventEmitter emitter;
    vessaro::relay::EventSink& sink = emitter;
    // The closing tag and the line separator are characters that could break a payload pasted into
    // script text; they have to arrive unchanged.
    sink.emit("relay:ping_ok", R"({"flows":[],"org_name":"Acme </script> \u2028"})");
  }).join();
  // Delivery needs the main loop, and the length is asked afresh on each turn until the one event
  // has arrived.
  pump_until([&] { return run_js(shell.web_view(), "return window.__got.length").json == "1"; });
  EXPECT_EQ(nlohmann::json::parse(run_js(shell.web_view(), "return window.__got").json),
            nlohmann::json::parse(R"([{"event":"relay:ping_ok",
                                       "payload":{"flows":[],"org_name":"Acme </script> \u2028"}}])"));

  run_js(shell.web_view(), "window.__unlisten()");
  vessaro::shell::EventEmitter().emit("relay:ping_ok", "{}");
  // Gives a wrongly delivered event time to show up, since the count staying at 1 would prove
  // nothing straight after the emit.
  pump_for(200);
  EXPECT_EQ(run_js(shell.web_view(), "return window.__got.length").json, "1");
}

TEST_F(ShellWindowTest, GivesAPageOfAnotherOriginNoAnswerAndNoEvents) {
  REQUIRE_DISPLAY();
  int calls = 0;
  ShellWindow& shell = open(answering(calls));
  webkit_web_view_load_uri(shell.web_view(), "about:blank");
  // Both conditions are needed: the old page is not loading either, so the loading flag alone
  // could be satisfied too early.
  pump_until([&] {
    return g_strcmp0(webkit_web_view_get_uri(shell.web_view()), "about:blank") == 0 &&
           !webkit_web_view_is_loading(shell.web_view());
  });
  // Stops the test if the page did not change, as the checks below mean something only on a
  // foreign origin.
  ASSERT_STREQ(webkit_web_view_get_uri(shell.web_view()), "about:blank");
  // The bridge object is present on this page too, so listening raises no error; the refusal lies
  // in the message getting undefined and the handler not being called.
  const auto result = run_js(shell.web_view(), R"js(
    window.__got = [];
    await window.__VESSARO_INTERNALS__.listen('relay:ping_ok', (event) => window.__got.push(event));
    const reply = await window.webkit.messageHandlers.vessaro.postMessage({ cmd: 'ping', args: {} });
    return reply === undefined ? 'no answer' : reply;
  )js");
  EXPECT_EQ(result.json, R"("no answer")");
  EXPECT_EQ(calls, 0);
  vessaro::shell::EventEmitter().emit("relay:ping_ok", "{}");
  pump_for(200);
  EXPECT_EQ(run_js(shell.web_view(), "return window.__got.length").json, "0");
}

// The handler is visible to every frame of the page; only the main frame's bridge is answered.
TEST_F(ShellWindowTest, AnswersOnlyTheMainFramesBridge) {
  REQUIRE_DISPLAY();
  int calls = 0;
  ShellWindow& shell = open(answering(calls));
  wait_for_fixture();
  // Three attempts in one page: a direct post from the main frame with a made-up key, a post from
  // a child frame, and a proper invoke. The first shows that being in the main frame is not
  // enough.
  const auto result = run_js(shell.web_view(), R"js(
    const direct = await window.webkit.messageHandlers.vessaro.postMessage(
        { cmd: 'ping', args: {}, key: 'guessed' });
    const frame = document.createElement('iframe');
    document.body.append(frame);
    const framed = await frame.contentWindow.webkit.messageHandlers.vessaro.postMessage(
        { cmd: 'ping', args: {} });
    const bridged = await window.__VESSARO_INTERNALS__.invoke('ping');
    return { direct: direct ?? 'no answer', framed: framed ?? 'no answer', bridged };
  )js");
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_EQ(
      nlohmann::json::parse(result.json),
      nlohmann::json::parse(R"({"direct":"no answer","framed":"no answer","bridged":"answered"})"));
  // One call for three attempts, so the two refused ones were stopped before the handler and not
  // merely left unanswered.
  EXPECT_EQ(calls, 1);
}

TEST(OwnOrigin, IsAppLocalhostAndNothingThatMerelyStartsLikeIt) {
  EXPECT_TRUE(vessaro::shell::is_own_origin("app://localhost"));
  EXPECT_TRUE(vessaro::shell::is_own_origin("app://localhost/settings?x=1"));
  // The text after the host decides: the end or a slash is accepted, while a longer host name or a
  // port makes it another origin.
  EXPECT_FALSE(vessaro::shell::is_own_origin("app://localhost.example.com/"));
  EXPECT_FALSE(vessaro::shell::is_own_origin("app://localhost:8080/"));
  EXPECT_FALSE(vessaro::shell::is_own_origin("http://localhost/"));
  EXPECT_FALSE(vessaro::shell::is_own_origin("about:blank"));
}

TEST(TrayIcon, ShowsTheTooltipWithTheEmbeddedImageAndNoHostNeeded) {
  REQUIRE_DISPLAY();
  // Built with no assets, which the tray does not need: its image comes with the context.
  const auto context = vessaro::shell::build_app_context({});
  auto tray = vessaro::shell::Tray::create(context.tray, context.identity.identifier);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_EQ((*tray)->tooltip(), "Vessaro — SMS Relay");
  gchar* contents = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents((*tray)->icon_path().c_str(), &contents, &length, nullptr));
  // The icon is handed over as a file, so the file's bytes are compared with the image. Building
  // the string from a length keeps zero bytes, which image data may contain.
  EXPECT_EQ(std::string(contents, length),
            std::string(context.tray.image.begin(), context.tray.image.end()));
  g_free(contents);
}

}  // namespace
