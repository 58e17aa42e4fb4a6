// What the register actions and the automatic exposure ask of the motorised lens: targets
// for its axes and the lines of its IR-cut filter. The lens controller's motor thread does
// the moving, so every call only hands over a target and returns at once; it may come from
// the pipe, GVCP or DSP capture thread.
#pragma once

class LensMotion {
public:
    virtual ~LensMotion() = default;

    virtual void setFocusOffset(int offset) = 0;
    virtual void setZoomFocus(int zoom, int focus) = 0;
    virtual void setIris(int iris) = 0;
    // One output line of the filter driver (chip 0 or 1) to `level`.
    virtual void setFilterOutput(int chip, int level) = 0;
    // Drives every axis to its reference position.
    virtual void resetAxes() = 0;
};

// The lens of a camera without a lens controller: every target is accepted and nothing
// moves. Stands in on every model until the controller of the zoom model is built.
class StillLens : public LensMotion {
public:
    void setFocusOffset(int) override {}
    void setZoomFocus(int, int) override {}
    void setIris(int) override {}
    void setFilterOutput(int, int) override {}
    void resetAxes() override {}
};
