// User-set registers.
#include "service/areas/UserSetArea.h"

#include "platform/Files.h"
#include "registers/Registers.h"

int UserSetArea::currentIndex()
{
    const int index = platform::readNumberFile("/root/CurUserSetIdx.dat", 0);
    return index >= 0 && index <= 3 ? index : 0;
}

void UserSetArea::hookCurrentUserSet(RegisterMap& map)
{
    map.setValue(REG_CUR_USER_SET, static_cast<uint32_t>(currentIndex()));
}
