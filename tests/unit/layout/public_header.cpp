// Must compile: the public header beside it, reached the same way.
#include "config/config.h"
