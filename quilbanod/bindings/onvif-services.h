// Input of soapcpp2: the header that wsdl2h made from the four service WSDLs, plus the SOAP
// headers clients send with their requests (WS-Security, WS-Addressing).
#import "security-header.h"
#import "wsa5.h"
#import "onvif.h"

// The schema's media-type attribute (xmime:contentType) is the W3C one; without this the
// generator binds the prefix to a placeholder namespace.
//gsoap xmime schema namespace: http://www.w3.org/2005/05/xmlmime

// ONVIF's error namespace, so that fault subcodes such as ter:NotAuthorized go out with a
// bound prefix. The type exists only to put the namespace into the generated table.
//gsoap ter schema namespace: http://www.onvif.org/ver10/error
typedef std::string ter__FaultToken;
