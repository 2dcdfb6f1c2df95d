// The page in the agent's real window under Xvfb: the native bridge, the support-code commands
// and the fake backend, with the remembered sign-in kept in the desktop's real secret store.
#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "backend/keystore.h"
#include "commands/dispatch.h"
#include "commands/saved_session.h"
#include "fixtures/fake_backend.h"
#include "fixtures/shell_driver.h"
#include "session/manager.h"
#include "support/test_support.h"

namespace quorin_agent {
namespace {

using test::eval_js;
using test::pump_until;
using test::run_shell;
using test::wait_for_page;

// The window size that every screenshot must match.
constexpr int kWidth = 460;
constexpr int kHeight = 640;

// The agent's builder: link opening, the shared session manager, and the command dispatcher as the
// invoke handler.
shell::Builder agent_builder() {
  shell::Builder builder;
  builder.link_opening();
  builder.manage(session::make_shared_session_manager());
  builder.invoke_handler(commands::dispatch_ui_command);
  return builder;
}

// Joins, with commas, the ids of the views without the hidden class. It returns "" when none is
// visible and "view-login,view-code" when two are, so an exact match on one id means exactly that
// view is shown.
std::string visible_view(WebKitWebView* view) {
  return eval_js(view,
                 "['view-loading', 'view-login', 'view-code'].filter("
                 "id => !document.getElementById(id).classList.contains('hidden')).join()");
}

// Polls for up to 30 seconds.
bool wait_for_view(WebKitWebView* view, const std::string& id) {
  return pump_until([&] { return visible_view(view) == id; }, std::chrono::seconds(30));
}

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// Takes a picture of what the view shows and writes it into the build directory as a PNG.
std::string screenshot(WebKitWebView* view, const std::string& name) {
  // The snapshot callback fills this struct on the GLib main loop, which pump_until iterates until
  // done is set.
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        GError* error = nullptr;
        // The returned surface belongs to the caller; it is released through SurfacePtr below.
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) {
          s->error = error->message;
          g_error_free(error);
        }
        s->done = true;
      },
      &shot);
  EXPECT_TRUE(pump_until([&] { return shot.done; })) << "no snapshot of " << name;
  EXPECT_NE(shot.surface, nullptr) << shot.error;
  if (shot.surface == nullptr) return {};
  SurfacePtr surface(shot.surface, cairo_surface_destroy);
  // Screenshots go under the build directory, which is created if missing.
  const std::string dir = std::string(QUORIN_BUILD_DIR) + "/page-screenshots";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name + ".png";
  EXPECT_EQ(cairo_surface_write_to_png(surface.get(), path.c_str()), CAIRO_STATUS_SUCCESS);
  return path;
}

// Reads a screenshot back: it must be an image of the window's size that shows something (more
// than the background and a few shades).
void expect_picture_of_window(const std::string& path) {
  // An empty path means the screenshot already failed.
  ASSERT_FALSE(path.empty());
  ASSERT_GT(std::filesystem::file_size(path), 0u) << path;
  SurfacePtr image(cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy);
  ASSERT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS) << path;
  EXPECT_EQ(cairo_image_surface_get_width(image.get()), kWidth) << path;
  EXPECT_EQ(cairo_image_surface_get_height(image.get()), kHeight) << path;
  // Flush before reading pixel memory directly.
  cairo_surface_flush(image.get());
  const unsigned char* data = cairo_image_surface_get_data(image.get());
  // The stride is bytes per row, which may be more than width times four.
  const int stride = cairo_image_surface_get_stride(image.get());
  std::set<std::uint32_t> colours;
  // Samples every second row and column, reading each pixel as one 32-bit value. More than 20
  // distinct values counts as real content.
  for (int y = 0; y < cairo_image_surface_get_height(image.get()); y += 2) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < cairo_image_surface_get_width(image.get()); x += 2) colours.insert(row[x]);
  }
  EXPECT_GT(colours.size(), 20u) << path << " looks empty";
}

std::string js_text(WebKitWebView* view, const std::string& id) {
  return eval_js(view, "document.getElementById('" + id + "').textContent");
}

TEST(PageWindow, RememberedSignInGivesTheCodeAfterARestartUntilLogOut) {
  test::FakeBackend backend;
  // Points the agent at the fake backend and makes it trust the backend's certificate authority.
  test::ScopedEnv api("QUORIN_API_BASE_URL", backend.base_url());
  test::ScopedEnv roots("SSL_CERT_FILE", backend.ca_file());
  backend::OsKeyStore store;
  // Clears any sign-in left in the real secret store, so the first run starts at the form.
  commands::forget_session(store);
  const std::regex formatted_code("[0-9]{3}-[0-9]{3}");

  // First run: the form, signing in with "remember" ticked.
  std::string first_code;
  auto run = run_shell(agent_builder(), [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    ASSERT_TRUE(wait_for_page(view));
    ASSERT_TRUE(wait_for_view(view, "view-login"));
    EXPECT_EQ(js_text(view, "loginStatus"), "");
    expect_picture_of_window(screenshot(view, "login"));
    EXPECT_EQ(eval_js(view, "document.getElementById('remember').checked"), "true");
    // The email is padded with spaces to check that the remembered sign-in is stored trimmed. The
    // trailing 'clicked' gives eval_js a string result.
    eval_js(view,
            "document.getElementById('email').value = ' user@example.com ';"
            "document.getElementById('password').value = 'correct horse';"
            "document.getElementById('getBtn').click(); 'clicked'");
    // On failure, the message shows why the code view never appeared.
    ASSERT_TRUE(wait_for_view(view, "view-code")) << js_text(view, "loginStatus");
    first_code = js_text(view, "codeValue");
    EXPECT_TRUE(std::regex_match(first_code, formatted_code)) << first_code;
    EXPECT_TRUE(js_text(view, "countdown").starts_with("Geçerlilik: "))
        << js_text(view, "countdown");
    expect_picture_of_window(screenshot(view, "code"));
  });
  ASSERT_TRUE(run) << run.error().display();
  // Ticking "remember" saved the sign-in once the first run ended.
  EXPECT_TRUE(commands::has_saved_session(store));
  ASSERT_EQ(backend.requests_to("/api/auth/login").size(), 1u);

  // Second run, as after a restart: the remembered sign-in yields a code without the form. The
  // sign-in is held back a moment so that the loading view can be seen.
  backend.delay_next("/api/auth/login", std::chrono::milliseconds(1500));
  // This run signs in from the stored session, with no form input.
  run = run_shell(agent_builder(), [&](shell::App& app) {
    WebKitWebView* view = app.web_view("main");
    ASSERT_TRUE(wait_for_page(view));
    // The 1.5-second delay on the login reply keeps the loading view up long enough to see it and
    // take its screenshot.
    ASSERT_TRUE(wait_for_view(view, "view-loading"));
    expect_picture_of_window(screenshot(view, "loading"));
    ASSERT_TRUE(wait_for_view(view, "view-code")) << js_text(view, "loginStatus");
    const std::string code = js_text(view, "codeValue");
    EXPECT_TRUE(std::regex_match(code, formatted_code)) << code;
    // Each sign-in is expected to yield a new code.
    EXPECT_NE(code, first_code) << "a fresh code for the new pairing";
    EXPECT_EQ(eval_js(view, "document.getElementById('email').value"), "")
        << "the page never learns the remembered address";
    expect_picture_of_window(screenshot(view, "code-after-restart"));

    // Log out: back to the form, and the agent forgets the sign-in.
    eval_js(view, "document.getElementById('logoutBtn').click(); 'clicked'");
    ASSERT_TRUE(wait_for_view(view, "view-login"));
    EXPECT_EQ(eval_js(view, "document.getElementById('password').value"), "");
    expect_picture_of_window(screenshot(view, "login-after-logout"));
    // Asks through the page bridge as well as checking the store directly after the run.
    EXPECT_EQ(
        test::call_async_js(
            view, "return JSON.stringify(await window.quorin.invoke('has_saved_session', {}))"),
        "false");
  });
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_FALSE(commands::has_saved_session(store));
  const auto logins = backend.requests_to("/api/auth/login");
  ASSERT_EQ(logins.size(), 2u);
  // The second run sent the same body as the first, so the stored email was the trimmed one.
  EXPECT_EQ(logins[1].body, logins[0].body) << "the remembered sign-in, trimmed as typed";
  EXPECT_NE(logins[0].body.find("\"email\":\"user@example.com\""), std::string::npos)
      << logins[0].body;

  // A third start shows the form at once.
  run = run_shell(agent_builder(), [&](shell::App& app) {
    // With the sign-in forgotten, this run must show the form and send no login.
    WebKitWebView* view = app.web_view("main");
    ASSERT_TRUE(wait_for_page(view));
    ASSERT_TRUE(wait_for_view(view, "view-login"));
  });
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(backend.requests_to("/api/auth/login").size(), 2u);
}

}  // namespace
}  // namespace quorin_agent
