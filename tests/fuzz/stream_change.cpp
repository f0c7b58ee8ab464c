// The StreamChange reader of both front doors (the page's stream_set and remote-control
// messages): any value is read or refused with a message and no position; a change read
// holds only its own kind's field; written back in its tagged form it reads back to
// itself.
#include "camera_http/stream/stream_change.hpp"
#include "core/strict_json.hpp"
#include "fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

using namespace kelmar;

namespace {

StreamChange read_back(const nlohmann::json& j)
{
    return read_stream_change(JsonValue::from_json(j));
}

void check_change(const StreamChange& c)
{
    using Kind = StreamChange::Kind;
    const auto index = static_cast<std::size_t>(c.kind);
    FUZZ_CHECK(index < stream_change_kind_names.size());
    const std::string name(stream_change_kind_names[index]);
    nlohmann::json tagged = {{"type", name}};
    switch (c.kind) {
    case Kind::output:
    case Kind::recordCodec:
        FUZZ_CHECK(c.number == 0);
        tagged["value"] = c.text;
        break;
    case Kind::height:
    case Kind::frameRate:
        FUZZ_CHECK(c.text.empty());
        tagged["value"] = c.number;
        break;
    case Kind::recordQuality:
    case Kind::recordMatch:
        FUZZ_CHECK(c.text.empty());
        tagged["height"] = c.number;
        break;
    case Kind::recordBest:
    case Kind::recordMatchAll: FUZZ_CHECK(c.number == 0 && c.text.empty()); break;
    }
    try {
        FUZZ_CHECK(read_back(tagged) == c, tagged.dump());
    } catch (const JsonReadError& e) {
        kelmar_fuzz::fail("a written change does not read back", __FILE__, __LINE__, e.message());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = parse_json(text);
    if (!tree) return 0;
    try {
        check_change(read_stream_change(*tree));
    } catch (const JsonReadError& e) {
        FUZZ_CHECK(!e.message().empty() && !kelmar_fuzz::has_position(e.message()), e.message());
    }
    return 0;
}
