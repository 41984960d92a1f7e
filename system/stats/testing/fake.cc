// Use in tests above the host measurement that measure nothing.

#include "system/stats/testing/fake.h"
