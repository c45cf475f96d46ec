/*
 * Builds the small JSON values that commands answer with, and checks that a required argument key
 * is present.
 */
#include "lib/command_args.hpp"

#include "model/json_text.hpp"

namespace tarvo {

JsonText json_null() { return {"null"}; }

JsonText json_string(std::string_view text) {
    JsonText out;
    json::append_string(out.text, text);
    return out;
}

JsonText json_integer(std::int64_t value) {
    JsonText out;
    json::append_int(out.text, value);
    return out;
}

// Absence is reported through the shared argument-error form, so the front end sees the same
// rejection text as for a failed typed read.
Status CommandArgs::require(std::string_view key) const {
    if (json::detail::find_argument(payload_, key)) return ok_status();
    return json::detail::argument_error(key, command_,
                                        "command " + command_ + " missing required key " + std::string(key));
}

}  // namespace tarvo
