#pragma once
// How one job ends: a saved file, a failure for the user, or a stop by its cancel token.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "zuv/desktop/api.hpp"

namespace zuv_desktop::engine {

// One job failure: the text stored as the item's error, and the folder a failed recording kept.
struct Failure {
    std::string message;
    std::optional<std::filesystem::path> path;

    [[nodiscard]] static Failure of(std::string message) { return {std::move(message), std::nullopt}; }
    [[nodiscard]] static Failure of(const api::Error& error) { return {error.message, std::nullopt}; }

    friend bool operator==(const Failure&, const Failure&) = default;
};

namespace outcome {
struct Done {
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::optional<std::string> note;  // shown as the finished item's error text
    friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
    Failure failure;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Canceled {
    friend bool operator==(const Canceled&, const Canceled&) = default;
};
}  // namespace outcome

using Outcome = std::variant<outcome::Done, outcome::Failed, outcome::Canceled>;

}  // namespace zuv_desktop::engine
