#include "local/local.h"
