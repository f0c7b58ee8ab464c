#include "core/command_args.hpp"

#include <fmt/format.h>

namespace kelmar {

CommandArgs::CommandArgs(std::string command, std::string_view payload, bool bytes)
    : command_(std::move(command)), bytes_(bytes)
{
    if (!bytes) {
        auto parsed = parse_json(payload);
        if (parsed) payload_ = std::move(*parsed);
    }
}

CommandArgs::CommandArgs(std::string command, JsonValue payload, ArgumentWords words)
    : command_(std::move(command)), payload_(std::move(payload)), words_(std::move(words))
{
}

std::string CommandArgs::wrap(std::string_view key, std::string_view inner) const
{
    if (words_) {
        const std::string text(inner);
        return words_(ArgumentFault{command_, key, &text});
    }
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
}

const JsonValue* CommandArgs::optional_member(std::string_view key) const
{
    if (bytes_)
        throw ArgumentError{wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                                  command_, key))};
    if (!payload_ || !payload_->is_object()) return nullptr;
    // A repeated key: the last one counts, as with any map.
    return payload_->find(key);
}

const JsonValue& CommandArgs::member(std::string_view key) const
{
    const JsonValue* v = optional_member(key);
    if (!v) {
        if (words_) throw ArgumentError{words_(ArgumentFault{command_, key})};
        throw ArgumentError{wrap(key, fmt::format("command {} missing required key {}", command_, key))};
    }
    return *v;
}

}  // namespace kelmar
