// ONVIF cameras: SOAP 1.2 messages posted over HTTP to the camera's device, media, PTZ and
// imaging services. No credentials are sent; a camera that wants them answers with a fault
// or an HTTP error, which comes back as the operation's failure text.
//
// Failure texts: "Not connected", "No reply from camera", the HTTP client's description of
// a transport failure, "Unreadable reply", "Camera refused: {}", "HTTP {}", and from the
// connect sequence "Camera has no PTZ service", "Camera has no Media service" and "Camera
// has no media profile".
#pragma once

#include "core/text.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "transport/http.hpp"

#include <pugixml.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

// Until the reply's status line and headers are in; reaching it is "No reply from camera".
inline constexpr std::chrono::seconds kOnvifHeadLimit{3};
// The whole exchange, body included, so a camera that trickles its body cannot hold a
// poll for ever; a body cut off by it is "Unreadable reply".
inline constexpr std::chrono::seconds kOnvifTotalLimit{6};
inline constexpr std::size_t kOnvifMaxBody = 1024 * 1024;

struct OnvifLimits {
    HttpDuration head = kOnvifHeadLimit;
    HttpDuration total = kOnvifTotalLimit;
    std::size_t max_body = kOnvifMaxBody;
};

// One ONVIF connection of a channel, shared by the run loop and the action executor.
// The four fields are filled once, by the connect sequence; each has its own lock and
// callers copy what they need, so no lock is held while a request is in flight.
class OnvifSession {
public:
    // The host is checked (host name or IP literal) before it goes into any address.
    static Result<std::shared_ptr<OnvifSession>> create(std::string_view host, std::uint16_t port,
                                                        OnvifLimits limits = {});

    // "http://{host}:{port}/onvif/device_service"
    const std::string& device_service_address() const { return device_service_address_; }
    // The camera's host as it goes into URLs; every service address is pinned to it.
    const std::string& camera_host() const { return camera_host_; }
    const HttpClient& http() const { return http_; }

    struct Field {
        AsyncMutex lock;
        std::optional<std::string> value;
    };
    Field ptz_address;
    Field profile_token;
    Field imaging_address;
    Field video_source_token;

    OnvifSession(std::string camera_host, std::string device_service_address, HttpClient http);

private:
    std::string camera_host_;
    std::string device_service_address_;
    HttpClient http_;
};

// ---- Envelope and call ------------------------------------------------------------------

// XML declaration, soap:Envelope with the soap, tds, trt, tptz, timg and tt namespaces, and
// the opening soap:Body tag (365 bytes).
extern const std::string_view onvif_envelope_prefix;
extern const std::string_view onvif_envelope_suffix;  // "</soap:Body></soap:Envelope>"
std::string onvif_envelope(std::string_view body);

// Shortest decimal form that reads back to the same double, never in exponent form;
// whole numbers without a decimal point.
std::string onvif_number(double v);

// Posts the envelope to the service address and interprets the reply: its text, or the
// failure text (fault, HTTP status, transport). The client's limits apply; a client that
// sets none gets those of OnvifLimits.
Async<Result<std::string>> onvif_call(const HttpClient& http, std::string service_address, std::string envelope);

// ---- XML --------------------------------------------------------------------------------

inline constexpr std::size_t onvif_max_xml_bytes = 1024 * 1024;

// The reply parsed, or nothing: not XML, larger than onvif_max_xml_bytes, or holding a
// document type declaration (never allowed in SOAP; no DTD or entity is ever processed).
std::unique_ptr<pugi::xml_document> onvif_parse_xml(std::string_view text);

// The first element below `scope`, in document order, whose local name (namespace prefix
// ignored) equals `local_name`; a null node when there is none.
pugi::xml_node onvif_find_element(const pugi::xml_node& scope, std::string_view local_name);

// The address text of a service in a GetCapabilities reply (trimmed), or nothing.
std::optional<std::string> onvif_service_xaddr(std::string_view reply, std::string_view service);

// A service address from the camera, used only on the camera's own host: the address
// with its host replaced by `camera_host`. Nothing when it is not an absolute URL.
std::optional<std::string> onvif_pin_address(std::string_view address, std::string_view camera_host);

// The video source the imaging service addresses, from a GetProfiles reply: the
// `SourceToken` of the first VideoSourceConfiguration, or its `token` attribute when the
// camera gives no SourceToken.
std::optional<std::string> onvif_video_source_token(const pugi::xml_node& profiles_reply);

// ---- Session fields ---------------------------------------------------------------------

struct OnvifTarget {
    std::string address;
    std::string token;
};
// PTZ service address and profile token; "Not connected" when either is absent.
Async<Result<OnvifTarget>> onvif_lock_session(OnvifSession& session);
// Imaging service address and video-source token; "Not connected" when either is absent.
Async<Result<OnvifTarget>> onvif_lock_imaging(OnvifSession& session);

// ---- Connect sequence and poll reads ----------------------------------------------------

// GetCapabilities, GetProfiles, and the four fields stored in order. The session is then
// ready for the channel's ONVIF slot.
Async<Result<std::shared_ptr<OnvifSession>>> onvif_connect(std::string host, std::uint16_t port,
                                                           OnvifLimits limits = {});

struct OnvifPosition {
    double pan_x = 0;
    double tilt_y = 0;
    double zoom_x = 0;
};
Result<OnvifPosition> onvif_parse_position(std::string_view reply);
// GetStatus to the PTZ service.
Async<Result<OnvifPosition>> onvif_read_position(OnvifSession& session);

struct OnvifImagingSettings {
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    int sharpness = 0;
    bool exposure_auto = false;
    int gain = 0;
    int exposure_time = 0;
    int iris = 0;
    bool backlight = false;
    bool wb_auto = false;
    int cr_gain = 128;
    int cb_gain = 128;
};
Result<OnvifImagingSettings> onvif_parse_imaging(std::string_view reply);
// GetImagingSettings to the imaging service.
Async<Result<OnvifImagingSettings>> onvif_read_imaging(OnvifSession& session);

// ---- Imaging setters --------------------------------------------------------------------

// SetImagingSettings with the session's video-source token and the settings fragment.
Async<Result<void>> onvif_set_imaging(OnvifSession& session, std::string fragment);

Async<Result<void>> onvif_set_exposure_mode(OnvifSession& session, bool automatic);
Async<Result<void>> onvif_set_gain(OnvifSession& session, int gain);
Async<Result<void>> onvif_set_exposure_time(OnvifSession& session, int value);
Async<Result<void>> onvif_set_iris(OnvifSession& session, int value);
Async<Result<void>> onvif_set_backlight(OnvifSession& session, bool on);
Async<Result<void>> onvif_set_white_balance(OnvifSession& session, bool automatic);
Async<Result<void>> onvif_set_brightness(OnvifSession& session, int value);
Async<Result<void>> onvif_set_contrast(OnvifSession& session, int value);
Async<Result<void>> onvif_set_saturation(OnvifSession& session, int value);
Async<Result<void>> onvif_set_sharpness(OnvifSession& session, int value);
// The manual white-balance gains (the channel engine's own two fragments).
Async<Result<void>> onvif_set_cr_gain(OnvifSession& session, int value);
Async<Result<void>> onvif_set_cb_gain(OnvifSession& session, int value);

// ---- PTZ --------------------------------------------------------------------------------

Async<Result<void>> onvif_continuous_move(OnvifSession& session, double pan, double tilt, double zoom);
Async<Result<void>> onvif_stop(OnvifSession& session);
Async<Result<void>> onvif_absolute_zoom(OnvifSession& session, double position);
Async<Result<void>> onvif_goto_home(OnvifSession& session);
// The preset number is the preset token (and, when storing, also the preset name).
Async<Result<void>> onvif_goto_preset(OnvifSession& session, int preset);
Async<Result<void>> onvif_set_preset(OnvifSession& session, int preset);
Async<Result<void>> onvif_remove_preset(OnvifSession& session, int preset);

// ---- Value scales (halves rounded away from zero) ----------------------------------------

// Brightness, contrast, saturation and sharpness: 0..15 on the camera, 0..100 % shown.
int onvif_level_from_percent(int percent);
int onvif_percent_from_level(int level);
// Gain 0..15 on a logarithmic curve over ISO 100..6400.
int onvif_gain_from_iso(int iso);
int onvif_iso_from_gain(int gain);
// Values shown from a poll (exposure time and iris only while exposure is manual).
int onvif_exposure_time_shown(int value);  // 5..21
int onvif_iris_shown(int value);           // 0..13
int onvif_wb_gain_shown(int value);        // 0..255 (CrGain, CbGain)
inline constexpr int onvif_wb_mode_auto = 0;
inline constexpr int onvif_wb_mode_manual = 16;
// Zoom position 0..1 for a ratio 1..12, and back.
double onvif_zoom_position(double ratio);
double onvif_zoom_ratio(double position);
// Pan or tilt degrees shown for a generic-space value (× 180, to 0.01).
double onvif_degrees(double value);

}  // namespace kelmar
