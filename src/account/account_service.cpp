/*
 * Chooses the account service's base address and decides which addresses may be handed to the
 * browser. Both checks parse with Boost.URL and share one loopback test, which looks only at an IP
 * literal host, so a name such as localhost never counts as loopback.
 */
#include "account/account_service.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace tarvo {
namespace {

namespace urls = boost::urls;

bool is_loopback_host(const urls::url_view& url) {
    switch (url.host_type()) {
        case urls::host_type::ipv4: return (url.host_ipv4_address().to_uint() >> 24) == 127;
        case urls::host_type::ipv6: return url.host_ipv6_address() == urls::ipv6_address::loopback();
        default: return false;
    }
}

}  // namespace

Result<AccountService> account_service(const std::optional<std::string>& test_override) {
    // Without an override, the built-in address is used unchecked.
    if (!test_override) return AccountService{std::string(kAccountServiceAddress), false};
    auto parsed = urls::parse_absolute_uri(*test_override);
    bool usable = parsed.has_value();
    if (usable) {
        const urls::url_view& url = *parsed;
        usable = (url.scheme_id() == urls::scheme::http || url.scheme_id() == urls::scheme::https) &&
                 url.has_authority() && !url.has_userinfo() && is_loopback_host(url) && url.encoded_path().empty() &&
                 !url.has_query() && !url.has_fragment();
    }
    if (!usable) {
        return AppError::other(fmt::format(
            "The account service for tests must be an http or https address on a loopback IP address: {}",
            *test_override));
    }
    return AccountService{*test_override, true};
}

bool is_openable_sign_in_page(std::string_view address, const AccountService& service) {
    auto parsed = urls::parse_absolute_uri(address);
    if (!parsed) return false;
    const urls::url_view& url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty()) return false;
    // Any https host passes; http needs both the loopback service and a loopback host.
    if (url.scheme_id() == urls::scheme::https) return true;
    return url.scheme_id() == urls::scheme::http && service.loopback_test_service && is_loopback_host(url);
}

}  // namespace tarvo
