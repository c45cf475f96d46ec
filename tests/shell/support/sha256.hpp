// The policy form of a script's hash, computed independently of the generator.
#pragma once

#include <glib.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tarvo::shell::testing {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline std::string policy_sha256(const std::string& bytes) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(checksum, digest, &len);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, len);
    std::string text = std::string("'sha256-") + base64 + "'";
    g_free(base64);
    return text;
}

}  // namespace tarvo::shell::testing
