#pragma once
// The engine's options: the durations of the route's workers and of a recording, the shutdown limit, the
// clock, and the workers that tests run in place of the engine's own routes. Only the engine, its set-up
// and its tests read this header, so the fetcher's, the recorder's and the video tool's records stay
// behind the engine.

#include <chrono>
#include <functional>

#include "env.hpp"
#include "zuv/base/cancel.hpp"
#include "zuv/base/channel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/desktop/engine/engine.hpp"
#include "zuv/fetch/lib.hpp"
#include "zuv/record/lib.hpp"
#include "zuv/ytdlp/install.hpp"
#include "zuv/ytdlp/run.hpp"

namespace zuv_desktop::engine {

using ProgressSender = zuv_base::Sender<Progress>;

// The body of a job in place of a route: it gets the item, a sender for its progress reports, the job's
// cancel token and the fixed environment, and returns the job's outcome. It must end soon after the token
// fires.
using Worker = std::function<Outcome(const zuv_store::Item& item, const ProgressSender& progress,
                                     const zuv_base::CancelToken& cancel, const Env& env)>;

struct Options {
    // Runs live recordings in place of the engine's recorder route when set (tests of the queue).
    Worker live_worker;
    // Runs downloads in place of the engine's route when set (tests of the queue steer jobs with it).
    Worker download_worker;
    // The durations of the route's workers.
    zuv_fetch::Timings fetch;
    // A live recording's options, whose defaults are the engine's; each recording takes its download
    // folder, ffmpeg and clock from the engine (the settings in force, `Env::ffmpeg`, `clock`) and no
    // name of its own.
    zuv_record::RecordOpts recording;
    zuv_ytdlp::install::Options tool_install;
    zuv_ytdlp::run::RunOptions tool_run;
    // How long the shutdown waits, in all, for the jobs it stopped.
    std::chrono::milliseconds shutdown_limit{600'000};
    // Source of item ids, creation times and the times of announcements.
    zuv_base::Clock clock = zuv_base::Clock::system();
};

}  // namespace zuv_desktop::engine
