#include "account/http_client.hpp"

#include <curl/curl.h>


namespace tarvo {

Result<std::shared_ptr<HttpClient>> HttpClient::create() {
    // libcurl's global state is set up once per process and never torn down: other threads
    // may still be using handles when the program ends.
    static CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return AppError::other(curl_easy_strerror(global));
    return std::shared_ptr<HttpClient>(new HttpClient());
}

HttpClient::~HttpClient() = default;

}  // namespace tarvo
