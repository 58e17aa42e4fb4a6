// Arithmetic on values that clients write: a zero divisor gives 0, never SIGFPE.
#pragma once

#include <cstdint>

inline int32_t divideOrZero(int32_t dividend, int32_t divisor)
{
    if (divisor == 0 || (dividend == INT32_MIN && divisor == -1))
        return 0;
    return dividend / divisor;
}

inline uint32_t divideOrZero(uint32_t dividend, uint32_t divisor)
{
    return divisor == 0 ? 0 : dividend / divisor;
}
