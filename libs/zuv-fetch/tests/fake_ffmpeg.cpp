// A stand-in for ffmpeg in the failure tests. What it does is chosen by the name it is started under
// (tests make links to it): the outcomes that real ffmpeg cannot be made to show reliably.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// The output is the last argument, behind "file:".
std::string output_path(int argc, char** argv) {
    std::string_view last = argv[argc - 1];
    if (last.starts_with("file:")) last.remove_prefix(5);
    return std::string(last);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    const std::string mode = self.substr(self.rfind('/') + 1);
    const std::string out = output_path(argc, argv);

    if (mode == "five-lines") {
        std::fputs("line 1\nline 2\r\nline 3\n\nline 5\n", stderr);
        return 1;
    }
    if (mode == "no-file") return 0;
    if (mode == "empty-file") {
        std::ofstream(out, std::ios::trunc);
        return 0;
    }
    if (mode == "disk-full") {
        // What ffmpeg 5.1 does when the disk fills up as it finishes its output: part of the file, the two
        // error lines, and a successful exit.
        std::ofstream(out) << "partial";
        for (const char* what : {"Error writing trailer of", "Error closing file"})
            std::fprintf(stderr, "%s file:%s: No space left on device\n", what, out.c_str());
        return 0;
    }
    if (mode == "noisy") {
        // Error lines about its input, and a good output.
        std::fputs("[h264 @ 0x5581] error while decoding MB 3 4, bytestream -5\n", stderr);
        std::fprintf(stderr, "Error while decoding stream #0:0 of file:%s.part: Invalid data\n", out.c_str());
        std::ofstream(out) << "converted";
        return 0;
    }
    if (mode == "signal") {
        std::fputs("about to die\n", stderr);
        std::fflush(stderr);
        ::raise(SIGTERM);
        return 0;
    }
    if (mode == "record") {
        // The command line, one argument a line, beside the output; then a small output.
        std::ofstream args(out + ".args");
        for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
        std::ofstream(out) << "converted";
        return 0;
    }
    if (mode == "linger") {
        // A good output and our pid, then an exit once something is written to "<output>.release" (a FIFO
        // the test made), so that the test can take a copy of our error output first and keep it open
        // past our end. The exit also waits until the first line has been read, so the caller is reading
        // the error output by then.
        std::ofstream(out) << "converted";
        std::ofstream(out + ".pid") << ::getpid();
        std::fputs("early line\n", stderr);
        std::fflush(stderr);
        for (int unread = 1; ::ioctl(STDERR_FILENO, FIONREAD, &unread) == 0 && unread > 0;) ::usleep(1000);
        std::ifstream release(out + ".release");
        std::string ignored;
        std::getline(release, ignored);
        return 0;
    }
    if (mode == "family") {
        // A child of our own in our group, holding our error output as ffmpeg's helpers would; its pid
        // and then ours, a line each, in "<output>.pid"; then wait to be killed.
        const pid_t helper = ::fork();
        if (helper == 0) {
            for (;;) ::pause();
        }
        std::ofstream(out + ".pids") << helper << '\n' << ::getpid() << '\n';
        for (;;) ::pause();
    }
    if (mode == "hang") {
        // Partial output and our pid, then wait to be killed.
        std::ofstream(out) << "partial";
        std::ofstream(out + ".pid") << ::getpid();
        for (;;) ::pause();
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
