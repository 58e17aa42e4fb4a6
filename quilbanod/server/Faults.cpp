// ONVIF fault codes on top of the engine's sender and receiver faults.
#include "server/Faults.h"

#include "soapH.h"

// The engine builds the fault with one subcode, and a second is then hung under it by hand:
// unknownToken with ter:NoProfile over SOAP 1.2 nests Sender, ter:InvalidArgVal, ter:NoProfile.
int onvifFault(struct soap* soap, FaultSide side, const char* subcode, const char* detailCode,
               const char* reason)
{
    if (side == FaultSide::Sender)
        soap_sender_fault_subcode(soap, subcode, reason, nullptr);
    else
        soap_receiver_fault_subcode(soap, subcode, reason, nullptr);

    SOAP_ENV__Fault* fault = soap->fault;
    // Version 2 is SOAP 1.2. Otherwise, or when a level of the fault is absent, detailCode is left
    // out and the fault still returned.
    if (soap->version == 2 && detailCode != nullptr && fault != nullptr &&
        fault->SOAP_ENV__Code != nullptr && fault->SOAP_ENV__Code->SOAP_ENV__Subcode != nullptr) {
        // Node and text live in the engine's managed memory, so nothing is deleted here.
        SOAP_ENV__Code* inner = soap_new_SOAP_ENV__Code(soap);
        if (inner != nullptr) {
            inner->SOAP_ENV__Value = soap_strdup(soap, detailCode);
            fault->SOAP_ENV__Code->SOAP_ENV__Subcode->SOAP_ENV__Subcode = inner;
        }
    }
    return SOAP_FAULT;
}

int actionNotSupported(struct soap* soap)
{
    return onvifFault(soap, FaultSide::Receiver, "ter:ActionNotSupported", nullptr,
                      "The device does not support this operation.");
}

int unknownToken(struct soap* soap, const char* detailCode)
{
    return onvifFault(soap, FaultSide::Sender, "ter:InvalidArgVal", detailCode,
                      "The requested token does not exist.");
}
