// Value: see value.h.
#include "render/tpl/value.h"
