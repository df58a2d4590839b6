// where: which back end serves a parameter, and the mapping file that moves it.
#include "client.h"

namespace vtc {

int cmd_where(Client& c)
{
    c.error("where: not yet");
    return kExitFailed;
}

} // namespace vtc
