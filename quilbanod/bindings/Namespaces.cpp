// The engine looks the namespace table up under this global name; the four service classes
// install the same table themselves before they dispatch.
#include "soapH.h"
#include "DeviceBinding.nsmap"
