#include "platform/dialog_standin.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kelmar {

std::optional<std::string> dialog_standin_answer(std::string_view dialog, std::string_view request_json)
{
    const char* folder_env = std::getenv("KELMAR_DIALOG_STANDIN");
    if (!folder_env || !*folder_env) return std::nullopt;
    const std::filesystem::path folder(folder_env);

    nlohmann::json request{{"dialog", std::string(dialog)},
                           {"options", nlohmann::json::parse(request_json, nullptr, false)}};
    if (request["options"].is_discarded()) request["options"] = nullptr;
    std::ofstream(folder / "requests.jsonl", std::ios::app) << request.dump() << '\n';

    std::vector<std::string> lines;
    {
        std::ifstream in(folder / "answers.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }
    if (lines.empty()) return "null";
    auto answer = nlohmann::json::parse(lines.front(), nullptr, false);
    {
        std::ofstream out(folder / "answers.jsonl", std::ios::trunc);
        for (std::size_t i = 1; i < lines.size(); ++i) out << lines[i] << '\n';
    }
    if (answer.is_string() || answer.is_array()) return answer.dump();
    return "null";
}

}  // namespace kelmar
