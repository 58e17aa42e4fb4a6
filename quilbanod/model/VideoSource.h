// A video input of the camera as ONVIF describes it: a token, its size and frame rate.
// These are fixed properties of the input, not live encoder values.
#pragma once

#include <string>

struct soap;
class tt__VideoSource;

class VideoSource {
public:
    VideoSource() = default;
    VideoSource(std::string token, int width, int height, float frameRate);
    virtual ~VideoSource() = default;

    // The ONVIF record, allocated in the request's engine memory.
    tt__VideoSource* toVideoSource(struct soap* soap) const;

    std::string token;
    int width = 0;
    int height = 0;
    float frameRate = 0.0f;
};
