// Records one FLV stream into a download folder until it is killed: the process that the kill -9 test
// kills. Arguments: ffmpeg, download folder, stream address.
#include <cstdio>

#include "zuv/record/lib.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: zuv-record-helper FFMPEG OUT_DIR URL\n", stderr);
        return 2;
    }
    zuv_record::RecordOpts opts;
    opts.ffmpeg = argv[1];
    opts.out_dir = argv[2];
    opts.name = "killed";
    const zuv_record::Stream stream{.url = argv[3], .type = zuv_record::StreamKind::Flv, .headers = {}};
    auto live_info =
        [&stream](const zuv_base::CancelToken&) -> std::expected<zuv_record::Live, zuv_record::Error> {
        zuv_record::Live live;
        live.is_live = true;
        live.streams = {stream};
        return live;
    };
    auto saved = zuv_record::record(std::move(opts), live_info, {}, zuv_base::CancelToken());
    std::puts(saved ? "saved" : saved.error().text().c_str());
    return 0;
}
