#include "model/ids.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tarvo {
namespace {

boost::uuids::uuid random_uuid() {
    // The generator is not thread-safe; each thread keeps its own, seeded from the OS.
    thread_local boost::uuids::random_generator generator;
    return generator();
}

}  // namespace

std::string new_uuid() { return boost::uuids::to_string(random_uuid()); }

std::string new_token() {
    static constexpr char hex[] = "0123456789abcdef";
    const boost::uuids::uuid id = random_uuid();
    std::string out;
    out.reserve(32);
    for (const auto byte : id) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xF]);
    }
    return out;
}

}  // namespace tarvo
