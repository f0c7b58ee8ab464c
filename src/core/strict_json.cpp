#include "core/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace kelmar {

// ---------------------------------------------------------------------------
// JsonValue

JsonValue JsonValue::make_bool(bool b)
{
    JsonValue v;
    v.type_ = Type::boolean;
    v.b_ = b;
    return v;
}

JsonValue JsonValue::make_unsigned(std::uint64_t u)
{
    JsonValue v;
    v.type_ = Type::unsigned_integer;
    v.u_ = u;
    return v;
}

JsonValue JsonValue::make_signed(std::int64_t i)
{
    if (i >= 0) return make_unsigned(static_cast<std::uint64_t>(i));
    JsonValue v;
    v.type_ = Type::signed_integer;
    v.i_ = i;
    return v;
}

JsonValue JsonValue::make_float(double f)
{
    JsonValue v;
    v.type_ = Type::floating;
    v.f_ = f;
    return v;
}

std::optional<JsonValue> JsonValue::make_whole_number(std::string_view text)
{
    const char* b = text.data();
    const char* e = text.data() + text.size();
    if (!text.empty() && text[0] == '-') {
        std::int64_t x = 0;
        auto r = std::from_chars(b, e, x);
        if (r.ec == std::errc() && r.ptr == e && x != 0) return make_signed(x);
    } else {
        std::uint64_t x = 0;
        auto r = std::from_chars(b, e, x);
        if (r.ec == std::errc() && r.ptr == e) return make_unsigned(x);
    }
    double f = 0;
    auto r = std::from_chars(b, e, f);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(f)) return std::nullopt;
    JsonValue v = make_float(f);
    v.whole_ = true;
    v.s_ = std::string(text);
    return v;
}

JsonValue JsonValue::make_string(std::string s)
{
    JsonValue v;
    v.type_ = Type::string;
    v.s_ = std::move(s);
    return v;
}

JsonValue JsonValue::make_array(std::vector<JsonValue> elements)
{
    JsonValue v;
    v.type_ = Type::array;
    v.elements_ = std::move(elements);
    return v;
}

JsonValue JsonValue::make_object() { return make_object(std::vector<JsonMember>{}); }

JsonValue JsonValue::make_object(std::vector<JsonMember> members)
{
    JsonValue v;
    v.type_ = Type::object;
    v.members_ = std::move(members);
    return v;
}

const JsonValue* JsonValue::find(std::string_view key) const
{
    if (type_ != Type::object) return nullptr;
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

nlohmann::ordered_json JsonValue::to_json() const
{
    switch (type_) {
    case Type::null: return nullptr;
    case Type::boolean: return b_;
    case Type::unsigned_integer: return u_;
    case Type::signed_integer: return i_;
    case Type::floating: return json_f64(f_);
    case Type::string: return s_;
    case Type::array: {
        auto a = nlohmann::ordered_json::array();
        for (const auto& e : elements_) a.push_back(e.to_json());
        return a;
    }
    case Type::object: {
        auto o = nlohmann::ordered_json::object();
        for (const auto& m : members_) o[m.key] = m.value.to_json();
        return o;
    }
    }
    return nullptr;
}

namespace {
template <class J>
JsonValue from_any_json(const J& j)
{
    switch (j.type()) {
    case nlohmann::json::value_t::null: return JsonValue::make_null();
    case nlohmann::json::value_t::boolean: return JsonValue::make_bool(j.template get<bool>());
    case nlohmann::json::value_t::number_unsigned: return JsonValue::make_unsigned(j.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return JsonValue::make_signed(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_float: {
        double f = j.template get<double>();
        return std::isfinite(f) ? JsonValue::make_float(f) : JsonValue::make_null();
    }
    case nlohmann::json::value_t::string: return JsonValue::make_string(j.template get<std::string>());
    case nlohmann::json::value_t::array: {
        std::vector<JsonValue> out;
        for (const auto& e : j) out.push_back(from_any_json(e));
        return JsonValue::make_array(std::move(out));
    }
    case nlohmann::json::value_t::object: {
        std::vector<JsonMember> out;
        for (auto it = j.begin(); it != j.end(); ++it)
            out.push_back(JsonMember{it.key(), JsonValue::no_position, from_any_json(it.value())});
        return JsonValue::make_object(std::move(out));
    }
    default: return JsonValue::make_null();  // binary and discarded values do not occur
    }
}
}  // namespace

JsonValue JsonValue::from_json(const nlohmann::json& j) { return from_any_json(j); }
JsonValue JsonValue::from_json(const nlohmann::ordered_json& j) { return from_any_json(j); }

// ---------------------------------------------------------------------------
// Parsing

namespace {

constexpr std::size_t kMaxDepth = 128;

// Hands the text to nlohmann's lexer one byte at a time and records how far it has
// read, so the tree builder knows where each token ends.
struct CountingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char** mark = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++()
    {
        ++p;
        if (mark) *mark = p;
        return *this;
    }
    CountingIterator operator++(int)
    {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p == o.p; }
    bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

std::string clean_parse_message(const std::string& what)
{
    // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 2: <text>"
    std::string text = what;
    if (auto at = text.find("parse error"); at != std::string::npos) {
        if (auto colon = text.find(": ", at); colon != std::string::npos) text = text.substr(colon + 2);
    } else if (text.find("number overflow") != std::string::npos) {
        return "number out of range";
    } else if (auto close = text.find("] "); close != std::string::npos) {
        text = text.substr(close + 2);
    }
    if (text.find("; expected end of input") != std::string::npos) return "trailing characters";
    if (text.find("unexpected end of input") != std::string::npos) return "EOF while parsing a value";
    // "last read" quotes the raw bytes, which need not be UTF-8: leave them out.
    if (auto last = text.find("; last read:"); last != std::string::npos) text.erase(last);
    return text;
}

class TreeBuilder {
public:
    using json = nlohmann::json;

    TreeBuilder(std::string_view text, const char** mark) : text_(text), mark_(mark) {}

    bool null() { return put(JsonValue::make_null(), consumed()); }
    bool boolean(bool b) { return put(JsonValue::make_bool(b), consumed()); }
    bool number_integer(json::number_integer_t i)
    {
        // Only "-0" arrives here with 0: a negative zero, and still a whole number.
        if (i == 0) return put(*JsonValue::make_whole_number("-0"), number_end());
        return put(JsonValue::make_signed(i), number_end());
    }
    bool number_unsigned(json::number_unsigned_t u) { return put(JsonValue::make_unsigned(u), number_end()); }
    bool number_float(json::number_float_t f, const json::string_t& text)
    {
        // A whole number beyond 64 bits arrives here too; it keeps its text.
        if (text.find_first_of(".eE") == std::string::npos)
            if (auto whole = JsonValue::make_whole_number(text)) return put(std::move(*whole), number_end());
        return put(JsonValue::make_float(f), number_end());
    }
    bool string(json::string_t& s) { return put(JsonValue::make_string(std::move(s)), consumed()); }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(JsonValue::make_object()); }
    bool key(json::string_t& k)
    {
        stack_.back()->members().push_back(JsonMember{std::move(k), consumed(), {}});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonValue::make_array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex)
    {
        if (!error_) error_ = JsonReadError(clean_parse_message(ex.what()), position);
        return false;
    }

    JsonValue take_root() { return std::move(root_); }
    const std::optional<JsonReadError>& error() const { return error_; }

private:
    std::size_t consumed() const { return static_cast<std::size_t>(*mark_ - text_.data()); }
    // A number is known to have ended only when the lexer has read the byte after it (or
    // met the end of the text): that byte is not part of the number.
    std::size_t number_end() const
    {
        std::size_t c = consumed();
        if (c > 0 && (text_[c - 1] < '0' || text_[c - 1] > '9')) return c - 1;
        return c;
    }

    bool fail(std::string message)
    {
        if (!error_) error_ = JsonReadError(std::move(message), consumed());
        return false;
    }

    bool put(JsonValue v, std::size_t end)
    {
        v.set_end(end);
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        JsonValue* top = stack_.back();
        if (top->is_array()) top->elements().push_back(std::move(v));
        else top->members().back().value = std::move(v);
        return true;
    }

    bool open(JsonValue v)
    {
        if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
        JsonValue* slot;
        if (stack_.empty()) {
            root_ = std::move(v);
            slot = &root_;
        } else {
            JsonValue* top = stack_.back();
            if (top->is_array()) {
                top->elements().push_back(std::move(v));
                slot = &top->elements().back();
            } else {
                top->members().back().value = std::move(v);
                slot = &top->members().back().value;
            }
        }
        stack_.push_back(slot);
        return true;
    }

    bool close()
    {
        stack_.back()->set_end(consumed());
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const char** mark_;
    JsonValue root_;
    std::vector<JsonValue*> stack_;
    std::optional<JsonReadError> error_;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return make_error(json_error_at(text, JsonReadError("expected value", 1)));
    const char* mark = text.data();
    CountingIterator first{text.data(), &mark};
    CountingIterator last{text.data() + text.size(), nullptr};
    TreeBuilder builder(text, &mark);
    bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    if (!ok || builder.error()) {
        JsonReadError e = builder.error() ? *builder.error() : JsonReadError("invalid JSON", mark - text.data());
        return make_error(json_error_at(text, e));
    }
    JsonValue root = builder.take_root();
    // nlohmann's lexer takes a NUL byte for the end of the text, so "{}\0junk" passes it:
    // what follows the document must still be white space only.
    for (std::size_t i = std::min(root.end(), text.size()); i < text.size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return make_error(json_error_at(text, JsonReadError("trailing characters", i + 1)));
    }
    return root;
}

// ---------------------------------------------------------------------------
// Messages

std::string format_json_float(double f)
{
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+02"
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out = "-";
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int e10 = 0;
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e10);
    const int length = static_cast<int>(digits.size());
    const int k = e10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;         // position of the decimal point
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {
std::string quoted_for_message(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
            else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}
}  // namespace

std::string describe_json_value(const JsonValue& v)
{
    switch (v.type()) {
    case JsonValue::Type::null: return "null";
    case JsonValue::Type::boolean: return v.bool_value() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::unsigned_integer: return fmt::format("integer `{}`", v.unsigned_value());
    case JsonValue::Type::signed_integer: return fmt::format("integer `{}`", v.signed_value());
    case JsonValue::Type::floating:
        if (v.whole_number()) return fmt::format("integer `{}`", v.number_text());
        return fmt::format("floating point `{}`", format_json_float(v.float_value()));
    case JsonValue::Type::string: return "string " + quoted_for_message(v.string_value());
    case JsonValue::Type::array: return "sequence";
    case JsonValue::Type::object: return "map";
    }
    return "value";
}

std::string expected_one_of(std::span<const std::string_view> names)
{
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

void throw_json_error(std::string message, std::size_t at) { throw JsonReadError(std::move(message), at); }

void throw_invalid_type(const JsonValue& found, std::string_view expected)
{
    throw JsonReadError(fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected), found.end());
}

void throw_invalid_value(const JsonValue& found, std::string_view expected)
{
    throw JsonReadError(fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected), found.end());
}

void throw_invalid_length(std::size_t length, std::string_view expected, std::size_t at)
{
    throw JsonReadError(fmt::format("invalid length {}, expected {}", length, expected), at);
}

void throw_unknown_variant(std::string_view name, std::span<const std::string_view> names, std::size_t at)
{
    throw JsonReadError(fmt::format("unknown variant `{}`, expected {}", name, expected_one_of(names)), at);
}

void throw_missing_field(std::string_view key, std::size_t at)
{
    throw JsonReadError(fmt::format("missing field `{}`", key), at);
}

void throw_duplicate_field(std::string_view key, std::size_t at)
{
    throw JsonReadError(fmt::format("duplicate field `{}`", key), at);
}

std::size_t read_json_type_tag(const JsonValue& v, std::span<const std::string_view> names, std::string_view whole,
                               std::string_view tag)
{
    if (!v.is_object()) throw_invalid_type(v, whole);
    const JsonValue* found = nullptr;
    for (const auto& m : v.members()) {
        if (m.key != "type") continue;
        if (found) throw_duplicate_field("type", m.value.end());
        found = &m.value;
    }
    if (!found) throw_missing_field("type", v.end());
    if (!found->is_string()) throw_invalid_type(*found, tag);
    const auto it = std::find(names.begin(), names.end(), found->string_value());
    if (it == names.end()) throw_unknown_variant(found->string_value(), names, found->end());
    return static_cast<std::size_t>(it - names.begin());
}

std::string json_error_at(std::string_view text, const JsonReadError& e)
{
    if (e.at() == JsonValue::no_position) return e.message();
    std::size_t end = std::min(e.at(), text.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", e.message(), line, column);
}

// ---------------------------------------------------------------------------
// Typed readers

bool read_json_bool(const JsonValue& v)
{
    if (!v.is_bool()) throw_invalid_type(v, "a boolean");
    return v.bool_value();
}

double read_json_f64(const JsonValue& v)
{
    switch (v.type()) {
    case JsonValue::Type::unsigned_integer: return static_cast<double>(v.unsigned_value());
    case JsonValue::Type::signed_integer: return static_cast<double>(v.signed_value());
    case JsonValue::Type::floating:
        // Text never yields these; a value built in code might, and none may pass.
        if (!std::isfinite(v.float_value())) throw_invalid_value(v, "a finite f64");
        return v.float_value();
    default: throw_invalid_type(v, "f64");
    }
}

std::string read_json_string(const JsonValue& v)
{
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.string_value();
}

namespace detail {

JsonValue parse_number_key(const JsonMember& m)
{
    const std::string& k = m.key;
    auto not_a_number = [&]() -> JsonValue {
        throw_json_error("invalid value: expected key to be a number in quotes", m.key_end);
    };
    if (k.empty() || !(k[0] == '-' || (k[0] >= '0' && k[0] <= '9'))) return not_a_number();
    // JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    std::size_t i = 0;
    if (k[0] == '-') ++i;
    auto digit = [&](std::size_t at) { return at < k.size() && k[at] >= '0' && k[at] <= '9'; };
    if (!digit(i)) return not_a_number();
    if (k[i] == '0') ++i;
    else
        while (digit(i)) ++i;
    bool whole = true;
    if (i < k.size() && k[i] == '.') {
        whole = false;
        ++i;
        if (!digit(i)) return not_a_number();
        while (digit(i)) ++i;
    }
    if (i < k.size() && (k[i] == 'e' || k[i] == 'E')) {
        whole = false;
        ++i;
        if (i < k.size() && (k[i] == '+' || k[i] == '-')) ++i;
        if (!digit(i)) return not_a_number();
        while (digit(i)) ++i;
    }
    if (i != k.size()) return not_a_number();

    std::optional<JsonValue> v;
    if (whole) {
        v = JsonValue::make_whole_number(k);
    } else {
        double f = 0;
        auto r = std::from_chars(k.data(), k.data() + k.size(), f);
        if (r.ec == std::errc() && std::isfinite(f)) v = JsonValue::make_float(f);
    }
    if (!v) throw_json_error("number out of range", m.key_end);
    v->set_end(m.key_end);
    return std::move(*v);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writers

namespace {

// nlohmann's own dump writes strings, integers and literals; floating-point numbers are
// written here, since its float form ("1e-07", "1e+16") is not the shortest one.
void write_json(std::string& out, const nlohmann::ordered_json& j, bool pretty, std::size_t depth)
{
    using value_t = nlohmann::ordered_json::value_t;
    auto new_line = [&](std::size_t level) {
        if (!pretty) return;
        out += '\n';
        out.append(2 * level, ' ');
    };
    switch (j.type()) {
    case value_t::object: {
        if (j.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ',';
            first = false;
            new_line(depth + 1);
            out += nlohmann::ordered_json(it.key()).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            out += pretty ? ": " : ":";
            write_json(out, it.value(), pretty, depth + 1);
        }
        new_line(depth);
        out += '}';
        return;
    }
    case value_t::array: {
        if (j.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : j) {
            if (!first) out += ',';
            first = false;
            new_line(depth + 1);
            write_json(out, e, pretty, depth + 1);
        }
        new_line(depth);
        out += ']';
        return;
    }
    case value_t::number_float: {
        const double f = j.get<double>();
        out += std::isfinite(f) ? format_json_float(f) : "null";
        return;
    }
    default: out += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); return;
    }
}

}  // namespace

std::string write_json_pretty(const nlohmann::ordered_json& j)
{
    std::string out;
    write_json(out, j, true, 0);
    return out;
}

std::string write_json_compact(const nlohmann::ordered_json& j)
{
    std::string out;
    write_json(out, j, false, 0);
    return out;
}

nlohmann::ordered_json json_f64(double f)
{
    if (!std::isfinite(f)) return nullptr;
    return f;
}

}  // namespace kelmar
