// The ONVIF SOAP client against the simulated ONVIF camera: byte-exact envelopes, the
// connect sequence, the poll reads, every failure text, and the XML and address rules.
#include "transport/onvif.hpp"

#include "onvif_camera/onvif_camera.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <functional>

using namespace kelmar;
using namespace kelmar::test;
using sim::OnvifCamera;
using sim::OnvifCameraOptions;
using sim::OnvifFault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr const char* cam_addr = "127.0.0.70";
// Nothing listens here: an address that escaped the camera's host would fail against it
// rather than leave the machine.
constexpr const char* nobody_addr = "127.0.0.78";

// Overwrites the address and port of whatever options come in and keeps the rest. Port 0 lets the
// system pick a free port, so a test must ask the built camera for cam.port() and can't know it
// beforehand. Set a fixed port or address after this call, as the port 80 test does, or it is
// lost.
OnvifCameraOptions on_any_port(OnvifCameraOptions o = {})
{
    o.address = cam_addr;
    o.port = 0;
    return o;
}

// Short limits: tests never wait seconds.
OnvifLimits quick()
{
    // Only the two time limits are shortened; max_body keeps its default, and the oversize test
    // lowers it itself. The silent and trickling cases run until one of these limits ends them, so
    // raising the values slows those tests directly.
    OnvifLimits l;
    l.head = 200ms;
    l.total = 400ms;
    return l;
}

// Expected envelopes are built from the library's own prefix constant, so a wrong prefix would
// match itself here. The literal comparison in PrefixAndNumbers is what pins the prefix; this
// helper pins only the body and the closing tags.
std::string env(const std::string& body) { return std::string(onvif_envelope_prefix) + body + "</soap:Body></soap:Envelope>"; }

struct OnvifTest : RuntimeTest {
    // A failed connect is recorded without stopping the test, because the fatal assertions can't
    // be used in a function that returns a value. The caller gets a null pointer then, so it has
    // to check with ASSERT_TRUE before the first dereference.
    std::shared_ptr<OnvifSession> connect(const OnvifCamera& cam, OnvifLimits limits = quick())
    {
        auto s = run(onvif_connect(cam.address(), cam.port(), limits));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
        return s.ok() ? *s : nullptr;
    }
    // If the connect succeeds against expectation the result is an empty string, so the caller's
    // text comparison fails as well and names the row that went wrong.
    std::string connect_error(const OnvifCamera& cam)
    {
        auto s = run(onvif_connect(cam.address(), cam.port(), quick()));
        EXPECT_FALSE(s.ok());
        return s.ok() ? std::string() : s.error();
    }
    // Mirrors the address a session forms from host and port before it has talked to the camera.
    // The port is written out in every case, even when it is 80.
    std::string device(const OnvifCamera& cam)
    {
        return "http://" + cam.address() + ":" + std::to_string(cam.port()) + "/onvif/device_service";
    }
};

}  // namespace

TEST(OnvifEnvelope, PrefixAndNumbers)
{
    EXPECT_EQ(onvif_envelope_prefix.size(), 365u);
    // The operation bodies use the prefixes tds, trt, tptz, timg and tt without declaring them, so
    // each of these declarations is needed for the envelopes to be namespace-correct XML. A
    // changed byte here changes every request the client sends.
    EXPECT_EQ(onvif_envelope_prefix,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
              "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
              "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" "
              "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><soap:Body>");
    EXPECT_EQ(onvif_envelope("<x/>"), env("<x/>"));
    // Numbers use plain decimal notation with just enough digits to read back the same double, and
    // no exponent: 1e-7 becomes 0.0000001 and 2.5e20 is written out in full. Whole values carry no
    // decimal point, so 1.0 gives 1, which the move bodies further down rely on.
    const std::pair<double, const char*> numbers[] = {
        {0.5, "0.5"}, {0.0, "0"}, {-1.0, "-1"}, {1.0, "1"}, {-0.5, "-0.5"}, {1e-7, "0.0000001"},
        {123456789.0, "123456789"}, {0.1, "0.1"}, {1.0 / 3.0, "0.3333333333333333"}, {2.5e20, "250000000000000000000"},
    };
    for (const auto& [v, text] : numbers) EXPECT_EQ(onvif_number(v), text) << v;
    // Both kinds of quotes are escaped along with the markup characters, so the result fits in an
    // attribute value as well as in element text. The ampersand must not be escaped a second time
    // within the entities just produced.
    EXPECT_EQ(xml_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
}

TEST_F(OnvifTest, ConnectAsksTheDeviceThenTheMediaServiceAndFillsTheSession)
{
    OnvifCamera cam(on_any_port());
    auto s = connect(cam);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->device_service_address(), device(cam));

    const auto calls = cam.calls();
    // Connecting costs exactly two requests. The PTZ and imaging addresses come out of the
    // capabilities answer, and the profile token and video source out of the profiles answer, so
    // no further request is needed before the first command.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, "/onvif/device_service");
    EXPECT_EQ(calls[0].envelope, env("<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"));
    EXPECT_EQ(calls[0].content_type, "application/soap+xml; charset=utf-8");
    EXPECT_EQ(calls[1].path, "/onvif/media_service");
    EXPECT_EQ(calls[1].envelope, env("<trt:GetProfiles/>"));
    EXPECT_EQ(calls[1].connection, calls[0].connection);  // one kept-alive connection

    // The lock calls hand out the token and address pair that the connect stored. PTZ commands go
    // by the profile token, while imaging commands go by the video source token, so the two pairs
    // must not be mixed up.
    auto ptz = run(onvif_lock_session(*s));
    ASSERT_TRUE(ptz.ok());
    EXPECT_EQ(ptz->token, "Profile_1");
    EXPECT_THAT(ptz->address, HasSubstr("/onvif/ptz_service"));
    auto img = run(onvif_lock_imaging(*s));
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->token, "VideoSource_1");  // the source, not the configuration's own token
}

TEST_F(OnvifTest, ImagingAddressesTheVideoSourceNamedByTheConfiguration)
{
    // The configuration's token and its source's token differ, as on many cameras; the
    // imaging service knows only the source.
    OnvifCamera cam(on_any_port());
    auto s = connect(cam);
    ASSERT_TRUE(s);
    auto settings = run(onvif_read_imaging(*s));
    ASSERT_TRUE(settings.ok()) << settings.error();
    // The value is then read from the simulated camera's own state, which shows that the command
    // took effect and was not merely answered with success.
    ASSERT_TRUE(run(onvif_set_brightness(*s, 11)).ok());
    EXPECT_EQ(cam.imaging().brightness, 11);

    // A camera that names no SourceToken: the configuration's token attribute is used.
    auto o = on_any_port();
    // Clearing the optional token makes the camera leave the element out of its profiles answer.
    // The client then has only the attribute of the configuration to go by, and the later read
    // shows that the camera accepts that token.
    o.video_source_token.reset();
    OnvifCamera plain(o);
    auto s2 = connect(plain);
    ASSERT_TRUE(s2);
    EXPECT_EQ(run(onvif_lock_imaging(*s2))->token, "VideoSourceConfig_1");
    EXPECT_TRUE(run(onvif_read_imaging(*s2)).ok());
}

TEST_F(OnvifTest, ServiceAddressesAreUsedOnlyOnTheCamerasOwnHost)
{
    OnvifCamera cam(on_any_port());
    // Same port as the real camera but another host. Once the client puts the camera's host back
    // in, the address leads to the running camera; without that step the requests would go where
    // nothing listens.
    const std::string other = std::string("http://") + nobody_addr + ":" + std::to_string(cam.port());
    // All three services name the foreign host. The PTZ address also has surrounding blanks and a
    // user name with password, and the expected address below has neither, so pinning the host
    // must drop the login part as well as trim the text.
    cam.set_answer_body("GetCapabilities",
                        "<tds:GetCapabilitiesResponse><tds:Capabilities>"
                        "<tt:Media><tt:XAddr>" + other + "/onvif/media_service</tt:XAddr></tt:Media>"
                        "<tt:PTZ><tt:XAddr>  http://admin:pw@" + std::string(nobody_addr) + ":" + std::to_string(cam.port()) +
                        "/onvif/ptz_service  </tt:XAddr></tt:PTZ>"
                        "<tt:Imaging><tt:XAddr>" + other + "/onvif/imaging_service</tt:XAddr></tt:Imaging>"
                        "</tds:Capabilities></tds:GetCapabilitiesResponse>");
    // The media address is already put to use during the connect, for GetProfiles. A media address
    // left on the foreign host would therefore fail here and not in the later checks.
    auto s = connect(cam);
    ASSERT_TRUE(s);
    const std::string own = "http://" + cam.address() + ":" + std::to_string(cam.port());
    EXPECT_EQ(run(onvif_lock_session(*s))->address, own + "/onvif/ptz_service");
    EXPECT_EQ(run(onvif_lock_imaging(*s))->address, own + "/onvif/imaging_service");
    ASSERT_TRUE(run(onvif_read_position(*s)).ok());
    // The list shows that the camera itself got the profile and status requests. It also shows
    // that the two lock calls above sent nothing: between GetProfiles and GetStatus there is no
    // other operation.
    EXPECT_THAT(cam.operations(), ElementsAre("GetCapabilities", "GetProfiles", "GetStatus"));
}

TEST_F(OnvifTest, ConnectFailures)
{
    // One row of the table: options changes the settings before the camera is built, setup works
    // on the running camera, and either may be null. Services can only be left out through the
    // options, while faults need a camera to be set on.
    struct Case {
        std::function<void(OnvifCameraOptions&)> options;
        std::function<void(OnvifCamera&)> setup;
        std::string error;
    };
    // PTZ and Media are required, so a camera lacking either fails the connect. A fault reason is
    // trimmed before it is shown. An HTTP error gives just its status, without the body text. Junk
    // with status 200 passes the HTTP step and fails only when no profile can be found in it,
    // hence the media profile text and not one about the reply.
    const Case cases[] = {
        {[](auto& o) { o.ptz_service = false; }, nullptr, "Camera has no PTZ service"},
        {[](auto& o) { o.media_service = false; }, nullptr, "Camera has no Media service"},
        {nullptr, [](auto& c) { c.set_fault("GetCapabilities", OnvifFault::soap_fault_500, "  Sender not authorized  "); },
         "Camera refused: Sender not authorized"},
        {nullptr, [](auto& c) { c.set_fault("GetProfiles", OnvifFault::not_xml_200, "profiles!"); },
         "Camera has no media profile"},
        {nullptr, [](auto& c) { c.set_fault("GetProfiles", OnvifFault::not_xml_404, "gone"); }, "HTTP 404"},
        // The first profile has no token, even though a later one has.
        {nullptr,
         [](auto& c) {
             c.set_answer_body("GetProfiles", "<trt:GetProfilesResponse><trt:Profiles fixed=\"true\"/>"
                                              "<trt:Profiles token=\"P2\"/></trt:GetProfilesResponse>");
         },
         "Camera has no media profile"},
        {nullptr, [](auto& c) { c.set_fault("GetCapabilities", OnvifFault::silence); }, "No reply from camera"},
    };
    for (const auto& c : cases) {
        auto o = on_any_port();
        if (c.options) c.options(o);
        // A new camera for each row keeps the faults and answers of one case from reaching the
        // next.
        OnvifCamera cam(o);
        if (c.setup) c.setup(cam);
        EXPECT_EQ(connect_error(cam), c.error);
    }
    // The host is checked before it goes into a URL. Pasted in unchecked, the question mark would
    // turn the port and the device path into a query string, and the request would go to the path
    // /x. The check fails on its own, so no camera is needed.
    auto bad = run(onvif_connect("evil.example/x?", 80, quick()));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "The camera address \"evil.example/x?\" is not a host name or an IP address.");
}

TEST_F(OnvifTest, WithoutAnImagingServiceTheCameraConnectsAndImagingIsNotConnected)
{
    auto o = on_any_port();
    // Imaging is optional, unlike PTZ and Media in the failure table. The session keeps its
    // imaging target apart from its PTZ target, so position reads go on working while reads and
    // setters for the picture report that there is nothing to talk to.
    o.imaging_service = false;
    OnvifCamera cam(o);
    auto s = connect(cam);
    ASSERT_TRUE(s);
    EXPECT_TRUE(run(onvif_read_position(*s)).ok());
    auto img = run(onvif_read_imaging(*s));
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error(), "Not connected");
    EXPECT_EQ(run(onvif_set_contrast(*s, 3)).error(), "Not connected");
}

TEST_F(OnvifTest, ASessionNotYetConnectedAnswersNotConnected)
{
    // Creating a session only checks the address and forms the device URL; no camera runs in this
    // test. Tokens and service addresses are filled in by the connect, so PTZ and imaging calls
    // made before that answer with a fixed text and not with a network error.
    auto s = OnvifSession::create("127.0.0.71", 80, quick());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->device_service_address(), "http://127.0.0.71:80/onvif/device_service");
    EXPECT_EQ(run(onvif_stop(**s)).error(), "Not connected");
    EXPECT_EQ(run(onvif_read_position(**s)).error(), "Not connected");
    EXPECT_EQ(run(onvif_set_gain(**s, 3)).error(), "Not connected");
}

TEST_F(OnvifTest, PositionPoll)
{
    OnvifCamera cam(on_any_port());
    cam.set_position(0.5, -0.25, 0);
    auto s = connect(cam);
    ASSERT_TRUE(s);
    auto p = run(onvif_read_position(*s));
    ASSERT_TRUE(p.ok()) << p.error();
    // Pan and tilt are fractions of 180 degrees, so 0.5 gives 90 and -0.25 gives -45. Zoom runs
    // linearly from 0 to 1 over the ratios 1 to 12, so 0 gives 1.0. These values are exact in
    // binary, which is why plain equality works.
    EXPECT_EQ(onvif_degrees(p->pan_x), 90.0);
    EXPECT_EQ(onvif_degrees(p->tilt_y), -45.0);
    EXPECT_EQ(onvif_zoom_ratio(p->zoom_x), 1.0);
    EXPECT_EQ(cam.calls().back().envelope,
              env("<tptz:GetStatus><tptz:ProfileToken>Profile_1</tptz:ProfileToken></tptz:GetStatus>"));

    // The first body has no Zoom, the second a tilt that is not a number, and the third no status
    // at all. A position is read as a whole or not at all: one bad part fails the poll, and no
    // zero is filled in for it.
    const char* unreadable[] = {
        "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position><tt:PanTilt x=\"0.1\" y=\"0.2\"/></tt:Position>"
        "</tptz:PTZStatus></tptz:GetStatusResponse>",
        "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position><tt:PanTilt x=\"0.1\" y=\"abc\"/><tt:Zoom x=\"0\"/>"
        "</tt:Position></tptz:PTZStatus></tptz:GetStatusResponse>",
        "<tptz:GetStatusResponse/>",
    };
    for (const char* body : unreadable) {
        cam.set_answer_body("GetStatus", body);
        EXPECT_EQ(run(onvif_read_position(*s)).error(), "Unreadable reply") << body;
    }
    // The reply has status 200, so the call itself succeeds with the text; it is the XML step of
    // the position read that turns it into this error.
    cam.set_fault("GetStatus", OnvifFault::not_xml_200, "hello");
    EXPECT_EQ(run(onvif_read_position(*s)).error(), "Unreadable reply");
}

TEST_F(OnvifTest, ImagingPoll)
{
    OnvifCamera cam(on_any_port());
    // The numbers all differ from one another, so a reader that swapped two fields, such as gain
    // and iris, would be caught by the comparisons below.
    sim::OnvifCameraImaging i;
    i.brightness = 15;
    i.contrast = 0;
    i.saturation = 7;
    i.sharpness = 3;
    i.exposure_auto = false;
    i.gain = 9;
    i.exposure_time = 12;
    i.iris = 4;
    i.backlight = true;
    i.wb_auto = false;
    i.cr_gain = 200;
    // Makes the camera leave this value out of its answer, which tests the default of 128 further
    // down.
    i.cb_gain.reset();
    cam.set_imaging(i);
    auto s = connect(cam);
    ASSERT_TRUE(s);
    auto r = run(onvif_read_imaging(*s));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->brightness, 15);
    EXPECT_EQ(r->contrast, 0);
    EXPECT_EQ(r->saturation, 7);
    EXPECT_EQ(r->sharpness, 3);
    EXPECT_FALSE(r->exposure_auto);
    EXPECT_EQ(r->gain, 9);
    EXPECT_EQ(r->exposure_time, 12);
    EXPECT_EQ(r->iris, 4);
    EXPECT_TRUE(r->backlight);
    EXPECT_FALSE(r->wb_auto);
    EXPECT_EQ(r->cr_gain, 200);
    EXPECT_EQ(r->cb_gain, 128);  // absent
    EXPECT_EQ(cam.calls().back().envelope,
              env("<timg:GetImagingSettings><timg:VideoSourceToken>VideoSource_1</timg:VideoSourceToken>"
                  "</timg:GetImagingSettings>"));

    // Values are read as whole numbers, so 50.0 is not accepted. Brightness is one of the values a
    // reply must have, and a single bad one rejects the reply.
    auto parsed = onvif_parse_imaging(
        "<r><ImagingSettings><Brightness>50.0</Brightness><Contrast>1</Contrast><ColorSaturation>1</ColorSaturation>"
        "<Sharpness>1</Sharpness></ImagingSettings></r>");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "Unreadable reply");
    // Elements are matched by local name, so a different prefix or namespace makes no difference.
    // Blanks around a value are dropped and a plus sign is accepted.
    auto minimal = onvif_parse_imaging(
        "<r><x:ImagingSettings xmlns:x=\"u\"><x:Brightness> 5 </x:Brightness><x:Contrast>+1</x:Contrast>"
        "<x:ColorSaturation>-2</x:ColorSaturation><x:Sharpness>1</x:Sharpness>"
        "<x:Exposure><x:Mode> AUTO </x:Mode><x:Gain>1.5</x:Gain></x:Exposure></x:ImagingSettings></r>");
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(minimal->brightness, 5);
    EXPECT_EQ(minimal->contrast, 1);
    EXPECT_EQ(minimal->saturation, -2);
    EXPECT_TRUE(minimal->exposure_auto);
    // Exposure details are optional, so an unreadable value falls back instead of failing the
    // reply: the gain of 1.5 is not a whole number and becomes 0. The missing white balance
    // likewise gives manual mode and gains of 128.
    EXPECT_EQ(minimal->gain, 0);
    EXPECT_FALSE(minimal->wb_auto);
    EXPECT_EQ(minimal->cr_gain, 128);
}

TEST_F(OnvifTest, ImagingSettersSendTheirFragments)
{
    OnvifCamera cam(on_any_port());
    auto s = connect(cam);
    ASSERT_TRUE(s);
    using Op = std::function<Async<Result<void>>(OnvifSession&)>;
    // Each fragment holds only the setting being changed, so a command can't overwrite other
    // settings with stale values. The order of rows counts: white balance goes to manual first,
    // and the two gain rows come later, as the checks after the loop depend on it.
    const std::pair<Op, std::string> cases[] = {
        {[](auto& x) { return onvif_set_exposure_mode(x, true); }, "<tt:Exposure><tt:Mode>AUTO</tt:Mode></tt:Exposure>"},
        {[](auto& x) { return onvif_set_exposure_mode(x, false); }, "<tt:Exposure><tt:Mode>MANUAL</tt:Mode></tt:Exposure>"},
        {[](auto& x) { return onvif_set_gain(x, 7); }, "<tt:Exposure><tt:Gain>7</tt:Gain></tt:Exposure>"},
        {[](auto& x) { return onvif_set_exposure_time(x, 21); },
         "<tt:Exposure><tt:ExposureTime>21</tt:ExposureTime></tt:Exposure>"},
        {[](auto& x) { return onvif_set_iris(x, -3); }, "<tt:Exposure><tt:Iris>-3</tt:Iris></tt:Exposure>"},
        {[](auto& x) { return onvif_set_backlight(x, true); },
         "<tt:BacklightCompensation><tt:Mode>ON</tt:Mode></tt:BacklightCompensation>"},
        {[](auto& x) { return onvif_set_backlight(x, false); },
         "<tt:BacklightCompensation><tt:Mode>OFF</tt:Mode></tt:BacklightCompensation>"},
        {[](auto& x) { return onvif_set_white_balance(x, false); },
         "<tt:WhiteBalance><tt:Mode>MANUAL</tt:Mode></tt:WhiteBalance>"},
        {[](auto& x) { return onvif_set_brightness(x, 1); }, "<tt:Brightness>1</tt:Brightness>"},
        {[](auto& x) { return onvif_set_contrast(x, 2); }, "<tt:Contrast>2</tt:Contrast>"},
        {[](auto& x) { return onvif_set_saturation(x, 3); }, "<tt:ColorSaturation>3</tt:ColorSaturation>"},
        {[](auto& x) { return onvif_set_sharpness(x, 4); }, "<tt:Sharpness>4</tt:Sharpness>"},
        {[](auto& x) { return onvif_set_cr_gain(x, 140); }, "<tt:WhiteBalance><tt:CrGain>140</tt:CrGain></tt:WhiteBalance>"},
        {[](auto& x) { return onvif_set_cb_gain(x, 90); }, "<tt:WhiteBalance><tt:CbGain>90</tt:CbGain></tt:WhiteBalance>"},
    };
    for (const auto& [op, fragment] : cases) {
        auto r = run(op(*s));
        ASSERT_TRUE(r.ok()) << r.error();
        // Copied out of the call list, so the entry stays valid whatever happens to the list it
        // came from. It must be taken right after the command, before another request is added.
        const auto call = cam.calls().back();
        EXPECT_EQ(call.path, "/onvif/imaging_service");
        EXPECT_EQ(call.envelope, env("<timg:SetImagingSettings><timg:VideoSourceToken>VideoSource_1</timg:VideoSourceToken>"
                                     "<timg:ImagingSettings>" + fragment + "</timg:ImagingSettings></timg:SetImagingSettings>"));
    }
    // The gain fragments share the WhiteBalance element with the mode but carry no Mode of their
    // own. Setting a gain must therefore leave the mode as it was, here the manual mode sent
    // earlier in the table.
    const auto img = cam.imaging();
    EXPECT_EQ(img.cr_gain, 140);
    EXPECT_EQ(img.cb_gain, 90);
    EXPECT_FALSE(img.wb_auto);
}

TEST_F(OnvifTest, PtzOperationsSendTheirBodies)
{
    OnvifCamera cam(on_any_port());
    auto s = connect(cam);
    ASSERT_TRUE(s);
    // The line break and indent are part of the expected bytes in the two move bodies. The
    // comparison is exact, so tidying this string breaks the test even though the XML would mean
    // the same.
    const std::string ind = "\n               ";
    using Op = std::function<Async<Result<void>>(OnvifSession&)>;
    // Rows run in order against one camera: preset 3 is stored, recalled and then removed, and the
    // recall would be refused if it came first. An axis at rest is sent as 0 and not left out.
    // Zoom ratio 3.75 becomes (3.75 - 1) / 11 = 0.25. A preset's number serves as both its name
    // and its token.
    const std::pair<Op, std::string> cases[] = {
        {[](auto& x) { return onvif_continuous_move(x, 0.5, 0, -1); },
         "<tptz:ContinuousMove><tptz:ProfileToken>Profile_1</tptz:ProfileToken><tptz:Velocity>" + ind +
             "<tt:PanTilt x=\"0.5\" y=\"0\" space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace\"/>" +
             ind + "<tt:Zoom x=\"-1\" space=\"http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace\"/>" + ind +
             "</tptz:Velocity></tptz:ContinuousMove>"},
        {[](auto& x) { return onvif_stop(x); },
         "<tptz:Stop><tptz:ProfileToken>Profile_1</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt>"
         "<tptz:Zoom>true</tptz:Zoom></tptz:Stop>"},
        {[](auto& x) { return onvif_absolute_zoom(x, onvif_zoom_position(3.75)); },
         "<tptz:AbsoluteMove><tptz:ProfileToken>Profile_1</tptz:ProfileToken><tptz:Position>" + ind +
             "<tt:Zoom x=\"0.25\" space=\"http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace\"/>" + ind +
             "</tptz:Position></tptz:AbsoluteMove>"},
        {[](auto& x) { return onvif_goto_home(x); },
         "<tptz:GotoHomePosition><tptz:ProfileToken>Profile_1</tptz:ProfileToken></tptz:GotoHomePosition>"},
        {[](auto& x) { return onvif_set_preset(x, 3); },
         "<tptz:SetPreset><tptz:ProfileToken>Profile_1</tptz:ProfileToken><tptz:PresetName>3</tptz:PresetName>"
         "<tptz:PresetToken>3</tptz:PresetToken></tptz:SetPreset>"},
        {[](auto& x) { return onvif_goto_preset(x, 3); },
         "<tptz:GotoPreset><tptz:ProfileToken>Profile_1</tptz:ProfileToken><tptz:PresetToken>3</tptz:PresetToken>"
         "</tptz:GotoPreset>"},
        {[](auto& x) { return onvif_remove_preset(x, 3); },
         "<tptz:RemovePreset><tptz:ProfileToken>Profile_1</tptz:ProfileToken><tptz:PresetToken>3</tptz:PresetToken>"
         "</tptz:RemovePreset>"},
    };
    for (const auto& [op, body] : cases) {
        auto r = run(op(*s));
        ASSERT_TRUE(r.ok()) << r.error();
        const auto call = cam.calls().back();
        EXPECT_EQ(call.path, "/onvif/ptz_service");
        EXPECT_EQ(call.envelope, env(body));
    }
    // The zoom of the absolute move is still in place after the home and preset commands, and
    // removing preset 3 has left the list empty.
    EXPECT_DOUBLE_EQ(cam.zoom(), 0.25);
    EXPECT_TRUE(cam.presets().empty());
    // Preset 9 was never stored. The camera's own fault reason reaches the caller behind the fixed
    // words, so the text depends on the camera.
    auto missing = run(onvif_goto_preset(*s, 9));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Camera refused: No such preset");
}

TEST_F(OnvifTest, TokensFromTheCameraAreEscapedInBodies)
{
    auto o = on_any_port();
    // Both tokens contain characters that would break the XML if they were put in raw.
    o.profile_token = "P&1<\"x\">";
    o.video_source_token = "VS&<1>";
    OnvifCamera cam(o);
    auto s = connect(cam);
    ASSERT_TRUE(s);
    // The session holds the token in its plain form and escaping happens only when a body is
    // built. Storing it escaped would escape it twice, and the camera would get a token it doesn't
    // know.
    EXPECT_EQ(run(onvif_lock_session(*s))->token, "P&1<\"x\">");
    ASSERT_TRUE(run(onvif_stop(*s)).ok());  // the camera found its own token in the body
    EXPECT_THAT(cam.calls().back().envelope, HasSubstr("<tptz:ProfileToken>P&amp;1&lt;&quot;x&quot;&gt;</tptz:ProfileToken>"));
    ASSERT_TRUE(run(onvif_set_sharpness(*s, 2)).ok());
    EXPECT_THAT(cam.calls().back().envelope, HasSubstr("<timg:VideoSourceToken>VS&amp;&lt;1&gt;</timg:VideoSourceToken>"));
}

TEST_F(OnvifTest, FailureTexts)
{
    OnvifCamera cam(on_any_port());
    auto s = connect(cam);
    ASSERT_TRUE(s);
    const std::pair<OnvifFault, std::string> cases[] = {
        {OnvifFault::soap_fault_500, "Camera refused:  spaced reason "},
        {OnvifFault::soap_fault_200, "Camera refused: Not authorized"},
        {OnvifFault::fault_without_text, "Camera refused: unknown fault"},
        {OnvifFault::not_xml_404, "HTTP 404"},
        {OnvifFault::silence, "No reply from camera"},
    };
    // The same session is used for every row, so each one also shows that a call can be made after
    // the failure before it. The fault with status 200 counts as a refusal just like the one with
    // 500: the client looks for a fault in the body and doesn't go by the status alone.
    for (const auto& [fault, text] : cases) {
        cam.set_fault("Stop", fault, fault == OnvifFault::soap_fault_500 ? "  spaced reason " : "Not authorized");
        Stopwatch sw;
        auto r = run(onvif_stop(*s));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), fault == OnvifFault::soap_fault_500 ? "Camera refused: spaced reason" : text);
        // The silent camera is the slow case and should end at the limits from quick(), well under
        // a second. The wide margin keeps a busy machine from failing the test.
        EXPECT_LT(sw.elapsed(), 2s);
    }
    cam.set_fault("Stop", OnvifFault::close);
    auto closed = run(onvif_stop(*s));
    ASSERT_FALSE(closed.ok());
    // Only part of the text is compared, since the message may hold more around these words. A
    // closed connection is told apart from silence, which has its own text above.
    EXPECT_THAT(closed.error(), HasSubstr("closed the connection without answering"));
}

TEST_F(OnvifTest, ANonXmlSuccessIsTheReplyText)
{
    OnvifCamera cam(on_any_port());
    // The asterisk applies the fault to every operation, whatever the body asks for.
    cam.set_fault("*", OnvifFault::not_xml_200, "plain text");
    HttpClient http;
    // onvif_call needs only a client and an address, not a connected session. It returns the text
    // of a successful reply without insisting on XML; making sense of it is left to the function
    // that wanted the answer.
    auto r = run(onvif_call(http, device(cam), onvif_envelope("<tds:GetCapabilities/>")));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "plain text");
}

TEST_F(OnvifTest, ATricklingOrOversizeBodyIsUnreadable)
{
    // The answer begins properly and then its body comes in small pieces, so the connection is
    // never idle for long. Only the limit on the total time ends it, and because a reply had
    // started the text is not the one for a silent camera.
    sim::HttpServer trickle(cam_addr, 0, [](const sim::HttpServerRequest&) {
        auto a = sim::HttpServerAnswer::text(200, std::string(2000, ' '));
        a.kind = sim::HttpServerAnswer::Kind::trickle_body;
        a.trickle_interval = 20ms;
        return a;
    });
    // Made with create and not with a connect, because this plain server doesn't answer like a
    // camera and the connect would fail.
    auto s = OnvifSession::create(cam_addr, trickle.port(), quick());
    ASSERT_TRUE(s.ok());
    Stopwatch sw;
    auto r = run(onvif_call((*s)->http(), (*s)->device_service_address(), onvif_envelope("<x/>")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Unreadable reply");
    EXPECT_LT(sw.elapsed(), 2s);

    // The body is well-formed XML of 5007 bytes, so the size limit of 4096 set below is the only
    // reason to reject it.
    sim::HttpServer big(cam_addr, 0, [](const sim::HttpServerRequest&) {
        return sim::HttpServerAnswer::text(200, "<a>" + std::string(5000, 'x') + "</a>");
    });
    auto limits = quick();
    limits.max_body = 4096;
    auto s2 = OnvifSession::create(cam_addr, big.port(), limits);
    auto r2 = run(onvif_call((*s2)->http(), (*s2)->device_service_address(), onvif_envelope("<x/>")));
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error(), "Unreadable reply");
}

TEST(OnvifXml, LookupsAndTheSafeParse)
{
    auto doc = onvif_parse_xml("<a:R xmlns:a=\"u\"><b:X xmlns:b=\"v\"><Deep><a:Target n=\"1\"/></Deep></b:X><Target n=\"2\"/></a:R>");
    ASSERT_TRUE(doc);
    // The search goes depth first in document order. The nested target with n=1 comes before its
    // shallower namesake with n=2, so a level-by-level search would return the wrong one. Prefixes
    // are ignored.
    EXPECT_STREQ(onvif_find_element(*doc, "Target").attribute("n").value(), "1");
    const auto x = onvif_find_element(*doc, "X");
    EXPECT_STREQ(onvif_find_element(x, "Target").attribute("n").value(), "1");
    EXPECT_FALSE(onvif_find_element(onvif_find_element(*doc, "Deep"), "X"));  // only below the scope
    EXPECT_FALSE(onvif_find_element(*doc, "Missing"));

    EXPECT_FALSE(onvif_parse_xml("not xml at all"));
    EXPECT_FALSE(onvif_parse_xml("<a><b></a>"));
    // A document type declaration is refused outright, so entities defined in a reply are never
    // expanded.
    EXPECT_FALSE(onvif_parse_xml("<!DOCTYPE r [<!ENTITY e \"boom\">]><r>&e;</r>"));
    // Well-formed, but the tags add seven bytes to the maximum, so the length alone makes the
    // parse fail.
    EXPECT_FALSE(onvif_parse_xml("<r>" + std::string(onvif_max_xml_bytes, ' ') + "</r>"));
}

TEST(OnvifXml, ServiceAddresses)
{
    // The PTZ address has blanks and a line break around it, which must be trimmed. The Media
    // address has text, but only behind a child element, and counts as missing.
    const std::string caps =
        "<E><Capabilities><tt:PTZ xmlns:tt=\"u\"><tt:XAddr>  http://10.0.0.5/onvif/ptz \n</tt:XAddr></tt:PTZ>"
        "<Media><XAddr><inner/>http://x</XAddr></Media><Imaging><XAddr></XAddr></Imaging></Capabilities></E>";
    EXPECT_EQ(onvif_service_xaddr(caps, "PTZ").value_or("none"), "http://10.0.0.5/onvif/ptz");
    EXPECT_FALSE(onvif_service_xaddr(caps, "Media"));    // first child is an element
    EXPECT_FALSE(onvif_service_xaddr(caps, "Imaging"));  // empty
    EXPECT_FALSE(onvif_service_xaddr(caps, "Events"));
    EXPECT_FALSE(onvif_service_xaddr("<<<", "PTZ"));

    // Only the host is replaced; the port and path stay as the camera gave them. An address
    // without a port gets none added, as the next check shows.
    EXPECT_EQ(onvif_pin_address("http://10.0.0.5:8080/onvif/ptz", "127.0.0.70").value_or(""),
              "http://127.0.0.70:8080/onvif/ptz");
    EXPECT_EQ(onvif_pin_address("http://127.0.0.70/onvif/ptz", "127.0.0.70").value_or(""), "http://127.0.0.70/onvif/ptz");
    // A relative path is refused and not resolved against the camera's host, so a service address
    // must be a full URL.
    EXPECT_FALSE(onvif_pin_address("/onvif/ptz", "127.0.0.70"));
    EXPECT_FALSE(onvif_pin_address("not a url", "127.0.0.70"));
}

TEST(OnvifScales, ValuesBothWays)
{
    // Percent maps to levels 0 to 15 with rounding and is held to both ends: 50 gives 7.5 and so
    // 8, 10 gives 1.5 and so 2. The way back isn't exact, as level 8 is 53 percent, so a value can
    // shift on a round trip.
    const std::pair<int, int> to_level[] = {{0, 0}, {100, 15}, {50, 8}, {-5, 0}, {150, 15}, {10, 2}};
    for (auto [pct, lvl] : to_level) EXPECT_EQ(onvif_level_from_percent(pct), lvl) << pct;
    const std::pair<int, int> to_pct[] = {{0, 0}, {15, 100}, {8, 53}, {-1, 0}, {20, 100}, {1, 7}};
    for (auto [lvl, pct] : to_pct) EXPECT_EQ(onvif_percent_from_level(lvl), pct) << lvl;
    // Gain follows ISO on a logarithmic scale, 2.5 steps for each doubling above 100: ISO 400 is
    // two doublings and gives 5. In the other direction the result is rounded to hundreds, so gain
    // 8 works out near 919 and gives 900.
    const std::pair<int, int> to_gain[] = {{50, 0}, {100, 0}, {400, 5}, {1600, 10}, {6400, 15}, {12800, 15}};
    for (auto [iso, g] : to_gain) EXPECT_EQ(onvif_gain_from_iso(iso), g) << iso;
    const std::pair<int, int> to_iso[] = {{0, 100}, {5, 400}, {8, 900}, {15, 6400}, {-3, 100}, {40, 6400}};
    for (auto [g, iso] : to_iso) EXPECT_EQ(onvif_iso_from_gain(g), iso) << g;
    // The shown values are pulled into range, not rejected: exposure time 2 becomes 5 and 30
    // becomes 21, and white balance gains stay within 0 to 255.
    EXPECT_EQ(onvif_exposure_time_shown(2), 5);
    EXPECT_EQ(onvif_exposure_time_shown(30), 21);
    EXPECT_EQ(onvif_iris_shown(14), 13);
    EXPECT_EQ(onvif_wb_gain_shown(300), 255);
    EXPECT_EQ(onvif_wb_gain_shown(-1), 0);
    EXPECT_DOUBLE_EQ(onvif_zoom_position(12), 1.0);
    EXPECT_DOUBLE_EQ(onvif_zoom_position(1), 0.0);
    EXPECT_DOUBLE_EQ(onvif_zoom_ratio(1.0), 12.0);
    // Degrees are rounded to two decimals, and negative values mirror positive ones: 0.0001 times
    // 180 is 0.018, shown as 0.02.
    EXPECT_EQ(onvif_degrees(0.0001), 0.02);
    EXPECT_EQ(onvif_degrees(-0.0001), -0.02);
}

TEST_F(OnvifTest, DefaultPortEighty)
{
    auto o = on_any_port();
    // The port is fixed here, so the camera gets a loopback address no other test in this file
    // uses. Binding port 80 needs a system that lets the test user open low ports.
    o.address = "127.0.0.79";
    o.port = 80;
    OnvifCamera cam(o);
    auto s = run(onvif_connect("127.0.0.79", 80, quick()));
    ASSERT_TRUE(s.ok()) << s.error();
    // The default port is still written out, in the device address as well as in the PTZ address.
    // Code that compares addresses as text has to expect the :80.
    EXPECT_EQ((*s)->device_service_address(), "http://127.0.0.79:80/onvif/device_service");
    EXPECT_EQ(run(onvif_lock_session(**s))->address, "http://127.0.0.79:80/onvif/ptz_service");
}
