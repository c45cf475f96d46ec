/*
 * Serves the embedded front end from an asset table. serve_asset tries up to four candidate paths
 * in order. For each candidate, find_entry looks for an exact path match and brotli_decompress
 * turns the stored stream into plain bytes. The first candidate that yields bytes gets a content
 * type from content_type_for and, when it is an HTML page, a policy from page_policy built from
 * the configured policy and the table's three script hashes. Each request decompresses again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <vector>

namespace tarvo::shell {

namespace {

// The decoder is called with no output buffer, so it keeps its output internally and
// BrotliDecoderTakeOutput hands each piece over. The loop repeats only while the decoder reports
// it needs more output. A truncated stream, including an empty span, ends with NEEDS_MORE_INPUT,
// and damaged data ends with ERROR; both yield nothing.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder) return std::nullopt;
    std::string out;
    size_t available_in = stream.size();
    const uint8_t* next_in = stream.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = 0;
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, nullptr, nullptr);
        size_t chunk_size = 0;
        const uint8_t* chunk = BrotliDecoderTakeOutput(decoder, &chunk_size);
        out.append(reinterpret_cast<const char*>(chunk), chunk_size);
    }
    // Trailing bytes after the stream's end make it as damaged as a truncated one.
    bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    // The decoder is destroyed on both the success and the failure path before returning.
    BrotliDecoderDestroyInstance(decoder);
    if (!complete) return std::nullopt;
    return out;
}

// A linear scan; with duplicate paths the first entry wins.
const AssetEntry* find_entry(const AssetTable& table, std::string_view path) {
    for (const auto& entry : table.entries) {
        if (entry.path == path) return &entry;
    }
    return nullptr;
}

// Strips only spaces, tabs and newlines; a carriage return stays part of the text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

bool starts_with_bytes(std::string_view bytes, std::string_view signature) { return bytes.starts_with(signature); }

}  // namespace

std::optional<std::string> asset_bytes(const AssetTable& table, std::string_view path) {
    const AssetEntry* entry = find_entry(table, path);
    if (!entry) return std::nullopt;
    return brotli_decompress(entry->brotli);
}

// Directives keep their order; empty ones from doubled or trailing semicolons are dropped. For
// example, "default-src 'self';; script-src 'self'" with hashes h1 h2 h3 becomes "default-src
// 'self'; script-src 'self' h1 h2 h3". Every script-src directive gets the hashes. Without one,
// "script-src 'self' h1 h2 h3" is appended last.
std::string page_policy(std::string_view configured_policy, const std::array<std::string_view, 3>& script_hashes) {
    std::vector<std::string> directives;
    bool has_script_src = false;
    std::string_view rest = configured_policy;
    while (!rest.empty()) {
        size_t end = rest.find(';');
        std::string_view directive = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (directive.empty()) continue;
        std::string text(directive);
        std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
        if (name == "script-src") {
            has_script_src = true;
            // Sources are whitespace separated; look for 'self' as a whole source.
            bool has_self = false;
            // The text after the name is split into whitespace-separated tokens: " 'self' blob:"
            // gives 'self' and blob:. Only an exact, quoted, lower-case 'self' counts.
            std::string_view sources = directive.substr(name.size());
            while (!sources.empty()) {
                sources = trim(sources);
                std::string_view source = sources.substr(0, sources.find_first_of(" \t"));
                if (source == "'self'") has_self = true;
                sources.remove_prefix(source.size());
            }
            // 'self' goes before the hashes, so "script-src https:" becomes "script-src https:
            // 'self' h1 h2 h3".
            if (!has_self) text += " 'self'";
            for (auto hash : script_hashes) {
                text += ' ';
                text += hash;
            }
        }
        directives.push_back(std::move(text));
    }
    if (!has_script_src) {
        std::string text = "script-src 'self'";
        for (auto hash : script_hashes) {
            text += ' ';
            text += hash;
        }
        directives.push_back(std::move(text));
    }
    std::string policy;
    // Rejoined with "; " whatever spacing the configured policy used.
    for (const auto& directive : directives) {
        if (!policy.empty()) policy += "; ";
        policy += directive;
    }
    return policy;
}

// Bytes win over extension: "/logo.png" whose bytes begin like a JPEG is served as image/jpeg.
// "/data.bin" with no known signature falls through to text/html.
std::string content_type_for(std::string_view path, std::string_view bytes) {
    auto has_extension = [&](std::string_view ext) { return path.ends_with(ext); };
    if (!has_extension(".svg")) {
        if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
        if (starts_with_bytes(bytes, "\xff\xd8\xff")) return "image/jpeg";
        if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
        // The size check keeps substr(8, 4) in range; shorter data that begins with "RIFF" falls
        // through to the extension checks.
        if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
        // The length is given explicitly because the signature holds NUL bytes, and a view built
        // from the bare literal would stop at the first one.
        if (starts_with_bytes(bytes, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
        if (starts_with_bytes(bytes, "wOFF")) return "font/woff";
        if (starts_with_bytes(bytes, "wOF2")) return "font/woff2";
    }
    if (has_extension(".html") || has_extension(".htm")) return "text/html";
    if (has_extension(".js") || has_extension(".mjs")) return "text/javascript";
    if (has_extension(".css")) return "text/css";
    if (has_extension(".svg")) return "image/svg+xml";
    if (has_extension(".json")) return "application/json";
    if (has_extension(".png")) return "image/png";
    if (has_extension(".ico")) return "image/x-icon";
    if (has_extension(".woff2")) return "font/woff2";
    if (has_extension(".woff")) return "font/woff";
    return "text/html";
}

// For example, "/settings/" has base "/settings" and gives "/settings/", "/settings/.html",
// "/settings/index.html", "/index.html". "/about" gives "/about", "/about.html",
// "/about/index.html", "/index.html". The trimming loop keeps at least one character, so "/" stays
// "/".
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path, std::string_view configured_policy) {
    std::string path(request_path);
    std::string base = path;
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    std::string candidates[] = {
        path,
        path + ".html",
        (base == "/" ? std::string() : base) + "/index.html",
        "/index.html",
    };
    for (const auto& candidate : candidates) {
        auto bytes = asset_bytes(table, candidate);
        if (!bytes) continue;
        ServedAsset served;
        served.path = candidate;
        served.content_type = content_type_for(candidate, *bytes);
        // Only candidates ending in ".html" get a policy. A fallback such as "/about" answered by
        // "/about.html" therefore still carries one.
        if (candidate.ends_with(".html")) served.content_security_policy = page_policy(configured_policy, table.script_hashes);
        served.body = std::move(*bytes);
        return served;
    }
    // Reached only when all four candidates miss, including the page itself; the message names the
    // request path as received.
    return AppError::other("asset not found: " + path);
}

}  // namespace tarvo::shell
