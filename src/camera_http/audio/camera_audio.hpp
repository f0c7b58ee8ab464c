// A camera's audio input: level, mute, automatic gain, noise reduction and its strength,
// and the input in use. Each setting is its own resource under "/camera/sdk/audio/input/".
#pragma once

#include "camera_http/client/camera_http.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmar {

struct CameraAudio {
    std::int32_t volume = 0;  // 0..100
    bool mute = false;
    bool agc = false;
    bool noise_reduction = false;
    std::string noise_level = "weak";  // as the camera reports it
    std::string source;               // as the camera reports it

    bool operator==(const CameraAudio&) const = default;
};

// Written as {"volume", "mute", "agc", "noiseReduction", "noiseLevel", "source"} in that order.
template <>
struct JsonWrite<CameraAudio> {
    static nlohmann::ordered_json write(const CameraAudio& a, JsonForm form);
};

// One change of one setting, tagged by "type".
struct AudioChange {
    enum class Kind { volume, mute, agc, noise, source };
    Kind kind = Kind::volume;
    std::int32_t value = 0;  // volume
    bool on = false;         // mute, agc, noise
    std::string level;       // noise
    std::string source;      // source
};

// Reads a change; throws JsonReadError with the reader's description.
AudioChange read_audio_change(const JsonValue& v);

template <>
struct JsonRead<AudioChange> {
    static AudioChange read(const JsonValue& v) { return read_audio_change(v); }
};

// The camera key and the body of a change, or the refusal of a bad level or source.
struct AudioRequest {
    std::string key;
    nlohmann::json body;
};
Result<AudioRequest> audio_change_request(const AudioChange& change);

// The camera's reply to a read of one setting (volume, mute, agc, enc or aux).
Async<Result<nlohmann::json>> get_audio_setting(std::string host, std::string key);
// The five settings read together; the first failure ends the reading.
Async<Result<CameraAudio>> read_camera_audio(std::string host);
// The reading taken from the five replies (volume, mute, agc, enc, aux).
Result<CameraAudio> camera_audio_from_replies(const nlohmann::json& volume, const nlohmann::json& mute,
                                              const nlohmann::json& agc, const nlohmann::json& enc,
                                              const nlohmann::json& aux);
// Sends the change and reads the audio back.
Async<Result<CameraAudio>> apply_audio_change(std::string host, AudioChange change);

namespace audio_texts {
inline constexpr std::string_view no_audio = "This camera has no audio input to control.";
}

}  // namespace kelmar
