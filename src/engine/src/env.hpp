#pragma once
// What the engine works with behind its face: the fixed environment (the service client, the store, the
// paths), the tracked jobs and the settings read from the store. Only the engine's own sources and its
// tests include this header; everything else reaches the store and the service through the engine's
// operations.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "zuv/base/cancel.hpp"
#include "zuv/base/files.hpp"
#include "zuv/desktop/api.hpp"
#include "zuv/desktop/engine/engine.hpp"
#include "zuv/desktop/engine/records.hpp"
#include "zuv/store/store.hpp"

namespace zuv_desktop::engine {

using Emitter = std::function<void(const Update&)>;

// What the engine works with, fixed for its life and read without locking.
struct Env {
    api::Api api;
    std::filesystem::path ffmpeg;
    std::filesystem::path data_dir;     // holds zuv.lock, zuv.db and the video tool's folder
    std::filesystem::path default_dir;  // the download folder while none is stored
    std::string manifest_url;           // the video tool's manifest (may be empty)
    std::string pubkey;                 // its signature key (may be empty)
    Emitter emit;
    mutable zuv_store::Store store;  // synchronised inside: shared by every thread
    zuv_base::FileLock lock;         // the data folder's lock, held for the life of the engine
};

// The settings in force, read afresh from the store: a stored folder that is no absolute path and an
// unusable limit fall back to the defaults (the default folder, zuv_store::kDefaultConcurrent); the limit is
// kept within zuv_store::kMinConcurrent to kMaxConcurrent.
[[nodiscard]] std::expected<Settings, std::string> current_settings(const Env& env);

// A running job as the engine tracks it. Copies share the tokens.
struct Job {
    zuv_base::CancelToken cancel;  // set to stop the job
    // Set by a stop, or the shutdown, that finds `cancel` fired already: a recording's merge, which the
    // first stop let run, ends at once with its segments kept.
    zuv_base::CancelToken halt;
    zuv_base::CancelToken done;  // set once the final state is stored and the entry removed
    bool live = false;           // live recordings do not count against the limit
};

}  // namespace zuv_desktop::engine
