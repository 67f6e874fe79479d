// zuv-embed: a build step.
//
//   zuv-embed page DIST OUT.cpp          the page's table from its build folder (refused unless the folder
//                                        holds exactly the page's four files)
//   zuv-embed bytes SYMBOL FILE OUT.cpp  one file's bytes, uncompressed
//
// OUT.cpp is rewritten only when its text changes. Exits 1 with the reason on standard error.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "embed.hpp"

namespace {

namespace embed = zuv_desktop::shell::embed;

int fail(const std::string& why) {
    std::fprintf(stderr, "zuv-embed: %s\n", why.c_str());
    return 1;
}

bool write_if_changed(const std::string& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in && std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == text)
            return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    std::string text;
    std::string out;
    if (mode == "page" && argc == 4) {
        auto files = embed::page_files(argv[2]);
        if (!files) return fail(files.error());
        auto source = embed::page_source(*files);
        if (!source) return fail(source.error());
        text = std::move(*source);
        out = argv[3];
    } else if (mode == "bytes" && argc == 5) {
        std::ifstream in(argv[3], std::ios::binary);
        if (!in) return fail(std::string("cannot read ") + argv[3]);
        text = embed::bytes_source(
            argv[2], std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        out = argv[4];
    } else {
        return fail("usage: zuv-embed page DIST OUT.cpp | zuv-embed bytes SYMBOL FILE OUT.cpp");
    }
    if (!write_if_changed(out, text)) return fail("cannot write " + out);
    return 0;
}
