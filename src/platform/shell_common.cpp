// The parts of the shell that need no window system: the responder, the link filter, the
// accelerator syntax and the page files.
#include "platform/shell.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace kelmar {

CommandResponder& CommandResponder::operator=(CommandResponder&& o) noexcept
{
    if (this != &o) {
        if (send_) reject("The command was dropped without an answer.");
        send_ = std::move(o.send_);
    }
    return *this;
}

CommandResponder::~CommandResponder()
{
    if (send_) reject("The command was dropped without an answer.");
}

void CommandResponder::resolve(std::string json)
{
    if (!send_) return;
    auto send = std::move(send_);
    (*send)(true, std::move(json));
}

namespace {
// JSON text that never throws: bytes that are not UTF-8 become U+FFFD.
std::string dump_replacing(const nlohmann::json& j)
{
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void CommandResponder::reject(std::string_view error)
{
    if (!send_) return;
    // Written before the sender is taken: a text that cannot be written must still
    // leave the call answerable. Replacing bad bytes means it always can be.
    std::string text = dump_replacing(std::string(error));
    auto send = std::move(send_);
    (*send)(false, std::move(text));
}

std::string file_dialog_answer(const std::optional<std::vector<std::string>>& chosen, bool multiple)
{
    if (!chosen) return "null";
    if (multiple) return dump_replacing(*chosen);
    if (chosen->empty()) return "null";
    return dump_replacing(chosen->front());
}

std::string command_not_found_text(std::string_view name)
{
    return fmt::format("Command {} not found", name);
}

bool link_allowed(std::string_view url, std::span<const std::string> schemes)
{
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
        scheme.push_back(static_cast<char>(std::tolower(u)));
    }
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    bool known = std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
    if (!known) return false;
    // http and https need an address after the scheme.
    if (scheme == "http" || scheme == "https") return url.substr(colon + 1).starts_with("//") && url.size() > colon + 3;
    return url.size() > colon + 1;
}

std::optional<std::string> accelerator_to_gtk(std::string_view accelerator)
{
    std::string mods;
    std::string key;
    std::size_t start = 0;
    std::vector<std::string_view> parts;
    while (start <= accelerator.size()) {
        auto plus = accelerator.find('+', start);
        // A trailing "+" key ("CmdOrCtrl++") is the plus key itself.
        if (plus == start && plus + 1 == accelerator.size()) {
            parts.push_back(accelerator.substr(start, 1));
            break;
        }
        if (plus == std::string_view::npos) {
            parts.push_back(accelerator.substr(start));
            break;
        }
        parts.push_back(accelerator.substr(start, plus - start));
        start = plus + 1;
    }
    if (parts.empty()) return std::nullopt;
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto m = lower(parts[i]);
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" || m == "command")
            mods += "<Primary>";
        else if (m == "shift")
            mods += "<Shift>";
        else if (m == "alt" || m == "option")
            mods += "<Alt>";
        else if (m == "super" || m == "meta")
            mods += "<Super>";
        else
            return std::nullopt;
    }
    auto k = parts.back();
    if (k.empty()) return std::nullopt;
    if (k.size() == 1) {
        auto c = static_cast<unsigned char>(k[0]);
        if (std::isalpha(c)) key = std::string(1, static_cast<char>(std::tolower(c)));
        else if (std::isdigit(c)) key = std::string(k);
        else if (c == '+') key = "plus";
        else if (c == '-') key = "minus";
        else if (c == '=') key = "equal";
        else if (c == ',') key = "comma";
        else if (c == '.') key = "period";
        else if (c == '/') key = "slash";
        else return std::nullopt;
    } else {
        static const std::pair<std::string_view, std::string_view> names[] = {
            {"right", "Right"}, {"left", "Left"}, {"up", "Up"}, {"down", "Down"},
            {"arrowright", "Right"}, {"arrowleft", "Left"}, {"arrowup", "Up"}, {"arrowdown", "Down"},
            {"enter", "Return"}, {"return", "Return"}, {"escape", "Escape"}, {"esc", "Escape"},
            {"tab", "Tab"}, {"space", "space"}, {"backspace", "BackSpace"}, {"delete", "Delete"},
            {"home", "Home"}, {"end", "End"}, {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
            {"plus", "plus"},
        };
        auto l = lower(k);
        bool found = false;
        for (auto& [from, to] : names)
            if (l == from) {
                key = std::string(to);
                found = true;
                break;
            }
        if (!found && l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
            int n = 0;
            for (std::size_t i = 1; i < l.size(); ++i) {
                if (!std::isdigit(static_cast<unsigned char>(l[i]))) return std::nullopt;
                n = n * 10 + (l[i] - '0');
            }
            if (n < 1 || n > 24) return std::nullopt;
            key = "F" + std::to_string(n);
            found = true;
        }
        if (!found) return std::nullopt;
    }
    return mods + key;
}

std::string_view content_type_for(std::string_view path)
{
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
    std::string ext;
    for (char c : path.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    static const std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html"}, {"htm", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
        {"css", "text/css"}, {"json", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
        {"ico", "image/vnd.microsoft.icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
        {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"wasm", "application/wasm"}, {"txt", "text/plain"},
        {"map", "application/json"},
    };
    for (auto& [e, t] : types)
        if (ext == e) return t;
    return "application/octet-stream";
}

const PageAsset* find_page_asset(std::span<const PageAsset> assets, std::string_view path)
{
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty() || path == "/") path = "/index.html";
    for (auto& a : assets)
        if (a.path == path) return &a;
    return nullptr;
}

Result<std::string> decompress_page_asset(const PageAsset& asset)
{
    std::string out(asset.served_size, '\0');
    std::size_t size = out.size();
    auto r = BrotliDecoderDecompress(asset.stored_size, asset.data, &size,
                                     reinterpret_cast<std::uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.served_size)
        return make_error(fmt::format("The page file {} is damaged.", asset.path));
    return out;
}

}  // namespace kelmar
