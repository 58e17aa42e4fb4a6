// The RTP pacer: a pass-through element that sends large packet lists in timed pieces.
#include "RtpPacer.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <thread>

extern "C" {
// GObject casts between the instance and its base, so `parent` has to stay the first member.
struct SimRtpPacer {
    GstElement parent;
    // Both pads belong to the element once sim_rtp_pacer_init adds them; these pointers hold no
    // reference of their own.
    GstPad* sinkPad;
    GstPad* srcPad;
    // Nanoseconds between pictures; 0 turns the pacing off, and chainList then forwards each list
    // whole.
    uint64_t frameNs;
};
struct SimRtpPacerClass {
    GstElementClass parentClass;
};
}

G_DEFINE_TYPE(SimRtpPacer, sim_rtp_pacer, GST_TYPE_ELEMENT)

namespace {

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-rtp"));
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-rtp"));

SimRtpPacer* pacerOf(GstObject* parent)
{
    return reinterpret_cast<SimRtpPacer*>(parent);
}

// A packet that comes alone is never delayed; the push takes over the buffer's reference.
GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    return gst_pad_push(pacerOf(parent)->srcPad, buffer);
}

// Owns `list`: it either hands it on whole or regroups its packets into new lists and releases it.
// The waits block the calling streaming thread, so upstream is held back meanwhile.
GstFlowReturn chainList(GstPad*, GstObject* parent, GstBufferList* list)
{
    SimRtpPacer* pacer = pacerOf(parent);
    const size_t total = gst_buffer_list_calculate_size(list);
    if (total <= sim::kPacerBurstBytes || pacer->frameNs == 0)
        return gst_pad_push_list(pacer->srcPad, list);

    // Piece k leaves at k / pieces of the spread after the first.
    const size_t pieces = (total + sim::kPacerBurstBytes - 1) / sim::kPacerBurstBytes;
    const auto spread = std::chrono::nanoseconds(pacer->frameNs * 3 / 4);
    const auto start = std::chrono::steady_clock::now();
    GstFlowReturn flow = GST_FLOW_OK;
    GstBufferList* piece = gst_buffer_list_new();
    size_t bytes = 0;
    size_t sent = 0;
    const guint count = gst_buffer_list_length(list);
    for (guint i = 0; i < count && flow == GST_FLOW_OK; ++i) {
        GstBuffer* packet = gst_buffer_list_get(list, i);
        const size_t size = gst_buffer_get_size(packet);
        // Packets are not split; one larger than the burst goes out alone, and the check on
        // `bytes` keeps an empty list from being pushed before it.
        if (bytes + size > sim::kPacerBurstBytes && bytes != 0) {
            flow = gst_pad_push_list(pacer->srcPad, piece);
            piece = gst_buffer_list_new();
            bytes = 0;
            ++sent;
            // Deadlines count from `start`, so time spent in pushes does not add up. Pieces closed
            // short of the full burst can outnumber `pieces`; the min keeps them within the
            // spread.
            std::this_thread::sleep_until(start + spread * std::min(sent, pieces) / pieces);
        }
        // The list takes a reference, while `packet` is only borrowed from `list`.
        gst_buffer_list_add(piece, gst_buffer_ref(packet));
        bytes += size;
    }
    // The last piece has not been pushed yet; after a failed push it is dropped here instead.
    if (flow == GST_FLOW_OK)
        flow = gst_pad_push_list(pacer->srcPad, piece);
    else
        gst_buffer_list_unref(piece);
    gst_buffer_list_unref(list);
    return flow;
}

} // namespace

static void sim_rtp_pacer_class_init(SimRtpPacerClass* klass)
{
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    // Not a "Payloader": the RTSP server looks for the payloader by that class.
    gst_element_class_set_static_metadata(element, "RTP pacer", "Filter/Network/RTP",
                                          "Spreads a picture's packets over the frame time", "dexmorel");
}

static void sim_rtp_pacer_init(SimRtpPacer* pacer)
{
    pacer->frameNs = 0;
    pacer->sinkPad = gst_pad_new_from_static_template(&sinkTemplate, "sink");
    gst_pad_set_chain_function(pacer->sinkPad, chain);
    // Without this, GStreamer's default would feed a list to chain packet by packet, unpaced.
    gst_pad_set_chain_list_function(pacer->sinkPad, chainList);
    pacer->srcPad = gst_pad_new_from_static_template(&srcTemplate, "src");
    // Proxying passes caps, allocation and scheduling queries through to the neighbours, as the
    // pacer changes no data.
    for (GstPad* pad : {pacer->sinkPad, pacer->srcPad}) {
        GST_PAD_SET_PROXY_CAPS(pad);
        GST_PAD_SET_PROXY_ALLOCATION(pad);
        GST_PAD_SET_PROXY_SCHEDULING(pad);
        gst_element_add_pad(GST_ELEMENT(pacer), pad);
    }
}

namespace sim {

GstElement* newRtpPacer(uint64_t frameNs)
{
    SimRtpPacer* pacer = static_cast<SimRtpPacer*>(g_object_new(sim_rtp_pacer_get_type(), nullptr));
    // Set only now because instance init has zeroed it; the element is returned with a floating
    // reference for a bin to take.
    pacer->frameNs = frameNs;
    return GST_ELEMENT(pacer);
}

} // namespace sim
