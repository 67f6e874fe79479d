// How libcurl's results become failures: the kind of each code, address-free texts, reason phrases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "curl_detail.hpp"
#include "zuv/net/http.hpp"

namespace zuv_net {
namespace {

using detail::AfterResponse;

// Each row pairs a libcurl code with whether the failure came after a response, because the kind
// can depend on both: CURLE_UNSUPPORTED_PROTOCOL is BadRequest before any response but
// RedirectProtocol after one, while a timeout is TimedOut either way.
TEST(FailKind, MapsEveryCurlCodeToOneKind) {
    struct Case {
        CURLcode code;
        // Yes when a response had already arrived, so a redirect or body was under way when the
        // code was raised.
        AfterResponse after;
        FailKind kind;
    };
    // Several distinct codes fold into one kind, such as the three TLS codes into Tls and four
    // receive, send, HTTP/2 and content-encoding codes into Network.
    const Case cases[] = {
        {.code = CURLE_URL_MALFORMAT, .after = AfterResponse::No, .kind = FailKind::BadRequest},
        {.code = CURLE_UNSUPPORTED_PROTOCOL, .after = AfterResponse::No, .kind = FailKind::BadRequest},
        {.code = CURLE_UNSUPPORTED_PROTOCOL, .after = AfterResponse::Yes, .kind = FailKind::RedirectProtocol},
        {.code = CURLE_BAD_FUNCTION_ARGUMENT, .after = AfterResponse::No, .kind = FailKind::BadRequest},
        {.code = CURLE_UNKNOWN_OPTION, .after = AfterResponse::No, .kind = FailKind::BadRequest},
        {.code = CURLE_TOO_MANY_REDIRECTS, .after = AfterResponse::Yes, .kind = FailKind::TooManyRedirects},
        {.code = CURLE_OPERATION_TIMEDOUT, .after = AfterResponse::No, .kind = FailKind::TimedOut},
        {.code = CURLE_OPERATION_TIMEDOUT, .after = AfterResponse::Yes, .kind = FailKind::TimedOut},
        {.code = CURLE_PARTIAL_FILE, .after = AfterResponse::Yes, .kind = FailKind::Partial},
        {.code = CURLE_COULDNT_RESOLVE_HOST, .after = AfterResponse::No, .kind = FailKind::Connect},
        {.code = CURLE_COULDNT_RESOLVE_PROXY, .after = AfterResponse::No, .kind = FailKind::Connect},
        {.code = CURLE_COULDNT_CONNECT, .after = AfterResponse::Yes, .kind = FailKind::Connect},
        {.code = CURLE_SSL_CONNECT_ERROR, .after = AfterResponse::No, .kind = FailKind::Tls},
        {.code = CURLE_PEER_FAILED_VERIFICATION, .after = AfterResponse::No, .kind = FailKind::Tls},
        {.code = CURLE_SSL_CACERT_BADFILE, .after = AfterResponse::No, .kind = FailKind::Tls},
        {.code = CURLE_WRITE_ERROR, .after = AfterResponse::Yes, .kind = FailKind::Aborted},
        {.code = CURLE_ABORTED_BY_CALLBACK, .after = AfterResponse::Yes, .kind = FailKind::Aborted},
        {.code = CURLE_RECV_ERROR, .after = AfterResponse::Yes, .kind = FailKind::Network},
        {.code = CURLE_SEND_ERROR, .after = AfterResponse::No, .kind = FailKind::Network},
        {.code = CURLE_GOT_NOTHING, .after = AfterResponse::No, .kind = FailKind::Network},
        {.code = CURLE_HTTP2_STREAM, .after = AfterResponse::Yes, .kind = FailKind::Network},
        {.code = CURLE_BAD_CONTENT_ENCODING, .after = AfterResponse::Yes, .kind = FailKind::Network},
    };
    // The rows carry no names, so a failure message is built from libcurl's own text for the code
    // plus " after a response" when that flag is set, which is enough to find the row.
    for (const Case& c : cases)
        EXPECT_EQ(detail::fail_kind(c.code, c.after), c.kind)
            << curl_easy_strerror(c.code) << (c.after == AfterResponse::Yes ? " after a response" : "");
}

// detail::remove_addresses must take every trace of the request's addresses out of libcurl's error
// text: whole addresses, bare hosts, host and port, and the "host port N" phrase, leaving the rest
// of the sentence.
TEST(FailureText, NamesNoRequestAddress) {
    struct Case {
        const char* name;
        std::string text;
        // The request's address and any address it was redirected to; an empty entry must be
        // ignored, not match everywhere.
        std::vector<std::string> addresses;
        std::string expected;
    };
    // The expected texts show the matching rules: hosts match in any letter case, quotes around a
    // host go with it, an international host is found in both its Unicode and punycode forms, an
    // IPv6 literal is found without its brackets, and a separator left dangling at the very end is
    // dropped, as in "Could not resolve host: Media.Example.COM" becoming "Could not resolve
    // host". A host only counts as a whole word: "lib" inside "libcurl" stays.
    const Case cases[] = {
        {.name = "host and port of a refused connection",
         .text = "Couldn't connect to server: Failed to connect to 127.0.0.1 port 40123 after 0 ms: "
                 "Connection refused",
         .addresses = {"http://127.0.0.1:40123/video.mp4"},
         .expected = "Couldn't connect to server: Failed to connect to after 0 ms: Connection refused"},
        {.name = "host in other letter case",
         .text = "Couldn't resolve host name: Could not resolve host: Media.Example.COM",
         .addresses = {"https://MEDIA.example.com/v.mp4?sig=1"},
         .expected = "Couldn't resolve host name: Could not resolve host"},
        {.name = "quoted host name",
         .text = "SSL peer certificate or SSH remote key was not OK: SSL: no alternative certificate subject "
                 "name matches target host name 'cdn.example.net'",
         .addresses = {"https://cdn.example.net/a"},
         .expected = "SSL peer certificate or SSH remote key was not OK: SSL: no alternative certificate "
                     "subject name matches target host name"},
        {.name = "whole addresses, the redirected one included",
         .text = "URL rejected: http://first.example/x then https://second.example:8443/p?q=1 and "
                 "second.example:8443",
         .addresses = {"http://first.example/x", "https://second.example:8443/p?q=1"},
         .expected = "URL rejected: then and"},
        {.name = "international host in both forms",
         .text = "Could not resolve host: xn--bcher-kva.de or bücher.de",
         .addresses = {"https://bücher.de/x"},
         .expected = "Could not resolve host: or"},
        {.name = "IPv6 literal",
         .text = "Failed to connect to ::1 port 8080 after 1 ms: Couldn't connect to server",
         .addresses = {"http://[::1]:8080/"},
         .expected = "Failed to connect to after 1 ms: Couldn't connect to server"},
        {.name = "a host inside a longer word stays",
         .text = "Protocol \"ftp\" not supported or disabled in libcurl",
         .addresses = {"http://lib/x"},
         .expected = "Protocol \"ftp\" not supported or disabled in libcurl"},
        {.name = "no address in the text",
         .text = "Timeout was reached: Operation timed out after 50 milliseconds with 0 bytes received",
         .addresses = {"http://127.0.0.1:1/", ""},
         .expected = "Timeout was reached: Operation timed out after 50 milliseconds with 0 bytes received"},
    };
    // The case name is printed on failure because the texts alone are long and alike.
    for (const Case& c : cases)
        EXPECT_EQ(detail::remove_addresses(c.text, c.addresses), c.expected) << c.name;
}

// reason_phrase returns the registered phrase for a status, covering the edges of each class (100
// and 103, 226, 308, 421, 451, 511).
TEST(ReasonPhrase, GivesTheRegisteredPhrase) {
    struct Case {
        int status;
        const char* phrase;
    };
    // Codes that are unassigned inside a class (209, 419, 509), zero, negative and past 599 must
    // all give the same "<unknown status code>" text rather than a guess from the class.
    const Case cases[] = {
        {.status = 100, .phrase = "Continue"},
        {.status = 103, .phrase = "Early Hints"},
        {.status = 200, .phrase = "OK"},
        {.status = 206, .phrase = "Partial Content"},
        {.status = 226, .phrase = "IM Used"},
        {.status = 302, .phrase = "Found"},
        {.status = 308, .phrase = "Permanent Redirect"},
        {.status = 403, .phrase = "Forbidden"},
        {.status = 404, .phrase = "Not Found"},
        {.status = 408, .phrase = "Request Timeout"},
        {.status = 416, .phrase = "Range Not Satisfiable"},
        {.status = 421, .phrase = "Misdirected Request"},
        {.status = 429, .phrase = "Too Many Requests"},
        {.status = 451, .phrase = "Unavailable For Legal Reasons"},
        {.status = 503, .phrase = "Service Unavailable"},
        {.status = 511, .phrase = "Network Authentication Required"},
        {.status = 0, .phrase = "<unknown status code>"},
        {.status = 209, .phrase = "<unknown status code>"},
        {.status = 419, .phrase = "<unknown status code>"},
        {.status = 509, .phrase = "<unknown status code>"},
        {.status = 600, .phrase = "<unknown status code>"},
        {.status = -404, .phrase = "<unknown status code>"},
    };
    // The status is streamed on failure so the failing row can be told apart.
    for (const Case& c : cases) EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace zuv_net
