// SOAP faults with ONVIF subcodes.
//
// Over SOAP 1.2 the fault carries the code (Sender or Receiver), the ONVIF subcode and,
// when given, a second subcode under it. SOAP 1.1 has no nested codes: its faultcode is
// the first subcode. Prefixes are those of the engine's namespace table (SOAP-ENV, ter),
// so every QName in the fault is bound.
#pragma once

struct soap;

enum class FaultSide { Sender, Receiver };

// Sets the fault on the context and returns the engine's fault status (12), which an
// operation returns to have the fault sent instead of its response.
int onvifFault(struct soap* soap, FaultSide side, const char* subcode, const char* detailCode,
               const char* reason);

// The Receiver fault ter:ActionNotSupported: the device does not carry the operation out.
int actionNotSupported(struct soap* soap);
// The Sender fault ter:InvalidArgVal with `detailCode` (ter:NoProfile, ter:NoConfig, ...):
// the request names an object the device does not have.
int unknownToken(struct soap* soap, const char* detailCode);
