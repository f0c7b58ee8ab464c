// ATEM datagrams: any datagram is read without reading past its end; the acknowledgement
// follows the flags and copies the ids; published keys are plain decimal source numbers,
// and a session's index table always runs from "1" without gaps.
#include "fuzz_check.hpp"
#include "tally/atem.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

using namespace kelmar;

namespace {

bool decimal_key(const std::string& k)
{
    if (k.empty() || k.size() > 5 || (k.size() > 1 && k[0] == '0')) return false;
    for (char c : k)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Two datagrams from one input: the session state carries over between them.
    const std::size_t cut = size / 2;
    AtemSessionState session;
    for (const auto& part : {std::vector<std::uint8_t>(data, data + cut), std::vector<std::uint8_t>(data + cut, data + size)}) {
        const std::span<const std::uint8_t> d(part);
        const auto r = atem_read_datagram(session, d);
        if (d.size() < 12) {
            FUZZ_CHECK(!r.ack && !r.hello_answered && !r.publish);
            continue;
        }
        const bool hello = d[0] & 0x10;
        FUZZ_CHECK(r.hello_answered == hello);
        FUZZ_CHECK(r.ack.has_value() == (hello || (d[0] & 0x08)));
        if (r.ack) {
            const auto& a = *r.ack;
            FUZZ_CHECK(a[0] == 0x80 && a[1] == 0x0C && a[2] == d[2] && a[3] == d[3] && a[4] == d[10] && a[5] == d[11]);
        }
        if (hello) FUZZ_CHECK(!r.publish);
        if (!r.publish) continue;
        for (const auto& [key, state] : *r.publish) FUZZ_CHECK(decimal_key(key), key);
        if (session.index_tally) {
            FUZZ_CHECK(*r.publish == *session.index_tally);
            std::size_t i = 0;
            for (const auto& entry : *session.index_tally) {
                (void)entry;
                FUZZ_CHECK(session.index_tally->count(std::to_string(++i)) == 1);
            }
        }
    }
    return 0;
}
