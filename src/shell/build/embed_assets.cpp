// Build-time tool: compresses every file of the built front end with Brotli into a C++ source
// that defines one asset table, with the SHA-256 hashes of its three scripts for the page's
// content security policy.
//
//   embed_assets <dist folder> <output .cpp> <function name>
//
// The scripts are told apart by the page itself: the application script is the one its
// module <script> loads, the vendor script the one it preloads, and the HLS player is the one
// remaining script. The output is rewritten only when its text changes, so an unchanged front
// end does not rebuild the program.
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure {
    std::string message;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot read " + path.string()};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string brotli_compress(const std::string& plain, bool text) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw Failure{"Brotli compression failed"};
    }
    out.resize(out_size);
    return out;
}

// "'sha256-<standard base64 of the digest>'", the form a policy's script-src takes.
std::string policy_hash(const std::string& plain) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(plain.data()), plain.size());
    guint8 digest[32];
    gsize digest_len = sizeof digest;
    g_checksum_get_digest(checksum, digest, &digest_len);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, digest_len);
    std::string hash = std::string("'sha256-") + base64 + "'";
    g_free(base64);
    return hash;
}

std::string cpp_string_literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The value of `attribute` in one tag's text, or nothing.
std::optional<std::string> attribute_value(const std::string& tag, const std::string& attribute) {
    std::regex pattern("\\s" + attribute + "\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s>]+))", std::regex::icase);
    std::smatch match;
    if (!std::regex_search(tag, match, pattern)) return std::nullopt;
    for (int group : {2, 3, 4}) {
        if (match[group].matched) return match[group].str();
    }
    return std::string();
}

bool has_word(const std::string& value, const std::string& word) {
    std::istringstream words(value);
    std::string w;
    while (words >> w) {
        if (w == word) return true;
    }
    return false;
}

struct PageScripts {
    std::string application;  // request path
    std::string vendor;       // request path
};

PageScripts scripts_of_page(const std::string& html) {
    PageScripts found;
    std::regex script_tag("<script\\b[^>]*>", std::regex::icase);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag); it != std::sregex_iterator(); ++it) {
        std::string tag = it->str();
        auto src = attribute_value(tag, "src");
        if (!src) {
            throw Failure{"index.html holds an inline script; the window's content security policy admits only "
                          "the page's own script files"};
        }
        auto type = attribute_value(tag, "type");
        if (type && *type == "module") {
            if (!found.application.empty()) throw Failure{"index.html loads more than one module script"};
            found.application = *src;
        }
    }
    std::regex link_tag("<link\\b[^>]*>", std::regex::icase);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), link_tag); it != std::sregex_iterator(); ++it) {
        std::string tag = it->str();
        auto rel = attribute_value(tag, "rel");
        auto href = attribute_value(tag, "href");
        if (rel && href && has_word(*rel, "modulepreload")) {
            if (!found.vendor.empty()) throw Failure{"index.html preloads more than one module script"};
            found.vendor = *href;
        }
    }
    if (found.application.empty()) throw Failure{"index.html loads no module script (the application script)"};
    if (found.vendor.empty()) throw Failure{"index.html preloads no module script (the vendor script)"};
    return found;
}

bool is_text_file(const std::string& path) {
    for (const char* ext : {".html", ".js", ".css", ".svg", ".json", ".txt", ".mjs"}) {
        if (path.ends_with(ext)) return true;
    }
    return false;
}

struct Asset {
    std::string request_path;
    std::string plain;
    std::string compressed;
};

std::string generate(const fs::path& dist, const std::string& function_name) {
    if (!fs::is_directory(dist)) throw Failure{dist.string() + " is not a folder"};
    std::vector<Asset> assets;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        Asset asset;
        asset.request_path = "/" + entry.path().lexically_relative(dist).generic_string();
        asset.plain = read_file(entry.path());
        assets.push_back(std::move(asset));
    }
    std::sort(assets.begin(), assets.end(),
              [](const Asset& a, const Asset& b) { return a.request_path < b.request_path; });

    auto page = std::find_if(assets.begin(), assets.end(), [](const Asset& a) { return a.request_path == "/index.html"; });
    if (page == assets.end()) throw Failure{"index.html is missing"};
    PageScripts scripts = scripts_of_page(page->plain);

    const Asset* application = nullptr;
    const Asset* vendor = nullptr;
    std::vector<const Asset*> others;
    for (const auto& asset : assets) {
        if (!asset.request_path.ends_with(".js")) continue;
        if (asset.request_path == scripts.application) application = &asset;
        else if (asset.request_path == scripts.vendor) vendor = &asset;
        else others.push_back(&asset);
    }
    if (!application) throw Failure{"the application script " + scripts.application + " named by index.html is missing"};
    if (!vendor) throw Failure{"the vendor script " + scripts.vendor + " named by index.html is missing"};
    if (others.size() != 1) {
        throw Failure{"expected exactly one script besides the application and vendor scripts (the HLS player), found " +
                      std::to_string(others.size())};
    }
    const Asset* hls = others.front();

    for (auto& asset : assets) asset.compressed = brotli_compress(asset.plain, is_text_file(asset.request_path));

    std::ostringstream out;
    out << "// Generated at build time by embed_assets from the built front end. Do not edit.\n"
        << "#include \"shell/assets.hpp\"\n\nnamespace {\n\n";
    for (size_t i = 0; i < assets.size(); ++i) {
        out << "// " << assets[i].request_path << ": " << assets[i].plain.size() << " bytes plain\n";
        out << "const unsigned char asset_" << i << "[] = {";
        const std::string& bytes = assets[i].compressed;
        for (size_t b = 0; b < bytes.size(); ++b) {
            if (b % 24 == 0) out << "\n    ";
            out << static_cast<unsigned>(static_cast<unsigned char>(bytes[b])) << ',';
        }
        out << "\n};\n\n";
    }
    out << "const tarvo::shell::AssetEntry entries[] = {\n";
    for (size_t i = 0; i < assets.size(); ++i) {
        out << "    {" << cpp_string_literal(assets[i].request_path) << ", {asset_" << i << ", sizeof asset_" << i
            << "}},\n";
    }
    out << "};\n\n}  // namespace\n\nnamespace tarvo::shell {\n\n"
        << "const AssetTable& " << function_name << "() {\n"
        << "    static const AssetTable table{\n"
        << "        entries,\n"
        << "        // HLS player script, application script, vendor script.\n"
        << "        {" << cpp_string_literal(policy_hash(hls->plain)) << ",\n"
        << "         " << cpp_string_literal(policy_hash(application->plain)) << ",\n"
        << "         " << cpp_string_literal(policy_hash(vendor->plain)) << "},\n"
        << "    };\n"
        << "    return table;\n"
        << "}\n\n}  // namespace tarvo::shell\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: embed_assets <dist folder> <output .cpp> <function name>\n";
        return 2;
    }
    try {
        std::string text = generate(argv[1], argv[3]);
        fs::path output = argv[2];
        if (fs::exists(output) && read_file(output) == text) return 0;
        fs::create_directories(output.parent_path());
        fs::path temp = output;
        temp += ".tmp";
        {
            std::ofstream file(temp, std::ios::binary | std::ios::trunc);
            file << text;
            if (!file) throw Failure{"cannot write " + temp.string()};
        }
        fs::rename(temp, output);
        return 0;
    } catch (const Failure& failure) {
        std::cerr << "embed_assets: " << argv[1] << ": " << failure.message << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
}
