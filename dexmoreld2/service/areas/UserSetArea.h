// User-set registers: which of the four saved sets the camera runs with.
#pragma once

#include "registers/RegisterMap.h"

class UserSetArea {
public:
    // The set named by the current-set file: 0 to 3, and 0 for anything else or no file.
    static int currentIndex();

    // Read hook of REG_CUR_USER_SET.
    void hookCurrentUserSet(RegisterMap& map);
};
