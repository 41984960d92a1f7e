#include "node/machine.h"
#include "appctl/client.h"
