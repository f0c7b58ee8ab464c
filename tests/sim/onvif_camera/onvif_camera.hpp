// A simulated ONVIF PTZ camera for tests: device service (GetCapabilities), media
// (GetProfiles), PTZ (GetStatus, ContinuousMove, Stop, AbsoluteMove, GotoHomePosition,
// presets) and imaging (GetImagingSettings, SetImagingSettings) over SOAP 1.2. It binds its
// own 127.0.0.N address, runs on its own thread and records every call it receives.
// Faults can be put on any operation: SOAP faults in 200 or 500 answers, answers that are
// not XML, silence, or a closed connection.
#pragma once

#include "http_server/http_server.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmar::sim {

struct OnvifCameraImaging {
    int brightness = 8;
    int contrast = 8;
    int saturation = 8;
    int sharpness = 8;
    bool exposure_auto = true;
    int gain = 0;
    int exposure_time = 10;
    int iris = 5;
    bool backlight = false;
    bool wb_auto = true;
    std::optional<int> cr_gain = 128;  // absent: the element is left out of answers
    std::optional<int> cb_gain = 128;
};

struct OnvifCameraOptions {
    std::string address = "127.0.0.70";
    std::uint16_t port = 80;  // zero picks any free port

    bool ptz_service = true;
    bool media_service = true;
    bool imaging_service = true;
    // Host (and port) named in the XAddr texts; empty: the camera's own address and port.
    std::string xaddr_authority;

    std::string profile_token = "Profile_1";
    std::string video_source_configuration_token = "VideoSourceConfig_1";
    // The video source the imaging service knows; absent: GetProfiles names no SourceToken
    // and the imaging service answers to the configuration's token instead.
    std::optional<std::string> video_source_token = std::string("VideoSource_1");

    double pan = 0, tilt = 0, zoom = 0;
    OnvifCameraImaging imaging;
};

enum class OnvifFault {
    none,
    soap_fault_200,     // SOAP fault with the text, HTTP 200
    soap_fault_500,     // SOAP fault with the text, HTTP 500
    fault_without_text, // SOAP fault without a Text element, HTTP 500
    not_xml_200,        // a text body, HTTP 200
    not_xml_404,        // a text body, HTTP 404
    silence,            // the request is read and never answered
    close,              // the connection is closed without an answer
};

class OnvifCamera {
public:
    explicit OnvifCamera(OnvifCameraOptions options = {});
    ~OnvifCamera();

    const std::string& address() const;
    std::uint16_t port() const;

    // One received call: the path it was posted to, the operation (local name of the body's
    // first element, e.g. "GetStatus"), the whole envelope and the Content-Type header.
    struct Call {
        std::string path;
        std::string operation;
        std::string envelope;
        std::string content_type;
        int connection = 0;
    };
    std::vector<Call> calls() const;
    std::vector<std::string> operations() const;
    void clear_calls();

    // Faults for one operation ("*": every operation), until cleared.
    void set_fault(const std::string& operation, OnvifFault fault, std::string text = "Not authorized");
    void clear_faults();
    // Replaces the inner XML of an operation's answer (inside soap:Body).
    void set_answer_body(const std::string& operation, std::string inner_xml);

    void set_position(double pan, double tilt, double zoom);
    OnvifCameraImaging imaging() const;
    void set_imaging(const OnvifCameraImaging& imaging);
    struct Motion {
        double pan = 0, tilt = 0, zoom = 0;  // last ContinuousMove velocities
        bool moving = false;
    };
    Motion motion() const;
    double zoom() const;
    std::vector<std::string> presets() const;

    struct State;

private:
    std::unique_ptr<State> state_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace kelmar::sim
