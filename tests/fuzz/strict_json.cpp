// The strict JSON reader: any text is read or refused with a positioned message; what
// reads is written by both writers and reads back to the same value; nlohmann's own
// parser agrees on what is JSON; every recorded end position points at the last byte of
// its value; the typed readers refuse or read without a crash.
#include "core/strict_json.hpp"
#include "fuzz_check.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace kelmar;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The four whitespace bytes JSON allows between tokens; the entry point uses this to check what
// follows the root value.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every value ends where its text ends, inside its parent, in document order.
void check_positions(const JsonValue& v, std::string_view text, std::size_t limit)
{
    // An end is one past the value's last byte, so end - 1 is an index into the text. For a child,
    // the limit is its parent's end - 1, the offset of the closing bracket, so a child can never
    // claim that bracket. In [1] the array ends at 3, the element's limit is 2, and it ends at 2
    // with text[1] being the digit.
    const std::size_t end = v.end();
    FUZZ_CHECK(end > 0 && end <= limit, fmt::format("end {} outside 1..{}", end, limit));
    const char last = text[end - 1];
    switch (v.type()) {
    case JsonValue::Type::null: FUZZ_CHECK(last == 'l'); break;
    // Both true and false end in this letter, so one test covers the two.
    case JsonValue::Type::boolean: FUZZ_CHECK(last == 'e'); break;
    case JsonValue::Type::unsigned_integer:
    case JsonValue::Type::signed_integer:
    // A JSON number closes with a digit in every form, including 1.0 and 1e5.
    case JsonValue::Type::floating: FUZZ_CHECK(is_digit(last), fmt::format("number ends at {:?}", last)); break;
    case JsonValue::Type::string: FUZZ_CHECK(last == '"'); break;
    case JsonValue::Type::array: {
        FUZZ_CHECK(last == ']');
        std::size_t previous = 0;
        for (const auto& e : v.elements()) {
            check_positions(e, text, end - 1);
            // Strictly greater, because siblings are at least a comma apart; equal ends would mean
            // two elements share a position.
            FUZZ_CHECK(e.end() > previous);
            previous = e.end();
        }
        break;
    }
    case JsonValue::Type::object: {
        FUZZ_CHECK(last == '}');
        std::size_t previous = 0;
        for (const auto& m : v.members()) {
            // In {"a":1} the key ends at 4, just past its closing quote, the value at 6 and the
            // object at 7. Each key must start a new step beyond the previous value's end.
            FUZZ_CHECK(m.key_end > previous && m.key_end < end && text[m.key_end - 1] == '"');
            check_positions(m.value, text, end - 1);
            FUZZ_CHECK(m.value.end() > m.key_end);
            previous = m.value.end();
        }
        break;
    }
    }
}

// Number keys read only from their one canonical spelling ("-0" is 0 too); floats print
// back exactly.
void check_values(const JsonValue& v)
{
    if (v.type() == JsonValue::Type::floating) {
        const double f = v.float_value();
        // JSON has no spelling for infinity or NaN, so a float that was read must be finite before
        // it is printed.
        FUZZ_CHECK(std::isfinite(f));
        const std::string s = format_json_float(f);
        double back = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        // Checking r.ptr makes the whole printed text count, not just a numeric prefix. The
        // comparison treats -0.0 and 0.0 as equal, so the sign of zero is not covered here.
        FUZZ_CHECK(r.ec == std::errc() && r.ptr == s.data() + s.size() && back == f, s);
        FUZZ_CHECK(read_json_f64(v) == f);
    }
    for (const auto& e : v.elements()) check_values(e);
    for (const auto& m : v.members()) {
        try {
            const auto n = read_json_int_key<std::int64_t>(m);
            // A key such as "007" has to be refused: read as 7 it would print as "7" and differ
            // from the key.
            FUZZ_CHECK(m.key == std::to_string(n) || m.key == "-0", m.key);
        } catch (const JsonReadError& e) {
            // A refused key is an ordinary outcome; catching it here lets the member's value and
            // the remaining members still be checked.
            FUZZ_CHECK(!e.message().empty());
        }
        check_values(m.value);
    }
}

// A record with a field of each kind the readers know.
struct Probe {
    bool b = false;
    std::uint8_t u8 = 0;
    std::int32_t i32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f = 0;
    std::string s;
    std::optional<std::int16_t> opt;
    std::vector<std::uint16_t> list;
    std::set<std::string> names;
    std::map<std::string, double> by_name;
    std::map<std::int32_t, bool> by_number;
    // Combines a number key with a narrow range and a list of narrow signed numbers, so a range
    // failure can arise at either depth.
    std::map<std::uint8_t, std::vector<std::int8_t>> nested;
    JsonValue raw;
};

const JsonRecord<Probe>& probe_record()
{
    // Built once on the first call and shared by every later input. Since all fields are optional,
    // an empty object reads as a Probe with its defaults.
    static const JsonRecord<Probe> r = JsonRecord<Probe>("Probe")
                                           .optional("b", &Probe::b)
                                           .optional("u8", &Probe::u8)
                                           .optional("i32", &Probe::i32)
                                           .optional("u64", &Probe::u64)
                                           .optional("i64", &Probe::i64)
                                           .optional("f", &Probe::f)
                                           .optional("s", &Probe::s)
                                           .optional("opt", &Probe::opt)
                                           .optional("list", &Probe::list)
                                           .optional("names", &Probe::names)
                                           .optional("byName", &Probe::by_name)
                                           .optional("byNumber", &Probe::by_number)
                                           .optional("nested", &Probe::nested)
                                           .optional("raw", &Probe::raw);
    return r;
}

// Runs one reader by two routes, from the raw text and from the tree already parsed out of that
// same text. Both must reach the same verdict, but only the text route has to say where the
// problem is.
template <class T>
void read_as(std::string_view text, const JsonValue& doc, T (*read)(const JsonValue&))
{
    auto r = read_json_text(text, read);
    if (!r) FUZZ_CHECK(kelmar_fuzz::has_position(r.error()), r.error());
    auto again = read_json_value(doc, read);
    FUZZ_CHECK(bool(r) == bool(again));
    if (!again) FUZZ_CHECK(!again.error().empty());
}

Probe read_probe(const JsonValue& v) { return probe_record().read(v); }
std::vector<Probe> read_probes(const JsonValue& v)
{
    // The throw is not caught here; read_as expects the call that ran the reader to hand it back
    // as an error result.
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<Probe> out;
    for (const auto& e : v.elements()) out.push_back(probe_record().read(e));
    return out;
}
std::map<std::string, std::optional<Probe>> read_probe_map(const JsonValue& v)
{
    // A null member keeps its key with an empty optional, while any other value must read as a
    // Probe.
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, std::optional<Probe>> out;
    for (const auto& m : v.members())
        out[m.key] = m.value.is_null() ? std::nullopt : std::optional<Probe>(probe_record().read(m.value));
    return out;
}
std::map<std::int64_t, double> read_number_map(const JsonValue& v) { return JsonRead<std::map<std::int64_t, double>>::read(v); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = parse_json(text);
    // With exceptions turned off, a failed parse gives a discarded value, which the checks below
    // test for.
    const auto theirs = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!doc) {
        FUZZ_CHECK(kelmar_fuzz::has_position(doc.error()), doc.error());
        // nlohmann reads deeper documents, skips a byte-order mark and stops at a NUL
        // byte; nothing else that it takes may be refused.
        if (!theirs.is_discarded())
            FUZZ_CHECK(text.substr(0, 3) == "\xEF\xBB\xBF" || doc.error().starts_with("recursion limit exceeded") ||
                           text.find('\0') != std::string_view::npos,
                       doc.error());
        return 0;
    }

    check_positions(*doc, text, text.size());
    // Text after the root value may only be whitespace, so 1 2 must not have parsed as 1.
    for (std::size_t i = doc->end(); i < text.size(); ++i) FUZZ_CHECK(is_blank(text[i]));
    check_values(*doc);

    const nlohmann::ordered_json tree = doc->to_json();
    FUZZ_CHECK(!theirs.is_discarded());
    // ordered_json keeps members in document order and compares them in that order, so a reordered
    // object fails too.
    FUZZ_CHECK(theirs == tree, tree.dump());

    for (const std::string& written : {write_json_compact(tree), write_json_pretty(tree)}) {
        FUZZ_CHECK(kelmar_fuzz::is_utf8(written));
        auto back = parse_json(written);
        FUZZ_CHECK(bool(back), back ? std::string() : back.error());
        FUZZ_CHECK(back->to_json() == tree, written);
        // Also checks the conversion from a tree that never had a text behind it.
        FUZZ_CHECK(JsonValue::from_json(tree).to_json() == tree);
    }

    read_as(text, *doc, &read_probe);
    read_as(text, *doc, &read_probes);
    read_as(text, *doc, &read_probe_map);
    read_as(text, *doc, &read_number_map);
    (void)describe_json_value(*doc);
    return 0;
}
