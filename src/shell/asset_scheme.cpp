// The app scheme: every request is answered from the embedded assets, never from disk or network.
#include <libsoup/soup.h>

#include "log/log.h"
#include "shell/app_impl.h"
#include "shell/asset_server.h"

namespace quorin_agent::shell {
namespace {

constexpr std::string_view kTarget = "quorin_agent::shell";

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(app->context, path != nullptr ? path : "");
  if (!served) {
    log::warn(kTarget, "asset not served",
              {log::text("path", path != nullptr ? path : ""),
               log::text("error", served.error().message)});
    GErrorPtr error(g_error_new_literal(
        G_IO_ERROR, served.error().not_found ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_FAILED,
        served.error().message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize size = served->body.size();
  GBytesPtr bytes(g_bytes_new(served->body.data(), size));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), served->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!served->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(App::Impl& app) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(app.web_context.get(), scheme.c_str(), on_app_request,
                                         &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace quorin_agent::shell
