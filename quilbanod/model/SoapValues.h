// Values behind the optional-member pointers of generated records, allocated in the
// request's engine memory so that the per-request clean-up releases them with the rest.
#pragma once

#include "soapH.h"

#include <new>
#include <string>
#include <type_traits>

template <class T>
T* soapValue(struct soap* soap, T value)
{
    static_assert(std::is_trivially_destructible<T>::value, "engine memory runs no destructors");
    void* memory = soap_malloc(soap, sizeof(T));
    return memory != nullptr ? new (memory) T(value) : nullptr;
}

inline std::string* soapText(struct soap* soap, const std::string& text)
{
    std::string* value = soap_new_std__string(soap);
    if (value != nullptr)
        *value = text;
    return value;
}
