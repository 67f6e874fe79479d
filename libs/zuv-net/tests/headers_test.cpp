// The reader of a response's header lines: status, names and values as the server sent them, folded
// continuation lines joined, every value without surrounding blanks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "curl_detail.hpp"

namespace zuv_net {
namespace {

using detail::HeaderBlock;

// Flattens headers into name/value pairs, so a whole list compares against a case's expected list
// in one equality check, order included.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Header>& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& header : headers) out.emplace_back(header.name, header.value);
    return out;
}

// Each case reads a status line, then its field lines, then an empty line, and checks what each
// read reports, the status and the exact headers kept. For example, "X-Long: first" followed by "
// second  " and "\tthird" gives the single value "first second third".
TEST(HeaderBlock, ReadsFieldsAndFoldedLines) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // after the status line, before the empty line
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Lines that are dropped, such as a continuation before any field or a line without a colon,
    // still read as Field. The result of read alone therefore does not tell kept lines from
    // dropped ones.
    const Case cases[] = {
        {.name = "plain fields, blanks around values",
         .lines = {"Content-Type: video/mp4", "ETag:\"e1\"", "X-Pad: \t padded \t",
                   "X-Empty:", "X-Blank:   "},
         .headers = {{"Content-Type", "video/mp4"},
                     {"ETag", "\"e1\""},
                     {"X-Pad", "padded"},
                     {"X-Empty", ""},
                     {"X-Blank", ""}}},
        {.name = "folded value joined by one space",
         .lines = {"X-Long: first", "   second  ", "\tthird"},
         .headers = {{"X-Long", "first second third"}}},
        {.name = "a folded line of blanks adds nothing",
         .lines = {"Content-Length: 100", " ", "\t \t"},
         .headers = {{"Content-Length", "100"}}},
        {.name = "continuation of an empty value",
         .lines = {"Content-Range:", "  bytes 0-9/10", "ETag:", " \"e1\" "},
         .headers = {{"Content-Range", "bytes 0-9/10"}, {"ETag", "\"e1\""}}},
        {.name = "a continuation before any field, a line without a colon",
         .lines = {"  stray", "no colon here", "X-A: 1"},
         .headers = {{"X-A", "1"}}},
        {.name = "a bare carriage return is a blank",
         .lines = {"Content-Length: 100\r ", "X-Inner: a\rb", "X-Lead:\r\t7", "X-Fold: one", " \r two\r"},
         .headers = {{"Content-Length", "100"}, {"X-Inner", "a b"}, {"X-Lead", "7"}, {"X-Fold", "one two"}}},
        {.name = "colons after the first belong to the value",
         .lines = {"Location: http://a.example:8080/x"},
         .headers = {{"Location", "http://a.example:8080/x"}}},
    };
    // A fresh block for each case keeps headers of an earlier case out of the expected list.
    for (const Case& c : cases) {
        HeaderBlock block;
        // Every case uses the same 206 status line, so the status check only shows that the number
        // is taken from the second word.
        EXPECT_EQ(block.read("HTTP/1.1 206 Partial Content"), HeaderBlock::Line::Status) << c.name;
        for (const auto& line : c.lines) EXPECT_EQ(block.read(line), HeaderBlock::Line::Field) << c.name;
        EXPECT_EQ(block.read(""), HeaderBlock::Line::End) << c.name;
        EXPECT_EQ(block.status(), 206) << c.name;
        EXPECT_EQ(pairs(block.headers()), c.headers) << c.name;
        // Apart from the table, this checks that no kept value starts or ends with a space or tab.
        // An empty value passes because it has no edge.
        for (const auto& header : block.headers()) {
            const std::string& value = header.value;
            const bool blank_edge = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                                       value.back() == ' ' || value.back() == '\t');
            EXPECT_FALSE(blank_edge) << c.name << ": \"" << value << '"';
        }
    }
}

// A status line read after End, or in the middle of a block, throws away the previous response's
// status and headers. The 100 block and the 302 block with its Location leave only the last
// block's one header and status 200.
TEST(HeaderBlock, AStatusLineStartsANewResponse) {
    HeaderBlock block;
    EXPECT_EQ(block.read("HTTP/1.1 100 Continue"), HeaderBlock::Line::Status);
    EXPECT_EQ(block.read(""), HeaderBlock::Line::End);
    EXPECT_EQ(block.status(), 100);
    EXPECT_EQ(block.read("HTTP/1.1 302 Found"), HeaderBlock::Line::Status);
    // The Location field is read but must not outlive the next status line, so its result is not
    // checked.
    block.read("Location: /next");
    // A status line with no reason phrase still gives 200.
    EXPECT_EQ(block.read("HTTP/2 200"), HeaderBlock::Line::Status);
    block.read("content-type: video/webm");
    EXPECT_EQ(block.status(), 200);
    // The name is kept in lower case, as sent.
    EXPECT_EQ(pairs(block.headers()),
              (std::vector<std::pair<std::string, std::string>>{{"content-type", "video/webm"}}));
}

}  // namespace
}  // namespace zuv_net
