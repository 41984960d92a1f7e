#include "homefs/tree.h"
#include "base/log.h"
