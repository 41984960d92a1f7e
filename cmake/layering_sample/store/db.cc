#include "store/db.h"
#include "node/machine.h"
