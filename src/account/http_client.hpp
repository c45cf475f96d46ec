// The program's one HTTPS client, built once at start-up with the defaults and shared by
// every account command without a lock.
#pragma once

#include "model/app_error.hpp"

#include <memory>

namespace tarvo {

class HttpClient {
public:
    // Fails with the client library's own text when it cannot be initialised.
    static Result<std::shared_ptr<HttpClient>> create();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

private:
    HttpClient() = default;
};

}  // namespace tarvo
