// The recording program's messages: elements to messages (a table), the integer reader,
// and the reader over a stream cut into reads anywhere, with its limit for an element
// that never closes; then the reader thread on a real pipe.
#include "recording/program_messages.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace kelmar {
namespace {

using Messages = std::vector<RecordProgramMessage>;

// Cuts `output` into reads of `piece` bytes and passes them in order to a single reader, so a test
// can move the cuts without touching the text. substr shortens the last read. `piece` must be
// above zero, or the loop would not advance.
Messages read_all(std::string_view output, std::size_t piece, std::size_t limit = kRecordProgramElementLimit)
{
    RecordProgramReader reader(limit);
    Messages out;
    for (std::size_t at = 0; at < output.size(); at += piece) reader.feed(output.substr(at, piece), out);
    return out;
}

// `element` is the text between "<" and ">" without the two brackets, the form in which the table
// below writes its elements.
std::optional<RecordProgramMessage> one(std::string_view element)
{
    return record_program_message(parse_xml_element(element));
}

TEST(RecordProgramMessages, ElementsToMessages)
{
    using M = std::optional<RecordProgramMessage>;
    // An absent text attribute gives the default wording, while an empty one stays empty. Entities
    // are decoded once, so "&amp;quot;" ends as "&quot;" and not as a quote, and "&#65;" is left
    // as it stands. Of two equal attributes the first counts. Numbers are cut to 32 bits:
    // 4294967297 is 2^32 + 1 and gives 1. A negative rate or frame count becomes 0, but a height
    // of -1 is kept. The nan(1) row needs the x delimiter because its text contains the two
    // characters that close a plain raw string.
    const std::pair<std::string, M> cases[] = {
        {R"(record_error/)", RecordProgramError{"Unknown recording error"}},
        {R"(record_error error=""/)", RecordProgramError{""}},
        {R"(record_warning/)", RecordProgramWarning{"Unknown recording warning"}},
        {R"(record_warning warning="Disk &amp; full"/)", RecordProgramWarning{"Disk & full"}},
        {R"(record_warning warning="&amp;quot;")", RecordProgramWarning{"&quot;"}},
        {R"(record_warning warning="&quot;&apos;&lt;&gt;&amp;lt;&#65;")", RecordProgramWarning{"\"'<>&lt;&#65;"}},
        {R"(record_warning warning="a" warning="b")", RecordProgramWarning{"a"}},
        {R"(record_started filename="x.mov" frame_rate_n="30000" frame_rate_d="1001" xres="1920" yres="1080"/)",
         RecordProgramStarted{"x.mov", 30000, 1001, 1920, 1080}},
        {R"(record_started frame_rate_n="-5" frame_rate_d="4294967297" xres="wide" yres="-1"/)",
         RecordProgramStarted{"", 0, 1, 0, -1}},
        {R"(record_started xres="4294967298")", RecordProgramStarted{"", 0, 0, 2, 0}},
        {R"(record_stopped no_frames="+12"/)", RecordProgramStopped{12}},
        {R"(record_stopped no_frames=" 12"/)", RecordProgramStopped{0}},
        {R"(record_stopped no_frames="-3"/)", RecordProgramStopped{0}},
        {"record_stopped\tno_frames=\"7\"", RecordProgramStopped{7}},
        {R"(recording vu_dB="-inf"/)", RecordProgramProgress{true}},
        {R"(recording vu_dB="+1.5e3"/)", RecordProgramProgress{true}},
        {R"(recording vu_dB="NaN"/)", RecordProgramProgress{true}},
        {R"(recording vu_dB=""/)", RecordProgramProgress{false}},
        {R"(recording vu_dB="loud"/)", RecordProgramProgress{false}},
        {R"(recording vu_dB="0x10"/)", RecordProgramProgress{false}},
        {R"x(recording vu_dB="nan(1)"/)x", RecordProgramProgress{false}},
        {R"(recording vu_dB="+-1"/)", RecordProgramProgress{false}},
        {R"(recording/)", RecordProgramProgress{false}},
        // A space before "=" is harmless; one after it hides the attribute.
        {R"(record_error error ="x"/)", RecordProgramError{"x"}},
        {R"(record_error error= "x"/)", RecordProgramError{"Unknown recording error"}},
        {R"(record_error  error  ="x"/)", RecordProgramError{"Unknown recording error"}},
        // The name ends at "/" or any white space, also outside ASCII.
        {R"(record_error/error="x")", RecordProgramError{"x"}},
        {"record_error\u00A0error=\"x\"", RecordProgramError{"x"}},
        {R"(record_error error="unclosed)", RecordProgramError{"Unknown recording error"}},
        // Not one of the five.
        {R"(/record_started)", std::nullopt},
        {R"( record_error/)", std::nullopt},
        {R"(Record_Error/)", std::nullopt},
        {R"(record_started_late/)", std::nullopt},
        {R"(?xml version="1.0"?)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [element, want] : cases) EXPECT_EQ(one(element), want) << element;
}

TEST(RecordProgramMessages, IntegerAttributes)
{
    // The whole text has to be digits after at most one sign; a space, a letter or a value beyond
    // 64 bits makes the result 0, not the nearest limit. The smallest value comes from
    // numeric_limits because C++ reads -9223372036854775808 as a minus applied to a number too
    // large for the type.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"12", 12}, {"+12", 12}, {"-12", -12}, {"007", 7}, {"", 0}, {"+", 0}, {"-", 0}, {" 12", 0}, {"12 ", 0},
        {"1.5", 0}, {"12a", 0}, {"++1", 0}, {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", 0}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", 0}, {"99999999999999999999999", 0},
    };
    for (const auto& [text, want] : cases) {
        const auto e = parse_xml_element("x n=\"" + text + "\"");
        EXPECT_EQ(xml_attr_int(e, "n"), want) << text;
    }
    // An absent attribute reads as 0, the same as a malformed one, so a caller cannot tell the two
    // apart by the number.
    EXPECT_EQ(xml_attr_int(parse_xml_element("x m=\"5\""), "n"), 0);
    EXPECT_EQ(xml_attr_int(parse_xml_element("x n=\"5\" n=\"6\""), "n"), 5);
}

TEST(RecordProgramReader, TheCutIntoReadsChangesNothing)
{
    // Text outside elements, a lone ">", two elements in one line, a closing tag, a
    // character of two bytes and one of four, and bytes that are not UTF-8.
    const std::string output = "junk > more\n"
                               "<record_started filename=\"B\xC3\xBChne \xF0\x9F\x8E\xA5.mov\" xres=\"1280\"/>"
                               "<recording vu_dB=\"-20\"/>\n"
                               "</record_started>\n"
                               "<record_warning warning=\"bad \xC3\x28 \xFF\"/>\n"
                               "<record_stopped no_frames=\"3\"/>\n"
                               "<record_error";
    // The byte C3 announces a second byte, but 28 is a plain "(", so C3 alone turns into the
    // replacement character EF BF BD and the "(" survives. FF turns into another one. The frame
    // rate is 0/0 because the element does not carry it, and the closing tag yields no message.
    const Messages want = {RecordProgramStarted{"B\xC3\xBChne \xF0\x9F\x8E\xA5.mov", 0, 0, 1280, 0},
                           RecordProgramProgress{true}, RecordProgramWarning{"bad \xEF\xBF\xBD( \xEF\xBF\xBD"},
                           RecordProgramStopped{3}};
    // The first size delivers everything in one read; size 1 cuts through both multi-byte
    // characters and between the bad bytes.
    for (std::size_t piece : {output.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}})
        EXPECT_EQ(read_all(output, piece), want) << piece;

    // The unfinished element waits for its ">"; nothing else is held.
    RecordProgramReader reader;
    Messages out;
    reader.feed(output, out);
    // The count includes the opening "<", which makes 13 bytes here.
    EXPECT_EQ(reader.pending(), std::string("<record_error").size());
    reader.feed("/>", out);
    EXPECT_EQ(out.back(), RecordProgramMessage(RecordProgramError{"Unknown recording error"}));
    EXPECT_EQ(reader.pending(), 0u);
    reader.feed("no element at all", out);
    EXPECT_EQ(reader.pending(), 0u);
}

TEST(RecordProgramReader, AnElementBeyondTheLimitIsDroppedWholeHoweverItArrives)
{
    const std::string kept = "<record_warning warning=\"0123456789\"/>";   // 36 between < and >
    // The first ">" after the opening bracket is the one inside the quotes, 49 characters in and
    // so over the limit of 36. The inner "<record_error/" must not surface as a message of its
    // own, and the quote, slash and bracket left behind count as text outside elements.
    const std::string dropped = "<record_warning warning=\"0123456789a<record_error/>\"/>";
    const std::string output = dropped + kept + "\n<record_error/>";
    const Messages want = {RecordProgramWarning{"0123456789"}, RecordProgramError{"Unknown recording error"}};
    // With 36 as the limit the kept element fits exactly, so this also pins that the limit itself
    // is still allowed.
    for (std::size_t piece : {output.size(), std::size_t{1}, std::size_t{5}})
        EXPECT_EQ(read_all(output, piece, 36), want) << piece;

    // An element that never closes holds at most the limit, at the real size too.
    RecordProgramReader reader;
    Messages out;
    reader.feed("<record_error error=\"", out);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64; ++i) {
        reader.feed(block, out);
        // The extra 1 is for the "<", which pending() counts along with the element's text.
        ASSERT_LE(reader.pending(), kRecordProgramElementLimit + 1);
    }
    // The ">" ends the element being dropped, and the reader must pick up again at the very next
    // "<".
    reader.feed("\"/><record_warning/>", out);
    EXPECT_EQ(out, Messages{RecordProgramWarning{"Unknown recording warning"}});
}

TEST(RecordProgramReader, TheThreadReadsThePipeAndLeavesWhenEitherSideGoes)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto channel = std::make_shared<RecordProgramChannel>();
    // The thread takes over the read end and closes it itself, so the test closes just the write
    // end.
    std::thread reader(read_record_program_output, fds[0], channel);
    // The first write stops in the middle of a two-byte character: C3 goes now and A9 opens the
    // second write, so decoding the reads one by one would spoil the name.
    const std::string text = "<record_started filename=\"a\xC3";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::write(fds[1], "\xA9.mov\"/>\n", 9), 9);
    ::close(fds[1]);
    // With the write end closed the thread's read meets the end of the pipe and the join can
    // return. Joining first also means that take() finds the finished result.
    reader.join();
    EXPECT_EQ(channel->take(), (Messages{RecordProgramStarted{"a\xC3\xA9.mov", 0, 0, 0, 0}}));
    EXPECT_TRUE(channel->disconnected());
    // Has to come before the next pipe2, which may hand out the same descriptor number again.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the reader closed its end";

    // A supervisor that has gone ends the reader at its next send.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto left = std::make_shared<RecordProgramChannel>();
    left->close_receiver();
    std::thread second(read_record_program_output, fds[0], left);
    // The reader notices the closed receiver when it has something to send, so one message is
    // needed. The write end stays open until after the join, which therefore cannot succeed
    // through an end of file.
    ASSERT_EQ(::write(fds[1], "<recording/>", 12), 12);
    second.join();
    std::vector<RecordProgramMessage> none;
    // A closed receiver refuses even an empty batch.
    EXPECT_FALSE(left->send(none));
    ::close(fds[1]);
}

}  // namespace
}  // namespace kelmar
