// The one argument reader of named commands, for the page's calls and the remote
// control's lines alike: arguments are looked up by key in one JSON object and read with
// the JSON readers; the first one that is missing or unreadable stops the command with an
// ArgumentError. Only the words of that error differ between the two doors: the page's
// "invalid args `{key}` for command `{name}`: {message}", or the texts a caller gives.
#pragma once

#include "core/strict_json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

// A reading error, already in the caller's words.
struct ArgumentError {
    std::string text;
};

// What could not be read: `inner` is the JSON reader's message, or nothing when the
// key is missing.
struct ArgumentFault {
    std::string_view command;
    std::string_view key;
    const std::string* inner = nullptr;
};
using ArgumentWords = std::function<std::string(const ArgumentFault&)>;

// The arguments of one call.
class CommandArgs {
public:
    // The page's call: `payload` is its JSON text; `bytes` marks a raw byte payload.
    CommandArgs(std::string command, std::string_view payload, bool bytes);
    // A message read already, with errors in `words`.
    CommandArgs(std::string command, JsonValue payload, ArgumentWords words);

    const std::string& command() const { return command_; }

    // A required argument read with `read(const JsonValue&)` (JsonRead<T>::read by default).
    template <class T>
    T get(std::string_view key) const
    {
        return get_with(key, [](const JsonValue& v) { return JsonRead<T>::read(v); });
    }
    template <class Rd>
    auto get_with(std::string_view key, Rd&& read) const -> decltype(read(std::declval<const JsonValue&>()))
    {
        return read_member(key, member(key), read);
    }
    // An optional argument: absent and null both give nothing.
    template <class T>
    std::optional<T> get_optional(std::string_view key) const
    {
        return get_optional_with(key, [](const JsonValue& v) { return JsonRead<T>::read(v); });
    }
    template <class Rd>
    auto get_optional_with(std::string_view key, Rd&& read) const
        -> std::optional<decltype(read(std::declval<const JsonValue&>()))>
    {
        const JsonValue* v = optional_member(key);
        if (!v || v->is_null()) return std::nullopt;
        return read_member(key, *v, read);
    }
    // An argument that may be left out: absent gives nothing, null is read like any value.
    template <class Rd>
    auto get_present_with(std::string_view key, Rd&& read) const
        -> std::optional<decltype(read(std::declval<const JsonValue&>()))>
    {
        const JsonValue* v = optional_member(key);
        if (!v) return std::nullopt;
        return read_member(key, *v, read);
    }

    // The common argument kinds.
    std::uint64_t index() const { return get<std::uint64_t>("index"); }
    bool boolean(std::string_view key) const { return get<bool>(key); }
    std::string text(std::string_view key) const { return get<std::string>(key); }
    double number(std::string_view key) const { return get<double>(key); }

    // The error for `key` that the reader's message `inner` makes (the page's words:
    // "invalid args `{key}` for command `{command}`: {inner}").
    std::string wrap(std::string_view key, std::string_view inner) const;

private:
    template <class Rd>
    auto read_member(std::string_view key, const JsonValue& v, Rd& read) const
    {
        try {
            return read(v);
        } catch (const JsonReadError& e) {
            throw ArgumentError{wrap(key, e.message())};
        }
    }
    const JsonValue& member(std::string_view key) const;
    const JsonValue* optional_member(std::string_view key) const;

    std::string command_;
    bool bytes_ = false;
    std::optional<JsonValue> payload_;  // nothing when the text does not parse
    ArgumentWords words_;               // none: the page's words
};

}  // namespace kelmar
