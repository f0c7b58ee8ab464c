#include "camera_http/monitor/camera_stream_change.hpp"

#include "camera_http/monitor/camera_stream_state.hpp"

namespace kelmar {

namespace {

// The slot's busy flag for the life of one change; cleared on every way out, an aborted
// task included, so a failed change never blocks the next one.
class StreamChangeFlag {
public:
    StreamChangeFlag(CameraReadings& readings, std::size_t index) : readings_(readings), index_(index) {}
    StreamChangeFlag(const StreamChangeFlag&) = delete;
    StreamChangeFlag& operator=(const StreamChangeFlag&) = delete;
    ~StreamChangeFlag() { readings_.end_stream_change(index_); }

private:
    CameraReadings& readings_;
    std::size_t index_;
};

// The kinds that change the card recording's format or bitrate, which would spoil a take
// under way. A carried recording height ("recordMatch") is not among them here; the
// desk operation that carries it skips recording cameras itself.
bool changes_recording_format(StreamChange::Kind kind)
{
    using Kind = StreamChange::Kind;
    return kind == Kind::recordQuality || kind == Kind::recordBest || kind == Kind::recordMatchAll ||
           kind == Kind::recordCodec;
}

}  // namespace

Async<Result<CameraStream>> apply_camera_stream_change(CameraDesk& desk, std::size_t index, StreamChange change)
{
    auto host = co_await desk.camera_host(index);
    if (!host) co_return make_error(std::string(stream_texts::no_output));
    if (desk.recorded_through_ndi(index)) co_return make_error(std::string(stream_texts::ndi_recorded));
    if (changes_recording_format(change.kind) && desk.records_to_card(index))
        co_return make_error(std::string(stream_texts::card_recording));
    if (!desk.camera_readings().try_start_stream_change(index)) co_return make_error(std::string(stream_texts::busy));

    Result<CameraStream> reading = make_error(std::string());
    {
        StreamChangeFlag flag(desk.camera_readings(), index);
        auto work = change_camera_stream(std::move(*host), std::move(change));
        reading = co_await std::move(work);
    }
    if (reading) co_await report_camera_stream(desk, index, *reading);
    co_return reading;
}

}  // namespace kelmar
