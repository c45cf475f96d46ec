/*
 * Builds the window's web context and answers its custom-scheme requests from the embedded asset
 * table. create_web_context roots the context's data manager in the two storage folders, registers
 * answer_asset_request for the scheme with the table as its user data, and marks the scheme secure
 * and CORS-enabled. Each request is checked by is_app_uri and served through serve_asset. It ends
 * either with a NOT_FOUND error or with a 200 response carrying the content type and, when
 * serve_asset supplies one, the policy header.
 */
#include "shell/web_context.hpp"

#include "shell/app_config.hpp"

#include "shell/shell_log.hpp"

#include <string>

namespace tarvo::shell {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Every request of the page for tarvo://localhost/...: the asset table with its fallbacks,
// decompressed afresh; the policy header on pages only.
void answer_asset_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto& assets = *static_cast<const AssetTable*>(user_data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing or empty path is served as the root "/".
    std::string request_path = path && *path ? path : "/";
    // Only the application's own origin is served. Another host, an explicit port or user
    // information under this scheme gets an error, not an asset.
    if (!is_app_uri(uri)) {
        finish_with_error(request, "asset not found: " + std::string(uri ? uri : ""));
        return;
    }
    auto served = serve_asset(assets, request_path, config::content_security_policy);
    if (!served) {
        shell_log()->error("{}", served.error().display());
        finish_with_error(request, served.error().display());
        return;
    }
    gsize size = served->body.size();
    // The body moves to the heap so the GBytes can point straight at its characters. The free
    // function deletes the string when the last reference to the bytes is dropped.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream and later the response hold their own references, so each local reference is
    // dropped as soon as the next object has taken it.
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy) {
        soup_message_headers_replace(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

WebStorageDirs default_web_storage_dirs() {
    return WebStorageDirs{
        std::filesystem::path(g_get_user_data_dir()) / config::package_name / "webview",
        std::filesystem::path(g_get_user_cache_dir()) / config::package_name / "webview",
    };
}

WebKitWebContext* create_web_context(const AssetTable& assets, const WebStorageDirs& dirs) {
    WebKitWebsiteDataManager* storage = webkit_website_data_manager_new(
        "base-data-directory", dirs.data.c_str(), "base-cache-directory", dirs.cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(storage);
    // The context keeps the data manager, so the local reference can go at once.
    g_object_unref(storage);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    std::string scheme(config::scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_asset_request,
                                           const_cast<AssetTable*>(&assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return context;
}

bool is_app_uri(const char* uri) {
    if (!uri) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    // Both scheme and host must equal the configured ones, the port must be absent (-1) and there
    // must be no user information. For example, the right host followed by ":8080" is refused.
    bool ok = scheme && host && config::scheme == scheme && config::host == host && g_uri_get_port(parsed) == -1 &&
              g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return ok;
}

}  // namespace tarvo::shell
