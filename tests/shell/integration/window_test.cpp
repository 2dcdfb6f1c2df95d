// The real window shell under Xvfb: the window as the X server sees it, the page with its
// content policy, the script bridge to the dispatcher, and link opening.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "commands/dispatch.h"
#include "fixtures/shell_driver.h"
#include "fixtures/x11_window.h"
#include "log/log.h"
#include "support/test_support.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <gdk/gdkx.h>

namespace quorin_agent {
namespace {

using test::call_async_js;
using test::eval_js;
using test::pump_until;
using test::run_shell;
using test::wait_for_page;

// The page's inline script sets the sign-up link's address; it runs only if its hash admits it.
constexpr const char* kScriptMark = "document.getElementById('signupLink').getAttribute('href')";
constexpr const char* kScriptMarkValue = "https://quorin.example";

shell::Builder agent_builder() {
  shell::Builder builder;
  builder.link_opening();
  builder.invoke_handler(commands::dispatch_ui_command);
  return builder;
}

TEST(Window, MainWindowAsTheXServerSeesIt) {
  test::XWindowFacts facts;
  auto code = run_shell(agent_builder(), [&](shell::App& app) {
    GtkWindow* window = app.window("main");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    gdk_display_sync(gdk_display_get_default());
    test::XConnection x;
    ASSERT_TRUE(x.ok());
    auto read = x.facts(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
    ASSERT_TRUE(read);
    facts = *read;
  });
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(facts.wm_name, "Quorin Agent");
  EXPECT_EQ(facts.net_wm_name, "Quorin Agent");
  EXPECT_EQ(facts.width, 460u);
  EXPECT_EQ(facts.height, 640u);
  // Not resizable: the window manager is told min == max == the size.
  EXPECT_TRUE(facts.has_min_size);
  EXPECT_TRUE(facts.has_max_size);
  EXPECT_EQ(facts.min_width, 460);
  EXPECT_EQ(facts.min_height, 640);
  EXPECT_EQ(facts.max_width, 460);
  EXPECT_EQ(facts.max_height, 640);
  // The default icon.
  EXPECT_EQ(facts.icon_width, 32u);
  EXPECT_EQ(facts.icon_height, 32u);
}

TEST(Window, PageRunsUnderItsPolicyWithAFreshNoncePerLoad) {
  std::vector<std::string> nonces;
  auto code = run_shell(agent_builder(), [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(wait_for_page(view));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "quorin://localhost/index.html");
    for (int load = 0; load < 2; ++load) {
      // The inline script ran: admitted by its hash.
      EXPECT_EQ(eval_js(view, kScriptMark), kScriptMarkValue);
      // The style element applied: admitted by its nonce.
      EXPECT_EQ(eval_js(view, "getComputedStyle(document.body).marginTop"), "0px");
      // Anything else inline is refused by the delivered policy: a script without the hash, and
      // a style without the nonce (the nonce makes 'unsafe-inline' void).
      EXPECT_EQ(eval_js(view,
                        "const s = document.createElement('script');"
                        "s.textContent = 'window.injected = 1';"
                        "document.body.appendChild(s); String(window.injected)"),
                "undefined");
      EXPECT_EQ(eval_js(view,
                        "const st = document.createElement('style');"
                        "st.textContent = 'body { margin-left: 7px }';"
                        "document.head.appendChild(st);"
                        "getComputedStyle(document.body).marginLeft"),
                "0px");
      nonces.push_back(eval_js(view, "document.querySelector('style').nonce"));
      if (load == 0) {
        test::LoadCounter loads(view);
        webkit_web_view_reload(view);
        ASSERT_TRUE(pump_until([&] { return loads.finished() >= 1; }));
        ASSERT_TRUE(wait_for_page(view));
      }
    }
  });
  ASSERT_TRUE(code) << code.error().display();
  ASSERT_EQ(nonces.size(), 2u);
  for (const auto& nonce : nonces) EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9]{1,20}")));
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST(Window, InvokeReachesTheDispatcher) {
  test::XConnection x;
  ASSERT_TRUE(x.ok());
  const std::string monitors = "[{\"index\":0,\"name\":\"X11 root\",\"width\":" +
                               std::to_string(x.screen()->width_in_pixels) +
                               ",\"height\":" + std::to_string(x.screen()->height_in_pixels) +
                               ",\"isPrimary\":true}]";
  struct Case {
    const char* call;
    std::string expected;  // {"ok":…} or {"error":…,"type":…}
    bool prefix = false;   // the engine's own words follow
  };
  const Case cases[] = {
      {"window.quorin.invoke('list_monitors', {})", "{\"ok\":" + monitors + "}"},
      {"window.quorin.invoke('list_monitors')", "{\"ok\":" + monitors + "}"},
      {"window.quorin.invoke('list_monitors', {extra: [1, 2]})", "{\"ok\":" + monitors + "}"},
      {"window.quorin.invoke('no_such_command', {})",
       R"({"error":"command no_such_command not found","type":"string"})"},
      {"window.quorin.invoke('List_monitors', {})",
       R"({"error":"command List_monitors not found","type":"string"})"},
      {"window.quorin.invoke(42, {})",
       R"({"error":"invalid invocation: the command name must be a string","type":"string"})"},
      // Arguments JSON cannot carry: a function is left out, a cycle is refused.
      {"window.quorin.invoke('list_monitors', {f: () => 1})", "{\"ok\":" + monitors + "}"},
      {"(() => { const a = {}; a.self = a; return window.quorin.invoke('list_monitors', a); })()",
       R"({"error":"command list_monitors: invalid arguments: )", true},
  };
  std::vector<std::string> results;
  auto code = run_shell(agent_builder(), [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    ASSERT_TRUE(wait_for_page(view));
    EXPECT_EQ(eval_js(view, "typeof window.quorin.invoke"), "function");
    for (const auto& c : cases) {
      results.push_back(call_async_js(
          view, std::string("try { return JSON.stringify({ok: await ") + c.call +
                    "}); } catch (e) { return JSON.stringify({error: e, type: typeof e}); }"));
    }
  });
  ASSERT_TRUE(code) << code.error().display();
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (cases[i].prefix) {
      EXPECT_EQ(results[i].substr(0, cases[i].expected.size()), cases[i].expected) << cases[i].call;
      EXPECT_TRUE(results[i].ends_with(R"(","type":"string"})")) << results[i];
    } else {
      EXPECT_EQ(results[i], cases[i].expected) << cases[i].call;
    }
  }
}

// The web view goes with its window once the page has used the bridge: nothing of the shell
// (the bridge, its pending replies, the signal handlers) keeps it. The leak check of the
// sanitizer build cannot see this one (tests/sanitizers/lsan.supp).
TEST(Window, TheWebViewIsReleasedWithTheApp) {
  // Object data is let go when the object is finalized (weak references go at dispose already,
  // which destroying the window does whoever still holds the view).
  bool finalized = false;
  std::string answer;
  auto code = run_shell(agent_builder(), [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    ASSERT_NE(view, nullptr);
    g_object_set_data_full(G_OBJECT(view), "quorin-test-finalized", &finalized,
                           [](gpointer flag) { *static_cast<bool*>(flag) = true; });
    ASSERT_TRUE(wait_for_page(view));
    answer = call_async_js(view, "return typeof (await window.quorin.invoke('list_monitors'));");
  });
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(answer, "object");
  EXPECT_TRUE(finalized) << "the web view outlived its app";
}

// A desktop handler for mail and web addresses that records what it is given, made for this test
// in its own XDG directories, so the real GIO lookup and launch are used (and no browser starts).
class RecordingLinkHandler {
 public:
  RecordingLinkHandler()
      : root_(test::make_temp_dir("links")),
        data_("XDG_DATA_HOME", root_ + "/data"),
        config_("XDG_CONFIG_HOME", root_ + "/config") {
    std::filesystem::create_directories(root_ + "/data/applications");
    std::filesystem::create_directories(root_ + "/config");
    const std::string script = root_ + "/record.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_path() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(root_ + "/data/applications/quorin-test-mail.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test mail\nExec=" << script
        << " %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/https;x-scheme-handler/http;\n";
    std::ofstream(root_ + "/config/mimeapps.list")
        << "[Default Applications]\n"
           "x-scheme-handler/mailto=quorin-test-mail.desktop\n"
           "x-scheme-handler/https=quorin-test-mail.desktop\n"
           "x-scheme-handler/http=quorin-test-mail.desktop\n";
  }

  std::string log_path() const { return root_ + "/opened.txt"; }
  std::vector<std::string> opened() const {
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string root_;
  test::ScopedEnv data_;
  test::ScopedEnv config_;
};

std::string click_link(const std::string& href, const char* target) {
  return std::string("(() => { const a = document.createElement('a'); a.href = '") + href + "'; " +
         (target ? std::string("a.target = '") + target + "'; " : "") +
         "a.textContent = 'link'; document.body.appendChild(a); a.click(); return 'clicked'; })()";
}

TEST(Window, LinksOpenWithTheDesktopHandlerAndTheWindowStays) {
  RecordingLinkHandler handler;
  std::vector<std::string> opened_after_first;
  auto code = run_shell(agent_builder(), [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    ASSERT_TRUE(wait_for_page(view));
    // Refused by the pattern (nothing word-like after "mailto:"), then an accepted one: when the
    // accepted address arrives, the refused one must not be there before it.
    ASSERT_EQ(eval_js(view, click_link("mailto:?subject=hi", "_blank")), "clicked");
    ASSERT_EQ(eval_js(view, click_link("mailto:help@quorin.example", "_blank")), "clicked");
    ASSERT_TRUE(pump_until([&] { return !handler.opened().empty(); }));
    opened_after_first = handler.opened();
    // A link without target "_blank" goes to the desktop as well instead of leaving the page.
    ASSERT_EQ(eval_js(view, click_link("mailto:second@quorin.example", nullptr)), "clicked");
    ASSERT_TRUE(pump_until([&] { return handler.opened().size() >= 2; }));
    // The page's own sign-up link.
    ASSERT_EQ(eval_js(view, "document.getElementById('signupLink').click(); 'clicked'"), "clicked");
    ASSERT_TRUE(pump_until([&] { return handler.opened().size() >= 3; }));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "quorin://localhost/index.html");
    EXPECT_EQ(eval_js(view, kScriptMark), kScriptMarkValue);
  });
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(opened_after_first, std::vector<std::string>{"mailto:help@quorin.example"});
  EXPECT_EQ(handler.opened(),
            (std::vector<std::string>{"mailto:help@quorin.example", "mailto:second@quorin.example",
                                      "https://quorin.example/"}));
}

TEST(Window, PageWritesTextToTheClipboard) {
  std::string copied;
  std::string outcome;
  auto code = run_shell(agent_builder(), [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    ASSERT_TRUE(wait_for_page(view));
    outcome =
        call_async_js(view,
                      "try { await navigator.clipboard.writeText('123-456'); return 'written'; }"
                      " catch (e) { return 'refused: ' + e; }");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    pump_until([&] { return gtk_clipboard_wait_is_text_available(clipboard); },
               std::chrono::seconds(5));
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text != nullptr) copied = text;
    g_free(text);
  });
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(outcome, "written");
  EXPECT_EQ(copied, "123-456");
}

TEST(Window, NeverNavigatesAwayFromTheAppScheme) {
  std::vector<std::string> lines;
  // The refusal is logged at debug; a capturing log shows when it has been decided.
  ASSERT_TRUE(log::install(
      std::make_unique<log::Logger>(log::Filter::from_env_value("quorin_agent::shell=debug"), false,
                                    [&](std::string_view line) { lines.emplace_back(line); })));
  auto code = run_shell(agent_builder(), [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    ASSERT_TRUE(wait_for_page(view));
    const std::string away = "data:text/html,<p>elsewhere</p>";
    ASSERT_EQ(eval_js(view, "location.href = '" + away + "'; 'sent'"), "sent");
    ASSERT_TRUE(pump_until([&] {
      for (const auto& line : lines) {
        if (line.find("navigation refused") != std::string::npos &&
            line.find("data:text/html") != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
    ASSERT_TRUE(wait_for_page(view));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "quorin://localhost/index.html");
    EXPECT_EQ(eval_js(view, kScriptMark), kScriptMarkValue);
  });
  ASSERT_TRUE(code) << code.error().display();
}

}  // namespace
}  // namespace quorin_agent
