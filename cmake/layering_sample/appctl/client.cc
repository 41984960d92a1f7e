#include "appctl/client.h"
#include "base/log.h"
