#include "embed.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>

#include "zuv/base/try.hpp"
#include "zuv/desktop/shell/assets.hpp"

namespace zuv_desktop::shell::embed {
namespace {

namespace fs = std::filesystem;

bool plain_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("cannot read " + path.string());
    return bytes;
}

void append_array(std::ostringstream& out, std::string_view name, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out << "alignas(16) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n   ";
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out << " 0x" << kHex[byte >> 4] << kHex[byte & 15] << ',';
    }
    if (bytes.empty()) out << "0";
    out << "\n};\n";
}

}  // namespace

std::expected<std::vector<PageFile>, std::string> page_files(const fs::path& dist) {
    std::error_code error;
    if (!fs::is_directory(dist, error))
        return std::unexpected("the page's build folder " + dist.string() + " does not exist");

    std::vector<PageFile> files;
    std::vector<std::string> unexpected;
    std::map<std::string, int> scripts_and_styles;  // extension → count
    bool index = false, mascot = false;
    fs::recursive_directory_iterator it(dist, error), end;
    if (error) return std::unexpected("cannot list " + dist.string() + ": " + error.message());
    for (; it != end; it.increment(error)) {
        if (error) return std::unexpected("cannot list " + dist.string() + ": " + error.message());
        const fs::path relative = it->path().lexically_relative(dist);
        const std::string name = relative.generic_string();
        const bool is_dir = it->is_directory(error) && !it->is_symlink(error);
        if (is_dir) {
            if (name != "assets") unexpected.push_back(name + "/");
            continue;
        }
        if (!it->is_regular_file(error) || it->is_symlink(error)) {
            unexpected.push_back(name);
            continue;
        }
        const std::string file = relative.filename().string();
        const std::string_view mime = mime_of(file);
        if (name == "index.html") {
            index = true;
        } else if (name == "mascot.png") {
            mascot = true;
        } else if (relative.parent_path() == "assets" && plain_name(file) &&
                   (mime == "text/javascript" || mime == "text/css")) {
            ++scripts_and_styles[std::string(mime)];
        } else {
            unexpected.push_back(name);
            continue;
        }
        files.push_back(PageFile{"/" + name, it->path()});
    }

    std::vector<std::string> missing;
    if (!index) missing.emplace_back("index.html");
    if (!mascot) missing.emplace_back("mascot.png");
    for (const char* mime : {"text/javascript", "text/css"}) {
        const int count = scripts_and_styles[mime];
        const std::string what = mime == std::string_view("text/css") ? "assets/*.css" : "assets/*.js";
        if (count == 0) missing.push_back("one " + what);
        if (count > 1) unexpected.push_back(std::to_string(count) + " files " + what);
    }
    if (!missing.empty() || !unexpected.empty()) {
        std::sort(unexpected.begin(), unexpected.end());
        std::string text = "the page's build " + dist.string() +
                           " must hold exactly index.html, one assets/*.js, one assets/*.css and mascot.png";
        const auto list = [](const std::vector<std::string>& names) {
            std::string out;
            for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
            return out;
        };
        if (!missing.empty()) text += "; missing: " + list(missing);
        if (!unexpected.empty()) text += "; not allowed: " + list(unexpected);
        return std::unexpected(text);
    }
    std::ranges::sort(files, {}, &PageFile::path);
    return files;
}

std::expected<std::string, std::string> compress(std::string_view bytes, bool text) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    if (out.empty()) out.resize(16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return std::unexpected(std::string("Brotli compression failed"));
    out.resize(size);
    return out;
}

std::expected<std::string, std::string> page_source(const std::vector<PageFile>& files) {
    std::ostringstream out;
    out << "// Generated by zuv-embed from the page's build; do not edit.\n"
           "#include \"zuv/desktop/shell/assets.hpp\"\n\nnamespace {\n\n";
    std::ostringstream table;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string bytes = ZUV_TRY(read_whole(files[i].source));
        const std::string_view mime = mime_of(files[i].path);
        const std::string packed = ZUV_TRY(compress(bytes, mime != "image/png"));
        append_array(out, "kFile" + std::to_string(i), packed);
        table << "    {\"" << files[i].path << "\", \"" << mime << "\", kFile" << i << ", " << bytes.size()
              << "},\n";
    }
    out << "\nconst zuv_desktop::shell::Asset kTable[] = {\n"
        << table.str() << "};\n\n}  // namespace\n\n"
        << "const std::span<const zuv_desktop::shell::Asset> zuv_desktop::shell::kPageFiles(kTable);\n";
    return out.str();
}

std::string bytes_source(std::string_view symbol, std::string_view bytes) {
    std::ostringstream out;
    out << "// Generated by zuv-embed; do not edit.\n#include <span>\n\nnamespace zuv_desktop::shell {\n\n"
        << "extern const std::span<const unsigned char> " << symbol << ";\n\nnamespace {\n";
    append_array(out, "kBytes", bytes);
    out << "}  // namespace\n\nconst std::span<const unsigned char> " << symbol << "(kBytes, " << bytes.size()
        << ");\n\n}  // namespace zuv_desktop::shell\n";
    return out.str();
}

}  // namespace zuv_desktop::shell::embed
