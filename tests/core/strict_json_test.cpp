// The strict reader: one table of documents and the exact answers of the reader.
#include "core/strict_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace kelmar {
namespace {

struct Inner {
    std::int32_t x = 0;
    std::string y;
};

struct Sample {
    bool b = false;
    std::int32_t i = 0;
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint64_t u64 = 0;
    double f = 0;
    std::string s;
    std::optional<std::string> o;
    std::vector<std::int32_t> v;
    std::map<std::string, std::int32_t> m;
    std::map<std::int32_t, bool> pm;
    std::set<std::int32_t> st;
    Inner inner;
    std::int32_t req = 0;
};

const JsonRecord<Inner>& inner_record()
{
    static const auto r = JsonRecord<Inner>("Inner").required("x", &Inner::x).optional("y", &Inner::y);
    return r;
}

}  // namespace

template <>
struct JsonRead<Inner> {
    static Inner read(const JsonValue& v) { return inner_record().read(v); }
};
template <>
struct JsonWrite<Inner> {
    static nlohmann::ordered_json write(const Inner& v, JsonForm form) { return inner_record().write(v, form); }
};

namespace {

const JsonRecord<Sample>& sample_record()
{
    static const auto r = JsonRecord<Sample>("Sample")
                              .optional("b", &Sample::b)
                              .optional("i", &Sample::i)
                              .optional("u8", &Sample::u8)
                              .optional("u16", &Sample::u16)
                              .optional("u64", &Sample::u64)
                              .optional("f", &Sample::f)
                              .optional("s", &Sample::s)
                              .optional("o", &Sample::o)
                              .optional("v", &Sample::v)
                              .optional("m", &Sample::m)
                              .optional("pm", &Sample::pm)
                              .optional("st", &Sample::st)
                              .optional("inner", &Sample::inner)
                              .required("req", &Sample::req);
    return r;
}

std::string outcome(std::string_view text)
{
    auto r = read_json_text(text, sample_record());
    return r ? std::string("ok") : r.error();
}

struct Case {
    std::string text;
    std::string answer;
};

TEST(StrictJson, AcceptsAndRefusesWithExactMessages)
{
    const Case cases[] = {
        {R"({"req":1})", "ok"},
        {R"({"req":1,"unknown":{"deep":[1,2,{"x":null}]}})", "ok"},
        {R"({})", "missing field `req` at line 1 column 2"},
        {"{\n  \"i\": 1\n}", "missing field `req` at line 3 column 1"},
        {R"({"req":1,"req":1})", "duplicate field `req` at line 1 column 14"},
        {R"({"req":1,"inner":{"x":1,"x":2}})", "duplicate field `x` at line 1 column 27"},
        {R"({"req":1,"Req":"skipped"})", "ok"},
        {R"({"req":"1"})", "invalid type: string \"1\", expected i32 at line 1 column 10"},
        {R"({"req":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 10"},
        {R"({"req":1e3})", "invalid type: floating point `1000.0`, expected i32 at line 1 column 10"},
        {R"({"req":-0})", "ok"},
        {R"({"req":1,"u8":-0})", "ok"},
        {R"({"req":1,"s":-0})", "invalid type: integer `-0`, expected a string at line 1 column 15"},
        {R"({"req":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"req":-2147483648})", "ok"},
        {R"({"req":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
        {R"({"req":1,"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 17"},
        {R"({"req":1,"u8":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 16"},
        {R"({"req":1,"u16":65535})", "ok"},
        {R"({"req":1,"u16":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 20"},
        {R"({"req":1,"u64":18446744073709551615})", "ok"},
        {R"({"req":1,"u64":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 35"},
        {R"({"req":-99999999999999999999})",
         "invalid value: integer `-99999999999999999999`, expected i32 at line 1 column 28"},
        {R"({"req":1,"f":18446744073709551616})", "ok"},
        {R"({"req":1,"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
        {R"({"req":1,"f":2})", "ok"},
        {R"({"req":1,"f":"2"})", "invalid type: string \"2\", expected f64 at line 1 column 16"},
        {R"({"req":1,"f":1e400})", "number out of range at line 1 column 18"},
        {R"({"req":1,"f":NaN})", "syntax error while parsing value - invalid literal at line 1 column 14"},
        {R"({"req":1,"b":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
        {R"({"req":1,"b":null})", "invalid type: null, expected a boolean at line 1 column 17"},
        {R"({"req":1,"s":true})", "invalid type: boolean `true`, expected a string at line 1 column 17"},
        {R"({"req":1,"o":null})", "ok"},
        {R"({"req":1,"o":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
        {R"({"req":1,"v":{}})", "invalid type: map, expected a sequence at line 1 column 15"},
        {R"({"req":1,"v":[1,"x"]})", "invalid type: string \"x\", expected i32 at line 1 column 19"},
        {R"({"req":1,"m":{"a":1,"a":2}})", "ok"},
        {R"({"req":1,"m":[]})", "invalid type: sequence, expected a map at line 1 column 15"},
        {R"({"req":1,"pm":{"-2":true,"10":false,"2":true,"2":false}})", "ok"},
        {R"({"req":1,"pm":{"a":true}})", "invalid value: expected key to be a number in quotes at line 1 column 18"},
        {R"({"req":1,"pm":{" 1":true}})", "invalid value: expected key to be a number in quotes at line 1 column 19"},
        {R"({"req":1,"pm":{"+1":true}})", "invalid value: expected key to be a number in quotes at line 1 column 19"},
        {R"({"req":1,"pm":{"1x":true}})", "invalid value: expected key to be a number in quotes at line 1 column 19"},
        {R"({"req":1,"pm":{"01":true}})", "invalid value: expected key to be a number in quotes at line 1 column 19"},
        {R"({"req":1,"pm":{"1.5":true}})", "invalid type: floating point `1.5`, expected i32 at line 1 column 20"},
        {R"({"req":1,"pm":{"-0":true}})", "ok"},
        {R"({"req":1,"pm":{"18446744073709551616":true}})",
         "invalid value: integer `18446744073709551616`, expected i32 at line 1 column 37"},
        {R"({"req":1,"pm":{"2147483648":true}})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
        {R"({"req":1,"pm":{"1":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
        {R"({"req":1,"st":[3,1,3]})", "ok"},
        {R"({"req":1,"inner":{}})", "missing field `x` at line 1 column 19"},
        {R"({"req":1,"inner":[1]})", "invalid type: sequence, expected struct Inner at line 1 column 20"},
        {R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 3"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"req":1} x)", "trailing characters at line 1 column 11"},
        {R"({"req":1} {})", "trailing characters at line 1 column 11"},
        {"{\"req\":1}\n\t ", "ok"},
        {"\xEF\xBB\xBF{\"req\":1}", "expected value at line 1 column 1"},
        {R"({"req":1,})", "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 10"},
        {"{\"req\":1,\"s\":\"\xff\"}", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 15"},
        {R"({"req":1,"s":"a\u0000b\"\\é/"})", "ok"},
        // A type error before a later problem in the same record is the one reported.
        {R"({"req":"x","req":1})", "invalid type: string \"x\", expected i32 at line 1 column 10"},
        {R"({"i":"x"})", "invalid type: string \"x\", expected i32 at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.answer) << c.text;
}

TEST(StrictJson, ReadsValuesAsWritten)
{
    auto r = read_json_text(
        R"({"req":7,"b":true,"f":2,"s":"a\u0000\"é/","o":"t","v":[3,-1],"m":{"k":1,"k":2},)"
        R"("pm":{"10":false,"-2":true,"2":true,"2":false},"st":[3,1,3],"inner":{"x":4,"q":[]},"u64":18446744073709551615})",
        sample_record());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->req, 7);
    EXPECT_TRUE(r->b);
    EXPECT_EQ(r->f, 2.0);
    EXPECT_EQ(r->s, std::string("a\0\"é/", 6));
    EXPECT_EQ(r->o, "t");
    EXPECT_EQ(r->v, (std::vector<std::int32_t>{3, -1}));
    EXPECT_EQ(r->m.at("k"), 2);  // in a map the later value wins
    EXPECT_EQ(r->pm, (std::map<std::int32_t, bool>{{-2, true}, {2, false}, {10, false}}));
    EXPECT_EQ(r->st, (std::set<std::int32_t>{1, 3}));
    EXPECT_EQ(r->inner.x, 4);
    EXPECT_EQ(r->u64, 18446744073709551615ull);
}

TEST(StrictJson, ARecordWritesTheKeysItReads)
{
    const char* text =
        R"({"b":true,"i":-4,"u8":255,"u16":9,"u64":18446744073709551615,"f":2.0,"s":"a\"é/","o":null,"v":[3,-1],)"
        R"("m":{"a":1,"k":2},"pm":{"-2":true,"2":false,"10":false},"st":[1,3],"inner":{"x":4,"y":"z"},"req":7})";
    auto r = read_json_text(text, sample_record());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(write_json_compact(sample_record().write(*r)), text);

    // A secret key stays out of the file form; an absent optional is null unless its key
    // is left out.
    struct Login {
        std::string user, password;
        std::optional<std::int32_t> port, tries;
    };
    static const auto login = JsonRecord<Login>("Login")
                                  .required("user", &Login::user)
                                  .optional("password", &Login::password).secret()
                                  .optional("port", &Login::port).omit_if_absent()
                                  .optional("tries", &Login::tries);
    Login l{"u", "p", std::nullopt, std::nullopt};
    EXPECT_EQ(write_json_compact(login.write(l)), R"({"user":"u","password":"p","tries":null})");
    EXPECT_EQ(write_json_compact(login.write(l, JsonForm::file)), R"({"user":"u","tries":null})");
    l.port = 0;
    l.tries = 2;
    EXPECT_EQ(write_json_compact(login.write(l, JsonForm::file)), R"({"user":"u","port":0,"tries":2})");

    // Keys that only go out are written in table order and passed over when read.
    static const auto out = JsonRecord<Login>("Login")
                                .written_with("type", [](const Login&, JsonForm) { return nlohmann::ordered_json("login"); })
                                .required("user", &Login::user)
                                .written("tries", &Login::tries);
    EXPECT_EQ(write_json_compact(out.write(l)), R"({"type":"login","user":"u","tries":2})");
    auto back = read_json_text(R"({"type":1,"user":"v","tries":"x"})", out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->user, "v");
    EXPECT_EQ(back->tries, std::nullopt);
}

TEST(StrictJson, NestingIsBounded)
{
    std::string deep(128, '[');
    deep += std::string(128, ']');
    EXPECT_TRUE(parse_json(deep));
    std::string deeper(129, '[');
    deeper += std::string(129, ']');
    auto r = parse_json(deeper);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129");
    // A very deep document is refused without exhausting the stack.
    EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
}

TEST(StrictJson, ValuesWithoutTextCarryNoPosition)
{
    auto parsed = parse_json(R"({"req":"x"})");
    ASSERT_TRUE(parsed);
    auto r = read_json_value(*parsed, sample_record());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid type: string \"x\", expected i32");

    // Built from nlohmann's tree: a non-finite double never passes as a number.
    nlohmann::json j = {{"req", 1}, {"f", std::nan("")}};
    auto built = read_json_value(JsonValue::from_json(j), sample_record());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "invalid type: null, expected f64");
    JsonValue inf = JsonValue::make_float(INFINITY);
    EXPECT_EQ(read_json_value(inf, read_json_f64).error(), "invalid value: floating point `inf`, expected a finite f64");
}

TEST(StrictJson, MinusZeroReadsAsAWholeNumberAndKeepsItsSignAsAFloat)
{
    auto v = parse_json("-0");
    ASSERT_TRUE(v);
    EXPECT_EQ(read_json_int<std::uint8_t>(*v), 0);
    EXPECT_TRUE(std::signbit(read_json_f64(*v)));
}

TEST(StrictJson, FloatTextsInMessages)
{
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},       {1000.0, "1000.0"}, {7.5, "7.5"},     {-0.0, "-0.0"},   {0.001, "0.001"},
        {1e-7, "1e-7"},     {1.5e-7, "1.5e-7"}, {1e16, "1e16"},   {1e15, "1000000000000000.0"},
        {1e300, "1e300"},   {0.1, "0.1"},       {123.456, "123.456"},
    };
    for (auto [f, text] : cases) EXPECT_EQ(format_json_float(f), text) << f;
}

TEST(StrictJson, ExpectedNameLists)
{
    std::string_view one[] = {"a"};
    std::string_view two[] = {"a", "b"};
    std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(expected_one_of(one), "`a`");
    EXPECT_EQ(expected_one_of(two), "`a` or `b`");
    EXPECT_EQ(expected_one_of(three), "one of `a`, `b`, `c`");
}

TEST(StrictJson, WritersKeepTheFileAndPageForms)
{
    nlohmann::ordered_json j;
    j["b"] = 1.0;
    j["a"] = nlohmann::ordered_json::array();
    j["c"] = nlohmann::ordered_json::object();
    j["d"] = "é/\x01\t";
    j["e"] = json_f64(NAN);
    j["f"] = 0.1;
    j["g"] = {1, 2};
    EXPECT_EQ(write_json_compact(j), R"({"b":1.0,"a":[],"c":{},"d":"é/\u0001\t","e":null,"f":0.1,"g":[1,2]})");
    EXPECT_EQ(write_json_pretty(j),
              "{\n  \"b\": 1.0,\n  \"a\": [],\n  \"c\": {},\n  \"d\": \"é/\\u0001\\t\",\n  \"e\": null,\n"
              "  \"f\": 0.1,\n  \"g\": [\n    1,\n    2\n  ]\n}");
    // Floating-point numbers in their shortest form, never nlohmann's "1e-07".
    nlohmann::ordered_json floats = {1e-7, 1.5e-7, 1e21, 1e16, 1e15, -0.0, 2.5, -1e-300, 123456789.125};
    const char* shortest = "[1e-7,1.5e-7,1e21,1e16,1000000000000000.0,-0.0,2.5,-1e-300,123456789.125]";
    EXPECT_EQ(write_json_compact(floats), shortest);
    EXPECT_EQ(write_json_compact(nlohmann::ordered_json::parse(write_json_pretty(floats))), shortest);
    EXPECT_EQ(write_json_pretty({{"k", {{"x", 1e-7}}}}), "{\n  \"k\": {\n    \"x\": 1e-7\n  }\n}");
    // Bytes that are not UTF-8 never make a writer fail.
    nlohmann::ordered_json bad = std::string("a\xff");
    EXPECT_NO_THROW(write_json_compact(bad));
}

}  // namespace
}  // namespace kelmar
