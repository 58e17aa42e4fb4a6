// How an operation reaches the device model: the engine context's user pointer.
#pragma once

#include "model/ServiceContext.h"
#include "soapH.h"

inline ServiceContext& serviceContext(struct soap* soap)
{
    return *static_cast<ServiceContext*>(soap->user);
}
