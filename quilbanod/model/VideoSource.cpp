// Video source record.
#include "model/VideoSource.h"

#include "soapH.h"

#include <utility>

// Holds the fixed token, size and frame rate of a video input, stored unchecked by the
// constructor. toVideoSource() copies them into an ONVIF record on the given soap context and
// attaches default imaging settings.
VideoSource::VideoSource(std::string token_, int width_, int height_, float frameRate_)
    : token(std::move(token_)), width(width_), height(height_), frameRate(frameRate_)
{
}

tt__VideoSource* VideoSource::toVideoSource(struct soap* soap) const
{
    tt__VideoSource* source = soap_new_tt__VideoSource(soap);
    source->token = token;
    source->Framerate = frameRate;
    source->Resolution = soap_new_tt__VideoResolution(soap);
    source->Resolution->Width = width;
    source->Resolution->Height = height;
    source->Imaging = soap_new_tt__ImagingSettings(soap);
    return source;
}
