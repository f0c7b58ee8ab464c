#include "recording_format.hpp"

#include <iterator>

namespace kelmar::recorder {

namespace {

// prores_aw takes every ProRes profile and runs several times faster than prores_ks.
constexpr FormatTraits kTraits[] = {
    {AV_CODEC_ID_PRORES, {"prores_aw", "prores_ks"}, FF_PROFILE_PRORES_PROXY, AV_PIX_FMT_YUV422P10LE, "mov",
     AV_CODEC_ID_PCM_F32LE, false},
    {AV_CODEC_ID_PRORES, {"prores_aw", "prores_ks"}, FF_PROFILE_PRORES_LT, AV_PIX_FMT_YUV422P10LE, "mov",
     AV_CODEC_ID_PCM_F32LE, false},
    {AV_CODEC_ID_PRORES, {"prores_aw", "prores_ks"}, FF_PROFILE_PRORES_STANDARD, AV_PIX_FMT_YUV422P10LE, "mov",
     AV_CODEC_ID_PCM_F32LE, false},
    {AV_CODEC_ID_PRORES, {"prores_aw", "prores_ks"}, FF_PROFILE_PRORES_HQ, AV_PIX_FMT_YUV422P10LE, "mov",
     AV_CODEC_ID_PCM_F32LE, false},
    {AV_CODEC_ID_PRORES, {"prores_aw", "prores_ks"}, FF_PROFILE_PRORES_4444, AV_PIX_FMT_YUV444P10LE, "mov",
     AV_CODEC_ID_PCM_F32LE, false},
    {AV_CODEC_ID_H264, {"libx264", nullptr}, FF_PROFILE_H264_HIGH, AV_PIX_FMT_YUV420P, "mp4", AV_CODEC_ID_AAC, true},
    {AV_CODEC_ID_HEVC, {"libx265", nullptr}, FF_PROFILE_HEVC_MAIN, AV_PIX_FMT_YUV420P, "mp4", AV_CODEC_ID_AAC, true},
};
static_assert(std::size(kTraits) == KELMAR_REC_FORMAT_COUNT);

}  // namespace

std::optional<kelmar_rec_format> recording_format_from_raw(std::int32_t raw)
{
    if (raw < 0 || raw >= KELMAR_REC_FORMAT_COUNT) return std::nullopt;
    return static_cast<kelmar_rec_format>(raw);
}

const FormatTraits& traits_of(kelmar_rec_format format)
{
    return kTraits[static_cast<int>(format)];
}

std::int64_t average_bit_rate(int width, int height)
{
    const double pixels = static_cast<double>(static_cast<std::int64_t>(width) * height);
    return static_cast<std::int64_t>(pixels * 0.12 * 30);
}

}  // namespace kelmar::recorder
