// The remote-control line reader: line ends, the last line at the end of the stream, and
// the two faults that end the reading. Each case is fed in one piece and byte by byte.
#include "control/line_reader.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelmar {
namespace {

using Fault = ControlLineReader::Fault;

struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;  // including the one at the end of the stream
    Fault fault;
};

std::vector<std::string> read_all(const std::string& input, std::size_t piece, Fault& fault)
{
    ControlLineReader r(8);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < input.size() && r.fault() == Fault::none; i += piece) {
        r.feed(std::string_view(input).substr(i, piece));
        while (auto line = r.next_line()) out.push_back(*line);
    }
    if (auto last = r.end_of_stream()) out.push_back(*last);
    fault = r.fault();
    return out;
}

TEST(ControlLineReader, SplitsLinesAndStopsAtAFault)
{
    const Case cases[] = {
        {"lf and cr lf", "a\nb\r\nc", {"a", "b", "c"}, Fault::none},
        {"only one cr is removed", "a\r\r\n", {"a\r"}, Fault::none},
        {"blank lines are lines", "\n\r\n", {"", ""}, Fault::none},
        {"nothing after the last lf", "a\n", {"a"}, Fault::none},
        {"a line of the limit", "12345678\r\nx", {"12345678", "x"}, Fault::none},
        {"one byte over with its lf", "a\n123456789\nb\n", {"a"}, Fault::too_long},
        {"over the limit before any lf", "a\n1234567890", {"a"}, Fault::too_long},
        {"over the limit at the end", "a\n123456789", {"a"}, Fault::too_long},
        {"not utf-8", "ok\n\xC3\x28\nnext\n", {"ok"}, Fault::not_utf8},
        {"utf-8 split across reads", "\xE2\x80\xA6\n", {"\xE2\x80\xA6"}, Fault::none},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {c.input.size(), std::size_t(1)}) {
            Fault fault{};
            EXPECT_EQ(read_all(c.input, piece, fault), c.lines) << c.name << " in pieces of " << piece;
            EXPECT_EQ(fault, c.fault) << c.name << " in pieces of " << piece;
        }
    }
}

TEST(ControlLineReader, HoldsLittleMoreThanTheLimit)
{
    ControlLineReader r(64 * 1024);
    const std::string chunk(8192, 'x');
    std::size_t fed = 0;
    while (r.fault() == Fault::none) {
        r.feed(chunk);
        fed += chunk.size();
        EXPECT_FALSE(r.next_line());
        ASSERT_LT(fed, 1u << 20);
    }
    EXPECT_EQ(r.fault(), Fault::too_long);
    EXPECT_LE(r.buffered(), 64u * 1024 + 8192);
}

}  // namespace
}  // namespace kelmar
