// The one strict JSON reader of the system, and the two writers.
//
// Every document, record and argument the back end reads (desk.json, show documents,
// command arguments, remote-control messages) goes through here, so every reader of the
// system follows the same rules and speaks with the same messages:
//   - keys are compared exactly; keys a record does not know are skipped (their values
//     must still be well-formed JSON);
//   - a key given twice in one record is "duplicate field `k`"; in a map the later
//     value wins;
//   - an absent key takes its default, or is "missing field `k`" when required;
//   - "invalid type: {found}, expected {what}", "invalid value: {found}, expected
//     {what}", "unknown variant `x`, expected {names}", "invalid length {n}, expected
//     {what}";
//   - a document read from text reports where: "{message} at line {} column {}".
//
// Reading is two steps. parse_json() turns text into a JsonValue tree that keeps every
// member of every object in document order (repeated keys included) and the byte
// position where each value ends. Typed readers then walk the tree and throw
// JsonReadError at the first problem; read_json_text() and read_json_value() catch it
// and answer a Result.
//
// A record is declared once as a table of keys, which serves reading and writing:
//
//   static const JsonRecord<Speeds> speeds = JsonRecord<Speeds>("Speeds")
//       .optional("pan", &Speeds::pan)
//       .optional("tilt", &Speeds::tilt)
//       .optional("zoom", &Speeds::zoom);
//   Result<Speeds> r = read_json_value(value, speeds);
//   nlohmann::ordered_json j = speeds.write(r.value());  // keys in table order
//
// Field values are read with JsonRead<F>, which knows bool, the integer types (range
// checked), double (finite only), std::string, std::optional (null = absent),
// std::vector, std::set and std::map<std::string, T>; enumerations and records add their
// own specialisation, or pass a reader callable per field. They are written with
// JsonWrite<F>, its mirror.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelmar {

struct JsonMember;

// One parsed JSON value. Numbers keep the form they were written in: a whole number is
// an unsigned or signed integer (as long as it fits 64 bits), anything with a fraction
// or an exponent is floating. The two whole numbers that no 64-bit integer holds, "-0"
// and those beyond 64 bits, are floating values that remember they were written whole
// (whole_number()) and their text: an integer reader takes "-0" as 0 and calls the others
// out of range.
class JsonValue {
public:
    enum class Type : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

    static constexpr std::size_t no_position = static_cast<std::size_t>(-1);

    // Defined below, once JsonMember is complete.
    JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    static JsonValue make_null();
    static JsonValue make_bool(bool b);
    static JsonValue make_unsigned(std::uint64_t u);
    static JsonValue make_signed(std::int64_t i);  // a negative value; others become unsigned
    static JsonValue make_float(double f);
    // A whole number from its text (optional '-', then digits): an integer when it fits
    // 64 bits, else a floating value marked whole. Not finite: nothing.
    static std::optional<JsonValue> make_whole_number(std::string_view text);
    static JsonValue make_string(std::string s);
    static JsonValue make_array(std::vector<JsonValue> elements = {});
    static JsonValue make_object();
    static JsonValue make_object(std::vector<JsonMember> members);

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::null; }
    bool is_bool() const { return type_ == Type::boolean; }
    bool is_integer() const { return type_ == Type::unsigned_integer || type_ == Type::signed_integer; }
    bool is_number() const { return is_integer() || type_ == Type::floating; }
    // A floating value written as a whole number ("-0", or beyond 64 bits).
    bool whole_number() const { return type_ == Type::floating && whole_; }
    bool is_string() const { return type_ == Type::string; }
    bool is_array() const { return type_ == Type::array; }
    bool is_object() const { return type_ == Type::object; }

    // Raw access; the typed readers below check types and ranges.
    bool bool_value() const { return b_; }
    std::uint64_t unsigned_value() const { return u_; }
    std::int64_t signed_value() const { return i_; }
    double float_value() const { return f_; }
    const std::string& string_value() const { return s_; }
    // The text of a whole_number() value.
    const std::string& number_text() const { return s_; }
    const std::vector<JsonValue>& elements() const { return elements_; }
    const std::vector<JsonMember>& members() const { return members_; }
    std::vector<JsonValue>& elements() { return elements_; }
    std::vector<JsonMember>& members() { return members_; }

    // The value of the last member named `key` (the way a map reads a repeated key), or
    // nullptr when absent or when this is not an object.
    const JsonValue* find(std::string_view key) const;

    // Byte offset just past the value's last byte in the text it was parsed from
    // (no_position for values built in code).
    std::size_t end() const { return end_; }
    void set_end(std::size_t end) { end_ = end; }

    // To and from nlohmann's tree. A repeated key keeps its last value; a non-finite
    // float becomes null.
    nlohmann::ordered_json to_json() const;
    static JsonValue from_json(const nlohmann::json& j);
    static JsonValue from_json(const nlohmann::ordered_json& j);

private:
    Type type_ = Type::null;
    bool b_ = false;
    bool whole_ = false;
    std::uint64_t u_ = 0;
    std::int64_t i_ = 0;
    double f_ = 0.0;
    std::string s_;
    std::vector<JsonValue> elements_;
    std::vector<JsonMember> members_;
    std::size_t end_ = no_position;
};

struct JsonMember {
    std::string key;
    std::size_t key_end = JsonValue::no_position;  // just past the key's closing quote
    JsonValue value;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;
inline JsonValue JsonValue::make_null() { return {}; }

// Parses one JSON document; nothing but white space may follow it. A byte-order mark is
// not skipped (the callers that allow them strip them first). Objects and arrays nest at
// most 128 deep. The error is the reader's message with " at line {} column {}".
Result<JsonValue> parse_json(std::string_view text);

// ---------------------------------------------------------------------------
// Errors raised while reading a tree.

class JsonReadError {
public:
    JsonReadError(std::string message, std::size_t at) : message_(std::move(message)), at_(at) {}
    const std::string& message() const { return message_; }
    std::size_t at() const { return at_; }  // byte offset, or JsonValue::no_position

private:
    std::string message_;
    std::size_t at_;
};

// What a value is, in the words of the messages: "null", "boolean `true`", "integer
// `5`" (also for a whole number no 64-bit integer holds, in its own text), "floating
// point `7.5`", "string \"abc\"", "sequence", "map".
std::string describe_json_value(const JsonValue& v);
// Shortest text that reads back to `f`, with ".0" when whole ("1000.0", "1e300").
std::string format_json_float(double f);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names);

[[noreturn]] void throw_invalid_type(const JsonValue& found, std::string_view expected);
[[noreturn]] void throw_invalid_value(const JsonValue& found, std::string_view expected);
[[noreturn]] void throw_invalid_length(std::size_t length, std::string_view expected, std::size_t at);
[[noreturn]] void throw_unknown_variant(std::string_view name, std::span<const std::string_view> names,
                                        std::size_t at);
[[noreturn]] void throw_missing_field(std::string_view key, std::size_t at);
[[noreturn]] void throw_duplicate_field(std::string_view key, std::size_t at);

// The variant named by the "type" member of an internally tagged enum, as its index in
// `names`. `whole` is what a value that is not an object was expected to be, `tag` what a
// "type" that is not a string was expected to be.
std::size_t read_json_type_tag(const JsonValue& v, std::span<const std::string_view> names, std::string_view whole,
                               std::string_view tag);
[[noreturn]] void throw_json_error(std::string message, std::size_t at);

// "{message} at line {} column {}" for an offset into `text` (lines and columns count
// from 1; the column is that of the byte just before the offset).
std::string json_error_at(std::string_view text, const JsonReadError& e);

// ---------------------------------------------------------------------------
// Typed readers of single values.

bool read_json_bool(const JsonValue& v);
double read_json_f64(const JsonValue& v);  // any number; integers converted; never non-finite
std::string read_json_string(const JsonValue& v);

// A whole JSON number within the range of Int; the expected text is the type's name
// ("u8", "u16", "u32", "u64", "i32", "i64").
template <class Int>
Int read_json_int(const JsonValue& v);

template <class Int>
constexpr std::string_view json_int_name()
{
    if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<Int, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
    else static_assert(sizeof(Int) == 0, "not a JSON integer type");
}

template <class Int>
Int read_json_int(const JsonValue& v)
{
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    constexpr auto name = json_int_name<Int>();
    if (v.type() == JsonValue::Type::unsigned_integer) {
        if (v.unsigned_value() > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            throw_invalid_value(v, name);
        return static_cast<Int>(v.unsigned_value());
    }
    if (v.type() == JsonValue::Type::signed_integer) {
        if constexpr (std::is_unsigned_v<Int>) {
            throw_invalid_value(v, name);
        } else {
            if (v.signed_value() < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
                throw_invalid_value(v, name);
            return static_cast<Int>(v.signed_value());
        }
    }
    if (v.whole_number()) {
        if (v.float_value() == 0) return 0;  // "-0"
        throw_invalid_value(v, name);        // beyond 64 bits: out of range for every Int
    }
    throw_invalid_type(v, name);
}

// An enumeration read from a JSON string: the names are matched exactly. `names` is the
// list the "unknown variant" message gives (aliases included, in their place).
template <class E>
struct JsonEnumName {
    std::string_view name;
    E value;
};

template <class E, std::size_t N>
E read_json_enum(const JsonValue& v, const JsonEnumName<E> (&table)[N], std::string_view enum_name)
{
    if (!v.is_string()) throw_invalid_type(v, std::string("enum ") + std::string(enum_name));
    for (const auto& e : table)
        if (e.name == v.string_value()) return e.value;
    std::string_view names[N];
    for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
    throw_unknown_variant(v.string_value(), names, v.end());
}

// The JSON name of an enumeration value: the first table entry with that value.
template <class E, std::size_t N>
std::string_view json_enum_name(E value, const JsonEnumName<E> (&table)[N])
{
    for (const auto& e : table)
        if (e.value == value) return e.name;
    return {};
}

// ---------------------------------------------------------------------------
// JsonRead<T>: the default reader of a type. Specialise it for a record or an
// enumeration to make the type usable as a field, an element or a map value.

template <class T, class = void>
struct JsonRead;

template <>
struct JsonRead<bool> {
    static bool read(const JsonValue& v) { return read_json_bool(v); }
};
template <class Int>
struct JsonRead<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
    static Int read(const JsonValue& v) { return read_json_int<Int>(v); }
};
template <>
struct JsonRead<double> {
    static double read(const JsonValue& v) { return read_json_f64(v); }
};
template <>
struct JsonRead<std::string> {
    static std::string read(const JsonValue& v) { return read_json_string(v); }
};
template <>
struct JsonRead<JsonValue> {
    static JsonValue read(const JsonValue& v) { return v; }
};

// null is absent; anything else is read as T.
template <class T>
struct JsonRead<std::optional<T>> {
    static std::optional<T> read(const JsonValue& v)
    {
        if (v.is_null()) return std::nullopt;
        return JsonRead<T>::read(v);
    }
};

template <class T>
struct JsonRead<std::vector<T>> {
    static std::vector<T> read(const JsonValue& v)
    {
        if (!v.is_array()) throw_invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.elements().size());
        for (const auto& e : v.elements()) out.push_back(JsonRead<T>::read(e));
        return out;
    }
};

// A set read from an array in any order; repeats collapse.
template <class T>
struct JsonRead<std::set<T>> {
    static std::set<T> read(const JsonValue& v)
    {
        if (!v.is_array()) throw_invalid_type(v, "a sequence");
        std::set<T> out;
        for (const auto& e : v.elements()) out.insert(JsonRead<T>::read(e));
        return out;
    }
};

// A map with text keys: a repeated key is no error, the later value wins.
template <class T>
struct JsonRead<std::map<std::string, T>> {
    static std::map<std::string, T> read(const JsonValue& v)
    {
        if (!v.is_object()) throw_invalid_type(v, "a map");
        std::map<std::string, T> out;
        for (const auto& m : v.members()) out.insert_or_assign(m.key, JsonRead<T>::read(m.value));
        return out;
    }
};

// An object key holding a whole number of type Int: a JSON integer in quotes ("-2",
// "10"; not "+1", "01", " 1", "1.0"). Errors point at the key.
template <class Int>
Int read_json_int_key(const JsonMember& m);

// A map whose keys are whole numbers written in quotes, ordered by number; a repeated
// number is no error, the later value wins. `read_value` reads one value.
template <class Int, class T, class Rd>
std::map<Int, T> read_json_number_map(const JsonValue& v, Rd&& read_value)
{
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<Int, T> out;
    for (const auto& m : v.members()) {
        Int key = read_json_int_key<Int>(m);
        out.insert_or_assign(key, read_value(m.value));
    }
    return out;
}

template <class Int, class T>
struct JsonRead<std::map<Int, T>, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
    static std::map<Int, T> read(const JsonValue& v)
    {
        return read_json_number_map<Int, T>(v, [](const JsonValue& x) { return JsonRead<T>::read(x); });
    }
};

namespace detail {
// Parses the text of a number key; used by read_json_int_key.
JsonValue parse_number_key(const JsonMember& m);
}  // namespace detail

template <class Int>
Int read_json_int_key(const JsonMember& m)
{
    return read_json_int<Int>(detail::parse_number_key(m));
}

// ---------------------------------------------------------------------------
// JsonWrite<T>: the default writer of a type, the mirror of JsonRead<T>. Specialise it for
// a record or an enumeration to make the type writable as a field, an element or a map
// value.

// The form a value is written in: the page gets every key; a file leaves out the keys
// marked secret (passwords live in the credential store, never in a file).
enum class JsonForm : std::uint8_t { page, file };

template <class T, class = void>
struct JsonWrite;

// A double for a writer: null when not finite.
nlohmann::ordered_json json_f64(double f);

namespace detail {
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
}  // namespace detail

template <class T>
nlohmann::ordered_json write_json_value(const T& v, JsonForm form = JsonForm::page)
{
    return JsonWrite<T>::write(v, form);
}

template <>
struct JsonWrite<bool> {
    static nlohmann::ordered_json write(bool b, JsonForm) { return b; }
};
template <class Int>
struct JsonWrite<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
    static nlohmann::ordered_json write(Int i, JsonForm) { return i; }
};
template <>
struct JsonWrite<double> {
    static nlohmann::ordered_json write(double f, JsonForm) { return json_f64(f); }
};
template <>
struct JsonWrite<std::string> {
    static nlohmann::ordered_json write(const std::string& s, JsonForm) { return s; }
};
template <>
struct JsonWrite<JsonValue> {
    static nlohmann::ordered_json write(const JsonValue& v, JsonForm) { return v.to_json(); }
};

// Absent is null (a record can leave the key out instead: omit_if_absent()).
template <class T>
struct JsonWrite<std::optional<T>> {
    static nlohmann::ordered_json write(const std::optional<T>& v, JsonForm form)
    {
        return v ? JsonWrite<T>::write(*v, form) : nlohmann::ordered_json(nullptr);
    }
};

// A vector in its order, a set ascending as it holds it.
template <class Seq>
struct JsonWriteSequence {
    static nlohmann::ordered_json write(const Seq& v, JsonForm form)
    {
        auto out = nlohmann::ordered_json::array();
        for (const auto& e : v) out.push_back(JsonWrite<typename Seq::value_type>::write(e, form));
        return out;
    }
};
template <class T>
struct JsonWrite<std::vector<T>> : JsonWriteSequence<std::vector<T>> {};
template <class T>
struct JsonWrite<std::set<T>> : JsonWriteSequence<std::set<T>> {};

template <class T>
struct JsonWrite<std::map<std::string, T>> {
    static nlohmann::ordered_json write(const std::map<std::string, T>& m, JsonForm form)
    {
        auto out = nlohmann::ordered_json::object();
        for (const auto& [k, v] : m) out[k] = JsonWrite<T>::write(v, form);
        return out;
    }
};

// Number keys as their decimal text, in the map's (numeric) order.
template <class Int, class T>
struct JsonWrite<std::map<Int, T>, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
    static nlohmann::ordered_json write(const std::map<Int, T>& m, JsonForm form)
    {
        auto out = nlohmann::ordered_json::object();
        for (const auto& [k, v] : m) out[std::to_string(k)] = JsonWrite<T>::write(v, form);
        return out;
    }
};

// ---------------------------------------------------------------------------
// Records: a JSON object read and written by one table of keys.

template <class R>
class JsonRecord {
public:
    using Setter = std::function<void(R&, const JsonValue&)>;
    using Getter = std::function<nlohmann::ordered_json(const R&, JsonForm)>;

    // `name` is the record's name in messages: a record of the wrong JSON type is
    // "invalid type: {}, expected struct {name}".
    explicit JsonRecord(std::string name) : expected_("struct " + name) {}

    // A key that must be present, read into `field` with JsonRead<F> and written from it
    // with JsonWrite<F>.
    template <class F>
    JsonRecord& required(std::string key, F R::*field)
    {
        add_field(std::move(key), true, field, [field](R& r, const JsonValue& v) { r.*field = JsonRead<F>::read(v); });
        return *this;
    }
    // A key that leaves the record's starting value when absent.
    template <class F>
    JsonRecord& optional(std::string key, F R::*field)
    {
        add_field(std::move(key), false, field, [field](R& r, const JsonValue& v) { r.*field = JsonRead<F>::read(v); });
        return *this;
    }
    // The same with a reader of one's own: `read(value)` answers the field's value.
    template <class F, class Rd>
    JsonRecord& required(std::string key, F R::*field, Rd read)
    {
        add_field(std::move(key), true, field, [field, read](R& r, const JsonValue& v) { r.*field = read(v); });
        return *this;
    }
    template <class F, class Rd>
    JsonRecord& optional(std::string key, F R::*field, Rd read)
    {
        add_field(std::move(key), false, field, [field, read](R& r, const JsonValue& v) { r.*field = read(v); });
        return *this;
    }
    // A key whose value is applied to the record by `set(record, value)` and, when `get`
    // is given, written as `get(record, form)`; without it the key is only read.
    JsonRecord& required_with(std::string key, Setter set, Getter get = {})
    {
        add(std::move(key), true, std::move(set), std::move(get));
        return *this;
    }
    JsonRecord& optional_with(std::string key, Setter set, Getter get = {})
    {
        add(std::move(key), false, std::move(set), std::move(get));
        return *this;
    }

    // A key that is only written (records that go out and are never read back): from
    // `field` with JsonWrite<F>, or as `get(record, form)`. Reading skips it.
    template <class F>
    JsonRecord& written(std::string key, F R::*field)
    {
        add_field(std::move(key), false, field, Setter{});
        return *this;
    }
    JsonRecord& written_with(std::string key, Getter get)
    {
        add(std::move(key), false, Setter{}, std::move(get));
        return *this;
    }

    // How the key added last is written. A secret key is left out of the file form.
    JsonRecord& secret()
    {
        fields_.back().secret = true;
        return *this;
    }
    // An absent optional value leaves its key out instead of writing null.
    JsonRecord& omit_if_absent()
    {
        fields_.back().omit_if_absent = true;
        return *this;
    }

    // Reads `v` into a copy of `start` (which holds the defaults of the optional keys).
    // Keys are handled in document order: a repeated key is an error where the repeat
    // stands, missing required keys are reported afterwards, the first in table order.
    R read(const JsonValue& v, R start = R{}) const
    {
        if (!v.is_object()) throw_invalid_type(v, expected_);
        std::vector<bool> seen(fields_.size(), false);
        for (const auto& m : v.members()) {
            std::size_t i = index_of(m.key);
            if (i == npos || !fields_[i].set) continue;
            if (seen[i]) throw_duplicate_field(m.key, m.key_end);
            seen[i] = true;
            fields_[i].set(start, m.value);
        }
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].required && !seen[i]) throw_missing_field(fields_[i].key, v.end());
        return start;
    }

    R operator()(const JsonValue& v) const { return read(v); }

    // The record as an object, its keys in table order.
    nlohmann::ordered_json write(const R& r, JsonForm form = JsonForm::page) const
    {
        auto out = nlohmann::ordered_json::object();
        for (const auto& f : fields_) {
            if (!f.get || (f.secret && form == JsonForm::file)) continue;
            if (f.omit_if_absent && f.absent && f.absent(r)) continue;
            out[f.key] = f.get(r, form);
        }
        return out;
    }

    // 1-based position of `key` in the table, 0 for a key the record does not know.
    std::size_t field_of(std::string_view key) const
    {
        std::size_t i = index_of(key);
        return i == npos ? 0 : i + 1;
    }
    const std::string& expected() const { return expected_; }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    struct Field {
        std::string key;
        bool required = false;
        Setter set;
        Getter get;
        std::function<bool(const R&)> absent;  // for std::optional fields
        bool secret = false;
        bool omit_if_absent = false;
    };

    void add(std::string key, bool required, Setter set, Getter get)
    {
        Field f;
        f.key = std::move(key);
        f.required = required;
        f.set = std::move(set);
        f.get = std::move(get);
        fields_.push_back(std::move(f));
    }
    // A key read into and written from `field`.
    template <class F>
    void add_field(std::string key, bool required, F R::*field, Setter set)
    {
        add(std::move(key), required, std::move(set),
            [field](const R& r, JsonForm form) { return JsonWrite<F>::write(r.*field, form); });
        if constexpr (detail::is_optional_v<F>)
            fields_.back().absent = [field](const R& r) { return !(r.*field).has_value(); };
    }
    std::size_t index_of(std::string_view key) const
    {
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].key == key) return i;
        return npos;
    }

    std::string expected_;
    std::vector<Field> fields_;
};

// ---------------------------------------------------------------------------
// Entry points: run a reader and answer a Result.

// Parses `text` and reads it with `read` (a callable taking const JsonValue&). Errors
// carry " at line {} column {}".
template <class Rd>
auto read_json_text(std::string_view text, Rd&& read) -> Result<std::decay_t<decltype(read(std::declval<const JsonValue&>()))>>
{
    auto doc = parse_json(text);
    if (!doc) return make_error(doc.error());
    try {
        return read(*doc);
    } catch (const JsonReadError& e) {
        return make_error(json_error_at(text, e));
    }
}

// Reads a value already parsed (command arguments, remote-control messages). Errors
// carry no position.
template <class Rd>
auto read_json_value(const JsonValue& v, Rd&& read) -> Result<std::decay_t<decltype(read(v))>>
{
    try {
        return read(v);
    } catch (const JsonReadError& e) {
        return make_error(e.message());
    }
}

template <class T>
Result<T> read_json_value_as(const JsonValue& v)
{
    return read_json_value(v, [](const JsonValue& x) { return JsonRead<T>::read(x); });
}

// ---------------------------------------------------------------------------
// Writers. The file form: two-space indent, no final newline; the page form: no white
// space. Numbers in their shortest round-trip form as format_json_float writes it ("1.0",
// "1e-7", "1e21"), non-ASCII text and '/' unescaped, a non-finite double as null. Never
// throws: bytes that are not UTF-8 are replaced.

std::string write_json_pretty(const nlohmann::ordered_json& j);
std::string write_json_compact(const nlohmann::ordered_json& j);

}  // namespace kelmar
