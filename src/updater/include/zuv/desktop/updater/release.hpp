#pragma once
// The release manifest "latest.json": what a signed manifest names about the newest release (the format
// is described in updater.hpp). Read only after its signature has been verified.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zuv_desktop::updater {

struct Release {
    std::string version;  // as the manifest writes it; reads as a version
    std::optional<std::string> date;
    std::optional<std::string> notes;
    std::string url;        // normalised, https
    std::string sha256;     // 64 lower-case hexadecimal digits
    std::string signature;  // the update file's wrapped minisign signature, checked once the file is here
};

// The manifest's record, or the JSON reader's or the check's description of what is wrong.
[[nodiscard]] std::expected<Release, std::string> read_release(std::string_view bytes);

}  // namespace zuv_desktop::updater
