#include "system/stats/stats_fake.h"
