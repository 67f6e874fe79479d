// zuv-standin: a local stand-in of the online service, for trying the program and for end-to-end tests on
// a machine without the service.
//
//   zuv-standin [--port N] [--ffmpeg PATH] [--env-file PATH] [--media-rate BYTES_PER_SECOND]
//
// At start it makes sample media with ffmpeg and a throw-away update signing key with minisign, then
// serves on 127.0.0.1 (port N, or a free one):
//   POST /api/v1/desktop/info      a preview of any link, its thumbnail a data: image; a link with "live"
//                                  in it is a live stream
//   POST /api/v1/desktop/resolve   direct answers pointing at the samples: a link with "join" in it gets a
//                                  video-only MP4 and a separate M4A to join, any other an MP4 with both
//   POST /api/v1/desktop/live      live, with one FLV stream: a paced loop, a fresh one for every client
//   GET  /api/v1/download-video/stream?url=…&filename=…   the proxy download of a sample
//   GET  /media/…                  the samples, with byte ranges (paced to BYTES_PER_SECOND with
//                                  --media-rate, so that a download lasts long enough to watch its
//                                  progress; unpaced by default)
// and, over HTTPS on a port of its own (a throw-away certificate authority), an update server whose signed
// "latest.json" offers the running version (the VERSION file's), so nothing newer.
//
// Once ready it prints, on standard output (and, with --env-file, into that file, written whole at once),
// shell lines that point the program at it:
//   export ZUV_STANDIN_URL='http://127.0.0.1:PORT'
//   export ZUV_API_URL='http://127.0.0.1:PORT/api/v1'
//   export ZUV_UPDATER_ENDPOINT='https://127.0.0.1:PORT2/desktop/latest.json'
//   export ZUV_UPDATER_PUBKEY='…'
//   export SSL_CERT_FILE='…/ca-bundle.pem'   (the system's authorities and the stand-in's)
// followed by the line "# zuv-standin ready". It runs until SIGINT or SIGTERM, then stops its ffmpeg runs,
// removes its working folder and exits 0. A usage error exits 64, a failed start 1.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "live.hpp"
#include "samples.hpp"
#include "zuv/base/files.hpp"
#include "zuv/net/url.hpp"
#include "zuv/test/http_server.hpp"
#include "zuv/test/query.hpp"
#include "zuv/test/support.hpp"
#include "zuv/test/tls_ca.hpp"
#include "zuv/test/tls_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zuv_test::RecordedRequest;
using zuv_test::Reply;
using namespace zuv_standin;

constexpr int kUsage = 64;
constexpr int kFailed = 1;
constexpr const char* kVersion = ZUV_VERSION;  // the running version: nothing newer is offered
constexpr const char* kManifestPath = "/desktop/latest.json";
constexpr const char* kReleasePath = "/releases/Zuvora-" ZUV_VERSION "-x86_64.AppImage";
constexpr const char* kSystemAuthorities = "/etc/ssl/certs/ca-certificates.crt";

struct Args {
    std::uint16_t port = 0;
    std::string ffmpeg = "ffmpeg";
    std::optional<fs::path> env_file;
    std::uint64_t media_rate = 0;  // bytes per second of every sample response; 0: as fast as it goes
};

std::optional<Args> parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        char* end = nullptr;
        const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
        const bool is_number = !value.empty() && value.front() != '-' && *end == '\0';
        if (arg == "--port") {
            if (!is_number || number > 65535) return std::nullopt;
            args.port = static_cast<std::uint16_t>(number);
        } else if (arg == "--media-rate") {
            if (!is_number) return std::nullopt;
            args.media_rate = number;
        } else if (arg == "--ffmpeg") {
            args.ffmpeg = value;
        } else if (arg == "--env-file") {
            args.env_file = value;
        } else {
            return std::nullopt;
        }
    }
    return args;
}

Reply json_reply(int status, const json& body) {
    return Reply::text(status, body.dump(), "application/json");
}

Reply data_reply(const json& data) {
    return json_reply(200, json{{"data", data}});
}

// The link named in a service request's JSON body, or the refusal to answer with.
std::expected<std::string, Reply> requested_link(const RecordedRequest& request) {
    if (request.method != "POST") return std::unexpected(json_reply(405, json{{"message", "POST only"}}));
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("url") || !body["url"].is_string())
        return std::unexpected(json_reply(400, json{{"message", "url must be a string"}}));
    return body["url"].get<std::string>();
}

// The platform's slug as the service names it: the link's host without "www." up to its first dot.
std::string platform_of(const std::string& link) {
    const auto url = zuv_net::parse_http_url(link);
    if (!url || url->host.empty()) return "web";
    std::string host = url->host;
    if (host.starts_with("www.")) host.erase(0, 4);
    return host.substr(0, host.find('.'));
}

// A shell word in single quotes.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The system's authorities (or those SSL_CERT_FILE already names) followed by the stand-in's own.
std::expected<fs::path, std::string> authority_bundle(const fs::path& dir, const zuv_test::TestCa& ca) {
    const char* current = std::getenv("SSL_CERT_FILE");
    std::string bundle;
    for (const fs::path& part :
         {fs::path(current != nullptr && *current != '\0' ? current : kSystemAuthorities), ca.cert_file()}) {
        const auto text = zuv_base::read_small_file(part);
        if (!text) continue;
        bundle += *text;
        if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    }
    const fs::path file = dir / "ca-bundle.pem";
    if (auto ok = zuv_base::write_atomic(file, bundle); !ok)
        return std::unexpected("cannot write " + file.string() + ": " + ok.error().message());
    return file;
}

// The stand-in itself: the service routes and the media on one loopback server, which must be stopped
// before the service is destroyed.
class Service {
  public:
    Service(zuv_test::HttpServer& server, Samples samples, const std::string& live_url,
            std::uint64_t media_rate)
        : server_(server), samples_(std::move(samples)), live_url_(live_url), media_rate_(media_rate) {
        const std::string media = server_.url("/media/");
        clip_url_ = media + "clip.mp4";
        video_url_ = media + "video.mp4";
        audio_url_ = media + "audio.m4a";
        serve_media("/media/clip.mp4", samples_.clip, "video/mp4");
        serve_media("/media/video.mp4", samples_.video, "video/mp4");
        serve_media("/media/audio.m4a", samples_.audio, "audio/mp4");
        server_.route("/api/v1/desktop/info", [this](const RecordedRequest& r) { return info(r); });
        server_.route("/api/v1/desktop/resolve", [this](const RecordedRequest& r) { return resolve(r); });
        server_.route("/api/v1/desktop/live", [this](const RecordedRequest& r) { return live(r); });
        server_.route("/api/v1/download-video/stream",
                      [this](const RecordedRequest& r) { return proxied(r); });
    }

  private:
    void serve_media(const std::string& path, const std::string& bytes, const char* type) {
        server_.route(path,
                      [this, &bytes, type](const RecordedRequest& r) { return sample(r, bytes, type); });
    }

    // A sample (or the asked range of it), paced when a media rate is set: pieces of 16 KiB, each followed
    // by the pause that keeps the rate.
    Reply sample(const RecordedRequest& request, const std::string& bytes, const char* type) const {
        Reply reply =
            zuv_test::range_reply(request, bytes, {{"Content-Type", type}, {"Accept-Ranges", "bytes"}});
        if (media_rate_ > 0) {
            constexpr std::uint64_t kPiece = 16 * 1024;
            reply.piece_size = kPiece;
            reply.piece_delay =
                std::chrono::milliseconds(std::max<std::uint64_t>(1, kPiece * 1000 / media_rate_));
        }
        return reply;
    }

    Reply info(const RecordedRequest& request) const {
        auto link = requested_link(request);
        if (!link) return std::move(link.error());
        const bool live = link->find("live") != std::string::npos;
        const bool join = link->find("join") != std::string::npos;
        return data_reply(json{{"title", live   ? "Stand-in live stream"
                                         : join ? "Stand-in clip (joined)"
                                                : "Stand-in clip"},
                               {"author", "Zuvora stand-in"},
                               {"thumbnail", samples_.thumbnail},
                               {"platform", platform_of(*link)},
                               {"is_live", live}});
    }

    Reply resolve(const RecordedRequest& request) const {
        auto link = requested_link(request);
        if (!link) return std::move(link.error());
        const json body = json::parse(request.body, nullptr, false);
        const bool audio = body.contains("mode") && body["mode"] == "audio";
        if (!audio && link->find("join") != std::string::npos)
            return data_reply(
                json{{"url", video_url_}, {"direct", true}, {"audioUrl", audio_url_}, {"ext", "mp4"}});
        return data_reply(json{{"url", clip_url_}, {"direct", true}, {"ext", "mp4"}});
    }

    Reply live(const RecordedRequest& request) const {
        auto link = requested_link(request);
        if (!link) return std::move(link.error());
        return data_reply(json{{"is_live", true},
                               {"title", "Stand-in live stream"},
                               {"nickname", "standin"},
                               {"streams", json::array({json{{"url", live_url_}, {"type", "flv"}}})}});
    }

    Reply proxied(const RecordedRequest& request) const {
        const auto query = zuv_test::query_of(request.target);
        const auto url = query.find("url");
        for (const auto& [address, bytes, type] : {std::tuple{clip_url_, &samples_.clip, "video/mp4"},
                                                   {video_url_, &samples_.video, "video/mp4"},
                                                   {audio_url_, &samples_.audio, "audio/mp4"}}) {
            if (url != query.end() && url->second == address) return sample(request, *bytes, type);
        }
        return json_reply(404, json{{"message", "The stand-in proxies only its own samples."}});
    }

    zuv_test::HttpServer& server_;
    const Samples samples_;
    const std::string live_url_;
    const std::uint64_t media_rate_;
    std::string clip_url_, video_url_, audio_url_;
};

int run(const Args& args) {
    // SIGINT and SIGTERM are taken by sigwait below; every thread started from here on inherits the block.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const zuv_test::TempDir dir("zuv-standin");
    auto samples = make_samples(args.ffmpeg, dir.path());
    if (!samples) {
        std::cerr << "zuv-standin: cannot make the sample media: " << samples.error() << "\n";
        return kFailed;
    }

    zuv_test::HttpServer server(args.port);
    const zuv_test::TestCa ca(dir.path());
    const zuv_test::TlsServer updates(ca, server.port());
    auto release = sign_release(dir.path(), kVersion, updates.url(kReleasePath));
    if (!release) {
        std::cerr << "zuv-standin: cannot sign the release manifest: " << release.error() << "\n";
        return kFailed;
    }
    server.route(kManifestPath, Reply::text(200, release->manifest, "application/json"));
    server.route(std::string(kManifestPath) + ".sig", Reply::text(200, release->manifest_signature));
    server.route(kReleasePath, Reply::text(200, release->file, "application/octet-stream"));
    auto bundle = authority_bundle(dir.path(), ca);
    if (!bundle) {
        std::cerr << "zuv-standin: " << bundle.error() << "\n";
        return kFailed;
    }

    const LiveSource live(args.ffmpeg, samples->live_source);
    const Service service(server, std::move(*samples), live.url(), args.media_rate);

    std::string lines;
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"ZUV_STANDIN_URL", server.url("")},
                                      {"ZUV_API_URL", server.url("/api/v1")},
                                      {"ZUV_UPDATER_ENDPOINT", updates.url(kManifestPath)},
                                      {"ZUV_UPDATER_PUBKEY", release->pubkey},
                                      {"SSL_CERT_FILE", bundle->string()}})
        lines += "export " + std::string(name) + "=" + quoted(value) + "\n";
    lines += "# zuv-standin ready\n";
    if (args.env_file) {
        if (auto ok = zuv_base::write_atomic(*args.env_file, lines); !ok) {
            std::cerr << "zuv-standin: cannot write " << args.env_file->string() << ": "
                      << ok.error().message() << "\n";
            return kFailed;
        }
    }
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
    std::cerr << "zuv-standin: serving " << server.url("")
              << "; links with \"live\" are live streams, links with "
              << "\"join\" come as separate video and audio. Stop with Ctrl-C.\n";

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    // The server's threads run the service's handlers: they end before the service goes. Leaving this scope
    // then stops the live source (its ffmpeg runs) and the HTTPS front, and removes the folder.
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    if (!args) {
        std::cerr << "usage: zuv-standin [--port N] [--ffmpeg PATH] [--env-file PATH] [--media-rate "
                     "BYTES_PER_SECOND]\n";
        return kUsage;
    }
    try {
        return run(*args);
    } catch (const std::exception& e) {
        std::cerr << "zuv-standin: " << e.what() << "\n";
        return kFailed;
    }
}
